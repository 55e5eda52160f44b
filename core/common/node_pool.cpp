#include "core/common/node_pool.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <type_traits>

#include "core/common/mutex.h"

// Under the address sanitizer nodes are heap blocks of their own; the slabs
// serve the other builds.
#if defined(__SANITIZE_ADDRESS__)
#define COMMON_NODE_POOL_ON_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define COMMON_NODE_POOL_ON_HEAP 1
#endif
#endif

#if defined(COMMON_NODE_POOL_ON_HEAP)
#include <sanitizer/asan_interface.h>
#endif

namespace Common {
namespace {

constexpr size_t kSmallestNode = 24;
constexpr size_t kClassCount = (kLargestNode - kSmallestNode) / kNodeAlignment + 1;

constexpr size_t ClassOf(size_t bytes)
{
    return bytes <= kSmallestNode ? 0 : (bytes - kSmallestNode + kNodeAlignment - 1) / kNodeAlignment;
}

constexpr size_t NodeSize(size_t sizeClass)
{
    return kSmallestNode + sizeClass * kNodeAlignment;
}

static_assert(ClassOf(kLargestNode) == kClassCount - 1 && NodeSize(kClassCount - 1) == kLargestNode);
static_assert(ClassOf(40) == ClassOf(33) && NodeSize(ClassOf(40)) == 40);

[[noreturn]] void WrongSize(void* node, size_t size) noexcept
{
    std::fprintf(stderr,
                 "node pool: the node at %p was ended as a node of %zu bytes, and made as one of another size\n", node,
                 size);
    std::abort();
}

} // namespace

#if defined(COMMON_NODE_POOL_ON_HEAP)

namespace {

// In front of each node, in the same heap block: the node's class. The
// sanitizer's block starts 16-aligned, so the node is 8-aligned. The header
// is poisoned while the node lives, so that a write in front of the node is
// reported as well.
struct NodeHeader
{
    size_t sizeClass; // kClassCount for the nodes beyond kLargestNode
};
static_assert(sizeof(NodeHeader) == kNodeAlignment);

// Nodes beyond kLargestNode form one class, as they all come from the heap.
constexpr size_t HeapClassOf(size_t bytes)
{
    return bytes > kLargestNode ? kClassCount : ClassOf(bytes);
}

} // namespace

void* AllocateNode(size_t bytes)
{
    // At least one byte, so that FreeNode can tell a live node by its first.
    const size_t room = std::max<size_t>(bytes, 1);
    if (room > SIZE_MAX - sizeof(NodeHeader))
        throw std::bad_alloc();
    auto* const header = static_cast<NodeHeader*>(::operator new(sizeof(NodeHeader) + room));
    header->sizeClass = HeapClassOf(bytes);
    ASAN_POISON_MEMORY_REGION(header, sizeof(NodeHeader));
    return header + 1;
}

void FreeNode(void* node, size_t bytes) noexcept
{
    if (node == nullptr)
        return;
    auto* const header = static_cast<NodeHeader*>(node) - 1;
    if (__asan_address_is_poisoned(node) != 0) {
        // Ended already, or no node at all: the sanitizer's own check of the
        // heap block reports which (a double free, or a free of what it never
        // handed out) with the block's history, and ends the process.
        std::fprintf(stderr, "node pool: the node at %p (%zu bytes) was ended twice, or never made\n", node, bytes);
        ::operator delete(header);
        std::abort();
    }
    // The header is opened to be read; right after, the block is freed whole
    // or the process ends.
    ASAN_UNPOISON_MEMORY_REGION(header, sizeof(NodeHeader));
    if (header->sizeClass != HeapClassOf(bytes)) [[unlikely]]
        WrongSize(node, bytes > kLargestNode ? bytes : NodeSize(ClassOf(bytes)));
    ::operator delete(header);
}

NodePoolStatistics GetNodePoolStatistics() noexcept
{
    return NodePoolStatistics{}; // no slabs in this build
}

NodeRun::NodeRun() noexcept = default;
NodeRun::~NodeRun() = default;

#else // the slabs

namespace {

// The slab's header; its nodes follow, 8-aligned.
constexpr size_t kSlabHeaderBytes = 64;
// A thread takes at most kBatch nodes from the slabs at once, and keeps at
// most 2 * kBatch - 1 free nodes per class.
constexpr uint32_t kBatch = kNodeBatch;
// A class holds at most this many batches that threads hand each other
// without putting their nodes back in the slabs.
constexpr size_t kSharedBatches = kNodeBatchesShared;
// Empty slabs beyond those kept are unmapped this many at a time.
constexpr size_t kUnmapBatch = kNodeSlabUnmapBatch;

static_assert((kNodeSlabBytes & (kNodeSlabBytes - 1)) == 0, "slabs are found by masking a node's address");

// A free node. In a thread's lists and in the batches only `next` counts. A
// slab keeps its free nodes as lists of at most kBatch nodes each, so that a
// thread takes a whole list at once without walking (and fetching) its nodes
// one by one: the first node of each such list also holds the next list and
// how many nodes its own list holds.
struct FreeLink
{
    FreeLink* next;
    FreeLink* nextList; // on the first node of a slab's list: the slab's next list
    uint32_t count;     // on the first node of a slab's list: the nodes in it
};
static_assert(sizeof(FreeLink) <= kSmallestNode);

// The header at the start of each slab. While the slab serves a class, the
// header is read and written under the lock of that class; while it waits
// empty, under the lock of the empty slabs.
struct Slab
{
    Slab* prev;     // in the class's list of slabs with room
    Slab* next;     // in the class's list of slabs with room, or of empty kept slabs
    FreeLink* free; // the first of the free nodes' lists
    char* fresh;    // the start of the room never handed out
    uint32_t used;  // nodes with callers or in threads' lists and runs (a run's slab: kRunBias while the run
                    // cuts from it, counted down atomically)
    uint32_t sizeClass;
    bool listed; // in the class's list of slabs with room
};
static_assert(sizeof(Slab) <= kSlabHeaderBytes && std::is_trivially_destructible_v<Slab>);

Slab* SlabOf(const void* node) noexcept
{
    return reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(node) & ~(uintptr_t{kNodeSlabBytes} - 1));
}

char* RoomOf(Slab* slab) noexcept
{
    return reinterpret_cast<char*>(slab) + kSlabHeaderBytes;
}

char* EndOf(Slab* slab) noexcept
{
    return reinterpret_cast<char*>(slab) + kNodeSlabBytes;
}

bool HasRoom(Slab* slab, size_t size) noexcept
{
    return slab->free != nullptr || static_cast<size_t>(EndOf(slab) - slab->fresh) >= size;
}

// The class of the slabs that runs cut nodes of every size from.
constexpr uint32_t kRunClass = UINT32_MAX;
// Added to the count of a run's slab while the run cuts nodes from it, so
// that the count cannot fall to zero before: above the nodes a slab holds.
constexpr uint32_t kRunBias = uint32_t{1} << 30;
static_assert(kNodeSlabBytes / kNodeAlignment < kRunBias);

// The slabs of one class that have room, most recently given room first, and
// the batches of kBatch free nodes that threads hand each other whole.
struct ClassSlabs
{
    NonRecursiveMutex lock;
    Slab* withRoom COMMON_GUARDED_BY(lock) = nullptr;
    FreeLink* batches[kSharedBatches] COMMON_GUARDED_BY(lock) = {};
    size_t batchCount COMMON_GUARDED_BY(lock) = 0;
};

struct EmptySlabs
{
    NonRecursiveMutex lock;
    Slab* slabs COMMON_GUARDED_BY(lock) = nullptr;
    size_t count COMMON_GUARDED_BY(lock) = 0;
};

// Never ended: threads may end nodes after static destruction has begun.
constinit ClassSlabs g_classes[kClassCount];
constinit EmptySlabs g_empty;
constinit std::atomic<size_t> g_slabCount{0};
static_assert(std::is_trivially_destructible_v<ClassSlabs> && std::is_trivially_destructible_v<EmptySlabs>);

// Every lock of the pool. Nothing else holds two of them at once.
void LockAllBeforeFork() COMMON_NO_THREAD_SAFETY_ANALYSIS
{
    for (ClassSlabs& slabs : g_classes)
        slabs.lock.Lock();
    g_empty.lock.Lock();
}

// In the parent and in the child alike the locks are held by the thread that
// forked, and nothing else changed the pool meanwhile: releasing them leaves
// it as it was.
void UnlockAllAfterFork() COMMON_NO_THREAD_SAFETY_ANALYSIS
{
    g_empty.lock.Unlock();
    for (size_t i = kClassCount; i-- > 0;)
        g_classes[i].lock.Unlock();
}

void InstallForkHandlers() noexcept
{
    static const bool installed = [] {
        if (pthread_atfork(LockAllBeforeFork, UnlockAllAfterFork, UnlockAllAfterFork) != 0) {
            std::fprintf(stderr, "node pool: the fork handlers could not be installed\n");
            std::abort();
        }
        return true;
    }();
    static_cast<void>(installed);
}

void* MapAligned(size_t bytes, size_t alignment) noexcept
{
    void* room = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED)
        return nullptr;
    if (reinterpret_cast<uintptr_t>(room) % alignment == 0)
        return room;
    // Mappings mostly follow each other downwards, so once one is aligned the
    // next ones are too; this is the rare case.
    munmap(room, bytes);
    room = mmap(nullptr, bytes + alignment, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED)
        return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(room);
    const uintptr_t aligned = (start + alignment - 1) & ~(uintptr_t{alignment} - 1);
    if (aligned != start)
        munmap(room, aligned - start);
    if (const uintptr_t after = start + bytes + alignment - (aligned + bytes); after != 0)
        munmap(reinterpret_cast<void*>(aligned + bytes), after);
    return reinterpret_cast<void*>(aligned);
}

