// Common::AllocateNode / Common::FreeNode: room for small objects of fixed
// size that are made and ended in large numbers (the nodes of object trees),
// without the heap's header and rounding on each of them.
//
// Sizes are rounded up to a multiple of 8 bytes, from 24 to kLargestNode; each
// rounded size is a class of its own. Larger sizes go to the heap. Nodes are
// aligned to 8 bytes.
//
// Room: nodes are cut from slabs of kNodeSlabBytes (64 KiB) mapped from the
// system at an address aligned to their size, each slab serving one class
// and counting its nodes in use. A slab's room is handed out from its start
// as it is needed, so pages never needed are never touched; the nodes that
// come back to it wait in lists of up to kNodeBatch (a batch whose nodes all
// lie in it comes back whole, as one list), and a thread takes such a list
// whole, without walking its nodes. A slab whose last
// node is ended is given back at once to the empty slabs (of any class),
// which serve the next nodes before anything is mapped. kEmptyNodeSlabsKept
// of them (4 MiB) stay, so that a tree of up to that size made and ended in a
// loop maps nothing; once kNodeSlabUnmapBatch more wait, those emptied first
// are unmapped (neighbours in one call), so the memory they held leaves the
// process. At rest fewer than kEmptyNodeSlabsKept + kNodeSlabUnmapBatch empty
// slabs (6 MiB) stay; besides those, what stays is what live threads keep
// (below).
//
// Threading: any thread may make and end nodes, and may end a node another
// thread made. Each thread keeps, per class, at most 2 * kNodeBatch - 1 free
// nodes (two lists) and a run of at most kNodeBatch nodes' room not yet
// handed out, and serves its nodes from them without a lock, those it ended
// last first. The rest goes under a lock per class: a thread whose lists fill
// up hands the older one over whole as a batch of kNodeBatch nodes (up to
// kNodeBatchesShared batches per class wait; beyond those, the nodes go back
// to their slabs), and a thread whose lists and run are empty takes a batch,
// or else up to kNodeBatch nodes from the slabs. So nodes that one thread
// ends and another makes pass in batches, without touching their slabs.
// Nodes in a thread's lists or run, or in a waiting batch, hold their slabs
// in use: a live thread holds a few slabs of each class it used, and the
// waiting batches a few more. When a thread that used the pool ends, its
// lists and run, and every waiting batch, go back to the slabs (and slabs
// that fall empty are given back); a node ended later on that thread (by
// another thread-exit destructor) goes straight back to its slab, and one
// made that late comes straight from a slab.
//
// Fork: handlers, installed when the pool first takes a lock, take every lock
// of the pool before fork() and release them after it in the parent and in
// the child, so a child forked while other threads make and end nodes finds
// the pool consistent and can use it; the nodes that other threads kept in
// their lists and runs stay in use in the child for its life.
//
// Address sanitizer: in that build nodes are not cut from slabs; each is a
// heap block of its own (operator new) behind an 8-byte header that holds its
// class, so that the sanitizer checks nodes as it checks any heap block. The
// room, the threads' lists and the fork handlers above are those of the other
// builds; in this one GetNodePoolStatistics counts no slab. A use of a node
// after FreeNode (while its block waits in the sanitizer's quarantine) or past
// the size asked for, a node ended twice, and a pointer ended that no node
// starts at are reported and end the process; so is a node ended with a size
// of another class, at once. The leak checker sees every node: one never
// ended and unreachable at exit is reported as a leak, with the heap blocks it
// holds, and one reachable at exit is not.
//
// Common::NodeRun: while one lives on a thread, the nodes that thread makes
// (up to kLargestNode bytes) are cut one after the other from a slab of its
// own, the thread's run slab, shared by the nodes of every size (each rounded
// up to a multiple of 8 bytes only): the nodes of a tree made in one go lie
// together in the order they were made, each made by moving a cursor. The
// thread keeps its run slab from run to run, and leaves it for a fresh one
// when it is full, or when the thread ends. A run slab counts the nodes in
// use in it: a node ended on the thread whose run slab it lies in serves that
// thread's runs again (as a node of its size); one ended anywhere else only
// counts its slab down (from any thread), and a slab that was left is given
// back, as above, once its last node is ended. A thread counts the nodes it
// ends of one slab together: at the latest when it ends a node of another
// run slab or when the thread ends, and at once when they are all that their
// slab still counts in use. So the room of a node ended after its slab was
// left is not used again until the slab is given back: runs are meant for
// large trees made at once and mostly ended at once (a document read), not
// for nodes made and ended one by one. Runs may be nested. Under the address
// sanitizer a run changes nothing. A node of a run slab ended with a size of
// another class is not caught.
//
// Common::PooledNode<Self>: a base that gives Self's objects this room through
// class operators new and delete. Self must be final, or every class derived
// from it must be deleted through a virtual destructor, so that delete hands
// over the size of the object's own class.
//
// Common::NodeAllocator<T>: a standard allocator over AllocateNode and
// FreeNode, for the small blocks of containers that live inside pooled
// nodes (a block beyond kLargestNode comes from the heap, as above).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace Common {