// An empty slab for `sizeClass`; null when the system has no room.
Slab* TakeSlab(size_t sizeClass) noexcept
{
    Slab* slab = nullptr;
    {
        LockGuard guard(g_empty.lock);
        if ((slab = g_empty.slabs) != nullptr) {
            g_empty.slabs = slab->next;
            --g_empty.count;
        }
    }
    if (slab == nullptr) {
        void* room = MapAligned(kNodeSlabBytes, kNodeSlabBytes);
        if (room == nullptr)
            return nullptr;
        g_slabCount.fetch_add(1, std::memory_order_relaxed);
        slab = static_cast<Slab*>(room);
    }
    new (slab) Slab{nullptr, nullptr, nullptr, RoomOf(slab), 0, static_cast<uint32_t>(sizeClass), false};
    return slab;
}

// Unmaps `count` empty slabs, those that follow each other in one call: the
// call, more than the pages, is what costs.
void Unmap(Slab** slabs, size_t count) noexcept
{
    std::sort(slabs, slabs + count);
    for (size_t first = 0; first < count;) {
        size_t end = first + 1;
        while (end < count && reinterpret_cast<char*>(slabs[end]) == EndOf(slabs[end - 1]))
            ++end;
        munmap(slabs[first], (end - first) * kNodeSlabBytes);
        first = end;
    }
    g_slabCount.fetch_sub(count, std::memory_order_relaxed);
}

// Keeps an empty slab for the next nodes. Once kUnmapBatch slabs wait beyond
// kEmptyNodeSlabsKept, the batch of those emptied first is unmapped.
void GiveBack(Slab* slab) noexcept
{
    Slab* batch[kUnmapBatch];
    {
        LockGuard guard(g_empty.lock);
        slab->next = g_empty.slabs;
        g_empty.slabs = slab;
        if (++g_empty.count < kEmptyNodeSlabsKept + kUnmapBatch)
            return;
        Slab* last = g_empty.slabs;
        for (size_t i = 1; i < kEmptyNodeSlabsKept; ++i)
            last = last->next;
        Slab* beyond = last->next;
        last->next = nullptr;
        for (Slab*& unmapped : batch) {
            unmapped = beyond;
            beyond = beyond->next;
        }
        g_empty.count = kEmptyNodeSlabsKept;
    }
    Unmap(batch, kUnmapBatch);
}

void List(ClassSlabs& slabs, Slab* slab) COMMON_REQUIRES(slabs.lock)
{
    slab->prev = nullptr;
    slab->next = slabs.withRoom;
    if (slabs.withRoom != nullptr)
        slabs.withRoom->prev = slab;
    slabs.withRoom = slab;
    slab->listed = true;
}

void Unlist(ClassSlabs& slabs, Slab* slab) COMMON_REQUIRES(slabs.lock)
{
    if (slab->prev != nullptr)
        slab->prev->next = slab->next;
    else
        slabs.withRoom = slab->next;
    if (slab->next != nullptr)
        slab->next->prev = slab->prev;
    slab->listed = false;
}