constexpr size_t kLargestNode = 128;
constexpr size_t kNodeAlignment = 8;
constexpr size_t kNodeSlabBytes = size_t{64} << 10;
constexpr size_t kNodeBatch = 128;
constexpr size_t kNodeBatchesShared = 16;
constexpr size_t kEmptyNodeSlabsKept = 64;
constexpr size_t kNodeSlabUnmapBatch = 32;

// Throws std::bad_alloc when the system has no room.
void* AllocateNode(size_t bytes);
// `bytes` is the size `node` was allocated with. A node ended with a size of
// another class stops the process with a message: under the address sanitizer
// at once; in the other builds when it goes back to its slab (at once, or when
// its thread trades or ends its lists), and until then it may be handed out as
// a node of the class it was ended with. Only under the address sanitizer is a
// pool node ended with a size beyond kLargestNode, or a larger node with a
// pool size, caught.
void FreeNode(void* node, size_t bytes) noexcept;

// The pool's room at one moment, for tests and measurements.
struct NodePoolStatistics
{
    size_t slabs = 0;          // mapped, of kNodeSlabBytes each
    size_t emptySlabsKept = 0; // of those, empty ones waiting for the next nodes
};
NodePoolStatistics GetNodePoolStatistics() noexcept;

// Threading: one thread's; made and ended on that thread, in nested order.
class NodeRun
{
public:
    NodeRun() noexcept;
    ~NodeRun();
    NodeRun(const NodeRun&) = delete;
    NodeRun& operator=(const NodeRun&) = delete;
};

template <typename Self>
class PooledNode
{
public:
    static void* operator new(size_t bytes)
    {
        static_assert(alignof(Self) <= kNodeAlignment, "pooled nodes are aligned to 8 bytes");
        return AllocateNode(bytes);
    }
    static void operator delete(void* node, size_t bytes) noexcept { FreeNode(node, bytes); }
};

template <typename T>
class NodeAllocator
{
public:
    using value_type = T;

    NodeAllocator() noexcept = default;
    template <typename U>
    NodeAllocator(const NodeAllocator<U>&) noexcept
    {
    }

    T* allocate(size_t count)
    {
        static_assert(alignof(T) <= kNodeAlignment, "pooled nodes are aligned to 8 bytes");
        if (count > SIZE_MAX / sizeof(T))
            throw std::bad_array_new_length();
        return static_cast<T*>(AllocateNode(count * sizeof(T)));
    }
    void deallocate(T* block, size_t count) noexcept { FreeNode(block, count * sizeof(T)); }

    template <typename U>
    bool operator==(const NodeAllocator<U>&) const noexcept
    {
        return true;
    }
};

} // namespace Common