// A thread's free nodes of one class, and a run of room not yet handed out.
// Nodes are made from `head`, then from `full`, then from the run; ended ones
// go to `head`. When `head` holds kBatch nodes it becomes `full`, and the
// former `full` goes back to the slabs: the nodes ended last serve first.
struct ClassCache
{
    FreeLink* head = nullptr;
    uint32_t count = 0;       // in `head`
    FreeLink* full = nullptr; // kBatch nodes, or none
    // The slab that every node of `head` (of `full`) lies in, or null when
    // they may lie in several: a list of one slab goes back to it without
    // being walked.
    Slab* headSlab = nullptr;
    Slab* fullSlab = nullptr;
    char* cursor = nullptr;
    char* end = nullptr;
};

// Adds `node` to the free nodes of `slab`: to its first list while that has
// room, else as the first node of a list of its own.
void PushFree(Slab* slab, FreeLink* node) noexcept
{
    FreeLink* const first = slab->free;
    if (first != nullptr && first->count < kBatch) {
        node->next = first;
        node->nextList = first->nextList;
        node->count = first->count + 1;
    } else {
        node->next = nullptr;
        node->nextList = first;
        node->count = 1;
    }
    slab->free = node;
}

// Takes up to `most` free nodes of `slab` (which has some) into the empty
// list of `cache`: the slab's first list whole when it holds no more than
// `most`, else its first `most` nodes. Returns how many it took.
uint32_t TakeFree(Slab* slab, ClassCache& cache, uint32_t most) noexcept
{
    FreeLink* const first = slab->free;
    if (first->count <= most) {
        cache.head = first;
        cache.headSlab = slab;
        cache.count = first->count;
        slab->free = first->nextList;
        return first->count;
    }
    FreeLink* last = first;
    for (uint32_t i = 1; i < most; ++i)
        last = last->next;
    FreeLink* const rest = last->next;
    rest->nextList = first->nextList;
    rest->count = first->count - most;
    last->next = nullptr;
    cache.head = first;
    cache.headSlab = slab;
    cache.count = most;
    slab->free = rest;
    return most;
}

// After nodes came back to `slab`: adds it to `emptied` when none of its
// nodes is in use any more, else lists it among the slabs with room.
void Settle(ClassSlabs& slabs, Slab* slab, size_t size, Slab*& emptied) noexcept COMMON_REQUIRES(slabs.lock)
{
    if (slab->used == 0) {
        if (slab->listed)
            Unlist(slabs, slab);
        slab->next = emptied;
        emptied = slab;
    } else if (!slab->listed && HasRoom(slab, size)) {
        List(slabs, slab);
    }
}

// Puts the first `count` nodes of the list at `first` back in their slabs,
// and adds the slabs that fall empty to `emptied`. `home`, when not null, is
// the slab that all of them lie in, and the list ends after them.
void PutBackLocked(ClassSlabs& slabs, size_t sizeClass, FreeLink* first, uint32_t count, Slab*& emptied,
                   Slab* home = nullptr) noexcept COMMON_REQUIRES(slabs.lock)
{
    const size_t size = NodeSize(sizeClass);
    // Nodes ended one after the other mostly lie in one slab: when all of
    // them do, they go back whole, as one list of it.
    Slab* const slab = home != nullptr ? home : SlabOf(first);
    uint32_t inSlab = 1;
    if (home != nullptr) {
        inSlab = count;
    } else {
        FreeLink* last = first;
        for (; inSlab < count && SlabOf(last->next) == slab; ++inSlab)
            last = last->next;
        if (inSlab == count)
            last->next = nullptr;
    }
    if (inSlab == count && count <= kBatch) {
        if (slab->sizeClass != sizeClass) [[unlikely]]
            WrongSize(first, size);
        first->nextList = slab->free;
        first->count = count;
        slab->free = first;
        slab->used -= count;
        Settle(slabs, slab, size, emptied);
        return;
    }
    FreeLink* node = first;
    for (uint32_t i = 0; i < count; ++i) {
        FreeLink* const next = node->next;
        Slab* const home = SlabOf(node);
        if (home->sizeClass != sizeClass) [[unlikely]]
            WrongSize(node, size);
        PushFree(home, node);
        --home->used;
        Settle(slabs, home, size, emptied);
        node = next;
    }
}

void GiveBackAll(Slab* emptied) noexcept
{
    while (emptied != nullptr) {
        Slab* const next = emptied->next;
        GiveBack(emptied);
        emptied = next;
    }
}

// Puts the first `count` nodes of the list at `first` back in their slabs,
// and gives back the slabs that fall empty.
void PutBack(size_t sizeClass, FreeLink* first, uint32_t count) noexcept
{
    InstallForkHandlers();
    ClassSlabs& slabs = g_classes[sizeClass];
    Slab* emptied = nullptr;
    {
        LockGuard guard(slabs.lock);
        PutBackLocked(slabs, sizeClass, first, count, emptied);
    }
    GiveBackAll(emptied);
}

// Hands a batch of kBatch nodes over whole for the next thread that needs
// nodes of the class, or puts it back in its slabs when the class holds
// kSharedBatches already; `home` as for PutBackLocked.
void HandOverBatch(size_t sizeClass, FreeLink* batch, Slab* home) noexcept
{
    InstallForkHandlers();
    ClassSlabs& slabs = g_classes[sizeClass];
    Slab* emptied = nullptr;
    {
        LockGuard guard(slabs.lock);
        if (slabs.batchCount < kSharedBatches) {
            slabs.batches[slabs.batchCount++] = batch;
            return;
        }
        PutBackLocked(slabs, sizeClass, batch, kBatch, emptied, home);
    }
    GiveBackAll(emptied);
}

// Puts the batches handed over in a class back in their slabs.
void PutBackBatches(size_t sizeClass) noexcept
{
    InstallForkHandlers();
    ClassSlabs& slabs = g_classes[sizeClass];
    Slab* emptied = nullptr;
    {
        LockGuard guard(slabs.lock);
        while (slabs.batchCount != 0)
            PutBackLocked(slabs, sizeClass, slabs.batches[--slabs.batchCount], kBatch, emptied);
    }
    GiveBackAll(emptied);
}

// Puts a thread's free nodes and run of one class back in their slabs.
void PutAllBack(size_t sizeClass, ClassCache& cache) noexcept
{
    const size_t size = NodeSize(sizeClass);
    if (cache.full != nullptr)
        PutBack(sizeClass, cache.full, kBatch);
    uint32_t count = cache.count;
    FreeLink* list = cache.head;
    for (char* room = cache.cursor; room != nullptr && room + size <= cache.end; room += size) {
        auto* node = reinterpret_cast<FreeLink*>(room);
        node->next = list;
        list = node;
        ++count;
    }
    if (count != 0)
        PutBack(sizeClass, list, count);
    cache = ClassCache{};
}

// Gives a cache with no node nor room up to `most` nodes: a batch handed over
// whole when `most` is kBatch, or else from the slab with room given room
// last, a list of its free nodes (TakeFree) or, when it has none, a run of
// its fresh room. False when the system has no room.
bool Refill(size_t sizeClass, ClassCache& cache, uint32_t most) noexcept
{
    InstallForkHandlers();
    ClassSlabs& slabs = g_classes[sizeClass];
    const size_t size = NodeSize(sizeClass);
    Slab* spare = nullptr;
    for (;;) {
        {
            LockGuard guard(slabs.lock);
            if (most == kBatch && slabs.batchCount != 0) {
                cache.head = slabs.batches[--slabs.batchCount];
                cache.headSlab = nullptr;
                cache.count = kBatch;
                break;
            }
            if (slabs.withRoom == nullptr && spare != nullptr) {
                List(slabs, spare);
                spare = nullptr;
            }
            if (Slab* const slab = slabs.withRoom; slab != nullptr) {
                // A list of free nodes whole, or else a run of fresh room.
                uint32_t taken = 0;
                if (slab->free != nullptr) {
                    taken = TakeFree(slab, cache, most);
                } else {
                    taken = static_cast<uint32_t>(
                        std::min<size_t>(most, static_cast<size_t>(EndOf(slab) - slab->fresh) / size));
                    cache.cursor = slab->fresh;
                    cache.end = slab->fresh + taken * size;
                    slab->fresh = cache.end;
                }
                slab->used += taken;
                if (!HasRoom(slab, size))
                    Unlist(slabs, slab);
                break;
            }
        }
        // No slab of the class has room: map one without holding the lock.
        if ((spare = TakeSlab(sizeClass)) == nullptr)
            return false;
    }
    if (spare != nullptr) // another thread gave the class room meanwhile
        GiveBack(spare);
    return true;
}

enum class CacheState : uint8_t
{
    Fresh, // the thread has not yet kept a node
    Live,  // the thread's end puts its lists back
    Gone,  // the lists were put back: nodes go straight to and from the slabs
};

// Trivially destructible, so that reaching it costs no check; its end is the
// work of ThreadCacheEnd, made when the thread first keeps a node.
struct ThreadCache
{
    ClassCache classes[kClassCount];
    CacheState state = CacheState::Fresh;
};
static_assert(std::is_trivially_destructible_v<ThreadCache>);

thread_local ThreadCache t_cache;

struct ThreadCacheEnd
{
    ~ThreadCacheEnd()
    {
        // The batches handed over go back too, so that a thread's end leaves
        // no node out of its slab but those other threads keep.
        for (size_t sizeClass = 0; sizeClass < kClassCount; ++sizeClass) {
            PutAllBack(sizeClass, t_cache.classes[sizeClass]);
            PutBackBatches(sizeClass);
        }
        t_cache.state = CacheState::Gone;
    }
};

thread_local ThreadCacheEnd t_cacheEnd;

void KeepFromNowOn() noexcept
{
    static_cast<void>(&t_cacheEnd); // the thread's end puts the lists back
    t_cache.state = CacheState::Live;
}

void* TakeHead(ClassCache& cache) noexcept
{
    FreeLink* const node = cache.head;
    cache.head = node->next;
    --cache.count;
    // A list taken whole from a slab was not walked: the next node is fetched
    // while the caller fills this one.
    __builtin_prefetch(cache.head, 1);
    return node;
}

// The cache of the class has no node nor room.
void* AllocateSlow(size_t sizeClass)
{
    if (t_cache.state == CacheState::Fresh)
        KeepFromNowOn();
    if (t_cache.state == CacheState::Gone) {
        ClassCache one;
        if (!Refill(sizeClass, one, 1))
            throw std::bad_alloc();
        return one.head != nullptr ? static_cast<void*>(one.head) : one.cursor;
    }
    ClassCache& cache = t_cache.classes[sizeClass];
    if (!Refill(sizeClass, cache, kBatch))
        throw std::bad_alloc();
    if (cache.head != nullptr)
        return TakeHead(cache);
    void* const node = cache.cursor;
    cache.cursor += NodeSize(sizeClass);
    return node;
}

// A run cuts each node at its size rounded up to a multiple of 8 bytes (only
// a free node's `next` has to fit); such a size is one of kRunSizes.
constexpr size_t kRunSizes = kLargestNode / kNodeAlignment;

constexpr size_t RunSizeIndex(size_t bytes)
{
    return bytes <= kNodeAlignment ? 0 : (bytes - 1) / kNodeAlignment;
}

static_assert(RunSizeIndex(kLargestNode) == kRunSizes - 1 && RunSizeIndex(9) == 1 && RunSizeIndex(16) == 1);

// The run slab of a thread: the slab its runs cut nodes from, the room left
// in it, and per size the nodes of it that were ended on the thread, which
// serve its runs again. The thread keeps it from run to run.
struct RunState
{
    Slab* slab = nullptr;
    char* cursor = nullptr;
    char* end = nullptr;
    uint32_t made = 0;   // nodes cut from `slab`
    uint32_t listed = 0; // of those, in `free`
    uint32_t depth = 0;  // runs alive on the thread
    FreeLink* free[kRunSizes] = {};
    // Nodes of another run slab that the thread ended and has not counted
    // down yet, all of `pendingSlab`.
    Slab* pendingSlab = nullptr;
    uint32_t pending = 0;
};
static_assert(std::is_trivially_destructible_v<RunState>);

thread_local RunState t_run;

// Counts `count` nodes of a run slab out of use; the count that reaches zero
// gives the slab back.
void ReleaseRunNodes(Slab* slab, uint32_t count) noexcept
{
    if (std::atomic_ref<uint32_t>(slab->used).fetch_sub(count, std::memory_order_acq_rel) == count)
        GiveBack(slab);
}

// The thread's runs cut no more nodes from its run slab.
void LeaveRunSlab() noexcept
{
    Slab* const slab = t_run.slab;
    if (slab == nullptr)
        return;
    const uint32_t unused = kRunBias - t_run.made + t_run.listed;
    t_run.slab = nullptr;
    t_run.cursor = nullptr;
    t_run.end = nullptr;
    t_run.made = 0;
    t_run.listed = 0;
    std::fill(std::begin(t_run.free), std::end(t_run.free), nullptr);
    ReleaseRunNodes(slab, unused);
}

// Counts down the nodes the thread ended and has not counted yet.
void CountDownPending() noexcept
{
    Slab* const slab = t_run.pendingSlab;
    if (slab == nullptr)
        return;
    const uint32_t count = t_run.pending;
    t_run.pendingSlab = nullptr;
    t_run.pending = 0;
    ReleaseRunNodes(slab, count);
}

struct RunEnd
{
    ~RunEnd()
    {
        CountDownPending();
        LeaveRunSlab();
    }
};

thread_local RunEnd t_runEnd;

void* RunAllocate(size_t bytes)
{
    const size_t index = RunSizeIndex(bytes);
    if (FreeLink* const node = t_run.free[index]; node != nullptr) {
        t_run.free[index] = node->next;
        --t_run.listed;
        return node;
    }
    const size_t size = (index + 1) * kNodeAlignment;
    if (static_cast<size_t>(t_run.end - t_run.cursor) < size) {
        InstallForkHandlers();
        static_cast<void>(&t_runEnd); // the thread's end leaves its run slab
        LeaveRunSlab();
        Slab* const slab = TakeSlab(kRunClass);
        if (slab == nullptr)
            throw std::bad_alloc();
        slab->used = kRunBias;
        t_run.slab = slab;
        t_run.cursor = RoomOf(slab);
        t_run.end = EndOf(slab);
    }
    void* const node = t_run.cursor;
    t_run.cursor += size;
    ++t_run.made;
    return node;
}

// Ends a node of a run slab: into the thread's lists when the slab is the
// thread's run slab, else counted out of use (see below).
void FreeRunNode(Slab* slab, void* node, size_t bytes) noexcept
{
    if (slab != t_run.slab) {
        // The nodes of a tree are mostly ended in the order they were made,
        // many of one slab in a row: they are counted down together, when
        // the thread ends a node of another slab, when they are all that
        // the slab still counts in use, or when the thread ends.
        if (slab != t_run.pendingSlab) {
            CountDownPending();
            static_cast<void>(&t_runEnd); // the thread's end counts them down
            t_run.pendingSlab = slab;
        }
        if (++t_run.pending == std::atomic_ref<uint32_t>(slab->used).load(std::memory_order_relaxed))
            CountDownPending();
        return;
    }
    auto* const link = static_cast<FreeLink*>(node);
    const size_t index = RunSizeIndex(bytes);
    link->next = t_run.free[index];
    t_run.free[index] = link;
    ++t_run.listed;
}

} // namespace

NodeRun::NodeRun() noexcept
{
    ++t_run.depth;
}

NodeRun::~NodeRun()
{
    --t_run.depth;
}

void* AllocateNode(size_t bytes)
{
    if (bytes > kLargestNode)
        return ::operator new(bytes);
    if (t_run.depth != 0) [[unlikely]]
        return RunAllocate(bytes);
    const size_t sizeClass = ClassOf(bytes);
    ClassCache& cache = t_cache.classes[sizeClass];
    if (cache.head != nullptr) [[likely]]
        return TakeHead(cache);
    if (cache.full != nullptr) {
        cache.head = cache.full;
        cache.headSlab = cache.fullSlab;
        cache.count = kBatch;
        cache.full = nullptr;
        return TakeHead(cache);
    }
    const size_t size = NodeSize(sizeClass);
    if (static_cast<size_t>(cache.end - cache.cursor) >= size) {
        void* const node = cache.cursor;
        cache.cursor += size;
        return node;
    }
    return AllocateSlow(sizeClass);
}

void FreeNode(void* node, size_t bytes) noexcept
{
    if (node == nullptr)
        return;
    if (bytes > kLargestNode) {
        ::operator delete(node);
        return;
    }
    Slab* const home = SlabOf(node);
    if (home->sizeClass == kRunClass) [[unlikely]] {
        FreeRunNode(home, node, bytes);
        return;
    }
    const size_t sizeClass = ClassOf(bytes);
    auto* const link = static_cast<FreeLink*>(node);
    if (t_cache.state != CacheState::Live) [[unlikely]] {
        if (t_cache.state == CacheState::Gone) {
            link->next = nullptr;
            PutBack(sizeClass, link, 1);
            return;
        }
        KeepFromNowOn();
    }
    ClassCache& cache = t_cache.classes[sizeClass];
    cache.headSlab = cache.head == nullptr || cache.headSlab == home ? home : nullptr;
    link->next = cache.head;
    cache.head = link;
    if (++cache.count == kBatch) {
        if (cache.full != nullptr)
            HandOverBatch(sizeClass, cache.full, cache.fullSlab);
        cache.full = cache.head;
        cache.fullSlab = cache.headSlab;
        cache.head = nullptr;
        cache.count = 0;
    }
}

NodePoolStatistics GetNodePoolStatistics() noexcept
{
    NodePoolStatistics statistics;
    LockGuard guard(g_empty.lock);
    statistics.slabs = g_slabCount.load(std::memory_order_relaxed);
    statistics.emptySlabsKept = g_empty.count;
    return statistics;
}

#endif

} // namespace Common
