#include "core/common/node_pool.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer each node is a heap block of its own: no slab
// is mapped, and a node ended is not served again soon.
constexpr bool kNodesAreHeapBlocks = true;
#else
constexpr bool kNodesAreHeapBlocks = false;
#endif

// More nodes than a slab holds and than a thread keeps, so that every path of
// the pool is taken.
constexpr size_t kMany = 5000;

// Fills `nodes` with new nodes, each written all over with a byte of its own.
// Makes no heap block but the nodes.
void MakeNodes(std::span<void*> nodes, size_t bytes)
{
    for (size_t i = 0; i < nodes.size(); ++i) {
        nodes[i] = Common::AllocateNode(bytes);
        std::memset(nodes[i], static_cast<int>(i % 251), bytes);
    }
}

bool Intact(std::span<void* const> nodes, size_t bytes)
{
    for (size_t i = 0; i < nodes.size(); ++i) {
        const auto* node = static_cast<const unsigned char*>(nodes[i]);
        if (std::count(node, node + bytes, static_cast<unsigned char>(i % 251)) != static_cast<ptrdiff_t>(bytes))
            return false;
    }
    return true;
}

void Free(std::span<void* const> nodes, size_t bytes)
{
    for (void* node : nodes)
        Common::FreeNode(node, bytes);
}

// Each test uses sizes of its own: the pool is shared by the whole process.
std::vector<void*> Allocate(size_t count, size_t bytes)
{
    std::vector<void*> nodes(count);
    MakeNodes(nodes, bytes);
    return nodes;
}

// `count` new nodes while the nodes `kept` (marked as by MakeNodes) stay in
// use: each a node of its own and none of the kept ones, and neither side
// written over.
std::vector<void*> AllocateBeside(std::span<void* const> kept, size_t count, size_t bytes)
{
    std::vector<void*> again = Allocate(count, bytes);
    const std::set<void*> distinct(again.begin(), again.end());
    EXPECT_EQ(distinct.size(), again.size());
    for (void* node : kept) {
        EXPECT_EQ(distinct.count(node), 0u) << node;
    }
    EXPECT_TRUE(Intact(kept, bytes));
    EXPECT_TRUE(Intact(again, bytes));
    return again;
}

// The most empty slabs that stay mapped at rest.
constexpr size_t kMostEmptySlabsKept = Common::kEmptyNodeSlabsKept + Common::kNodeSlabUnmapBatch - 1;

// Slabs that hold nodes in use (with callers, in threads' lists, or in the
// batches threads hand each other).
size_t SlabsInUse()
{
    const Common::NodePoolStatistics statistics = Common::GetNodePoolStatistics();
    return statistics.slabs - statistics.emptySlabsKept;
}

// The same, once the batches that threads hand each other are back in their
// slabs (the end of a thread that used the pool puts them back).
size_t SettledSlabsInUse()
{
    std::thread([] { Common::FreeNode(Common::AllocateNode(24), 24); }).join();
    return SlabsInUse();
}

TEST(NodePool, NodesAreAlignedAndDoNotOverlapAndEndedOnesServeAgain)
{
    // Sizes at and between the class bounds, and beyond the largest class.
    for (const size_t bytes : {size_t{1}, size_t{23}, size_t{25}, size_t{48}, size_t{127}, size_t{129}, size_t{600}}) {
        SCOPED_TRACE(bytes);
        const std::vector<void*> first = Allocate(kMany, bytes);
        for (void* node : first)
            EXPECT_EQ(reinterpret_cast<uintptr_t>(node) % Common::kNodeAlignment, 0u);
        EXPECT_TRUE(Intact(first, bytes)); // a node written over its neighbour shows here
        const size_t slabsHeld = Common::GetNodePoolStatistics().slabs;
        Free(first, bytes);

        // The room of the ended nodes serves the next ones: no more slabs than
        // the first nodes took.
        const std::vector<void*> second = Allocate(kMany, bytes);
        EXPECT_TRUE(Intact(second, bytes));
        EXPECT_LE(Common::GetNodePoolStatistics().slabs, slabsHeld);
        Free(second, bytes);

        // The nodes a thread ended last are the next it makes.
        if (bytes <= Common::kLargestNode && !kNodesAreHeapBlocks) {
            const std::vector<void*> few(second.end() - 100, second.end());
            const std::vector<void*> again = Allocate(few.size(), bytes);
            EXPECT_EQ(std::set<void*>(again.begin(), again.end()), std::set<void*>(few.begin(), few.end()));
            Free(again, bytes);
        }
    }
}

// Nodes that go back to slabs still in use (more than the thread and the
// batches keep) wait there in lists, which are taken whole: every one serves
// again, once, and none is handed out while in use.
TEST(NodePool, NodesBackInSlabsStillInUseServeAgainOnce)
{
    constexpr size_t kBytes = 72;
    const std::vector<void*> nodes = Allocate(4 * kMany, kBytes);
    std::vector<void*> kept;
    std::vector<void*> ended;
    for (size_t i = 0; i < nodes.size(); ++i)
        (i % 2 == 0 ? kept : ended).push_back(nodes[i]);
    // Kept nodes marked by their place among the kept ones, for Intact.
    for (size_t i = 0; i < kept.size(); ++i)
        std::memset(kept[i], static_cast<int>(i % 251), kBytes);
    Free(ended, kBytes);
    const size_t slabsHeld = Common::GetNodePoolStatistics().slabs;

    const std::vector<void*> again = AllocateBeside(kept, ended.size(), kBytes);
    // The ended nodes' room serves them (beside the room of the last slab,
    // not yet cut up): no slab is mapped for them.
    if (!kNodesAreHeapBlocks) {
        EXPECT_LE(Common::GetNodePoolStatistics().slabs, slabsHeld);
    }
    Free(again, kBytes);
    Free(kept, kBytes);
}

TEST(NodePool, ObjectsOfAPooledClassAreMadeAndEndedThroughThePool)
{
    struct Node final : Common::PooledNode<Node>
    {
        explicit Node(int value) : value(value) {}
        int value;
        char payload[60] = {};
    };
    static void* thrownFrom = nullptr;
    struct Throwing final : Common::PooledNode<Throwing>
    {
        Throwing()
        {
            thrownFrom = this;
            throw 7;
        }
        char payload[60] = {};
    };
    std::vector<Node*> nodes;
    for (int i = 0; i < 1000; ++i)
        nodes.push_back(new Node(i));
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(nodes[i]->value, i);
    const std::set<Node*> before(nodes.begin(), nodes.end());
    for (Node* node : nodes)
        delete node;
    Node* again = new Node(5);
    if (!kNodesAreHeapBlocks) {
        EXPECT_EQ(before.count(again), 1u);
    }
    delete again;
    // A constructor that throws gives its room back: the next node of the
    // size takes it (under the address sanitizer, the leak checker would
    // report room not given back).
    EXPECT_THROW(static_cast<void>(new Throwing), int);
    Node* const next = new Node(6);
    if (!kNodesAreHeapBlocks) {
        EXPECT_EQ(static_cast<void*>(next), thrownFrom);
    }
    delete next;
}

// A thread's lists of ended nodes go back to the slabs whole when their
// nodes lie in one slab, and node by node when they lie in several: ended in
// runs that alternate between distant slabs, with others kept, each node
// still goes back to its own slab. Every one serves again once, none that is
// kept is handed out, and once all are ended the slabs they took are free.
TEST(NodePool, ListsEndedAcrossSlabsGoBackToEachNodesOwnSlab)
{
    constexpr size_t kBytes = 88;
    const size_t slabsBefore = SettledSlabsInUse();
    // On a thread of its own, whose end puts its lists back too.
    std::thread([] {
        const std::vector<void*> nodes = Allocate(4 * kMany, kBytes);
        std::vector<void*> kept;
        std::vector<void*> ended;
        const size_t half = nodes.size() / 2;
        for (size_t i = 0; i < half; ++i) {
            // Ended in turn from two distant slabs; in the first quarter of
            // each half every third node stays.
            for (void* node : {nodes[i], nodes[half + i]})
                (i < half / 2 && i % 3 == 0 ? kept : ended).push_back(node);
        }
        // The second half of them ended one slab at a time, in lists of one
        // slab.
        std::stable_partition(ended.begin() + static_cast<std::ptrdiff_t>(ended.size() / 2), ended.end(),
                              [&](void* node) { return node < nodes[half]; });
        for (size_t i = 0; i < kept.size(); ++i)
            std::memset(kept[i], static_cast<int>(i % 251), kBytes);
        Free(ended, kBytes);

        const std::vector<void*> again = AllocateBeside(kept, ended.size(), kBytes);
        // All back, in another order than they came.
        Free(kept, kBytes);
        Free(std::vector<void*>(again.rbegin(), again.rend()), kBytes);
    }).join();
    // Each slab counted every node back: the slabs the nodes took fell empty.
    EXPECT_LE(SettledSlabsInUse(), slabsBefore);
}

// A container over the pool's allocator: its blocks up to kLargestNode are
// nodes, larger ones heap blocks, and each goes back with the size it was
// made with as the container grows, copies and shrinks across that bound.
TEST(NodePool, ContainersGrowAndShrinkAcrossTheLargestNode)
{
    using Vector = std::vector<uint64_t, Common::NodeAllocator<uint64_t>>;
    constexpr size_t kAcross = 3 * Common::kLargestNode / sizeof(uint64_t);
    Vector values;
    std::vector<Vector> copies;
    for (uint64_t i = 0; i < kAcross; ++i) {
        values.push_back(i * 0x9E3779B97F4A7C15ull);
        copies.push_back(values);
    }
    for (size_t size = 0; size < copies.size(); ++size) {
        ASSERT_EQ(copies[size].size(), size + 1);
        EXPECT_TRUE(std::equal(copies[size].begin(), copies[size].end(), values.begin())) << size;
    }
    while (!values.empty()) {
        values.pop_back();
        values.shrink_to_fit();
        ASSERT_TRUE(std::equal(values.begin(), values.end(), copies.back().begin()));
    }
    // Nodes of other classes made meanwhile are not disturbed by the blocks
    // given back.
    std::vector<std::unique_ptr<Vector>> many;
    for (size_t i = 0; i < 300; ++i)
        many.push_back(std::make_unique<Vector>(i % 20, i));
    for (size_t i = 0; i < many.size(); ++i)
        ASSERT_EQ(*many[i], Vector(i % 20, i)) << i;
}

// A node ended with a size of another class than the one it was made with
// would go to a list of that class: the pool stops there.
TEST(NodePoolDeathTest, ANodeEndedWithTheSizeOfAnotherClassIsReported)
{
    EXPECT_DEATH(std::thread([] { Common::FreeNode(Common::AllocateNode(48), 100); }).join(),
                 "the node at 0x[0-9a-f]+ was ended as a node of 104 bytes, and made as one of another size");
}

// Under the address sanitizer the class is checked as the node is ended, on
// the thread that ends it: before that thread could hand the node out as one
// of the other class, a larger one writing over its neighbour.
TEST(NodePoolDeathTest, UnderTheAddressSanitizerANodeEndedWithAnotherClassStopsAtOnce)
{
    if (!kNodesAreHeapBlocks)
        GTEST_SKIP() << "checked at once under the address sanitizer only";
    const struct
    {
        size_t made;
        size_t ended;
        size_t reported; // the size of the class it was ended with
    } cases[] = {
        {48, 100, 104},
        {100, 48, 48},
        {48, 600, 600}, // a pool size and one beyond the largest node
        {600, 48, 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.made << " ended as " << c.ended);
        EXPECT_DEATH(Common::FreeNode(Common::AllocateNode(c.made), c.ended),
                     "the node at 0x[0-9a-f]+ was ended as a node of " + std::to_string(c.reported) +
                         " bytes, and made as one of another size");
    }
}

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer checks nodes as it checks heap blocks.
TEST(NodePoolDeathTest, MisuseOfANodeIsReported)
{
    struct Case
    {
        const char* label;
        std::function<void()> misuse;
        const char* report;
    };
    const auto read = [](const void* room) { return *static_cast<const volatile char*>(room); };
    const Case cases[] = {
        {"use after the end",
         [&] {
             void* node = Common::AllocateNode(72);
             Common::FreeNode(node, 72);
             read(node);
         },
         "heap-use-after-free"},
        {"ended twice",
         [] {
             void* node = Common::AllocateNode(72);
             Common::FreeNode(node, 72);
             Common::FreeNode(node, 72);
         },
         "node pool: the node at 0x[0-9a-f]+ \\(72 bytes\\) was ended twice, or never made.*attempting double-free"},
        {"ended but never made",
         [] {
             // Where the node's room ends, no node starts.
             auto* node = static_cast<char*>(Common::AllocateNode(72));
             Common::FreeNode(node + 72, 72);
         },
         "was ended twice, or never made.*attempting free on address which was not malloc\\(\\)-ed"},
        {"past the size asked for",
         [&] {
             void* node = Common::AllocateNode(65); // a node of the 72-byte class
             read(static_cast<char*>(node) + 65);
         },
         "heap-buffer-overflow"},
        {"in front of the node",
         [&] {
             void* node = Common::AllocateNode(72);
             read(static_cast<char*>(node) - 1);
         },
         "use-after-poison"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_DEATH(c.misuse(), c.report);
    }
    // What a node may use is not reported.
    void* node = Common::AllocateNode(65);
    std::memset(node, 1, 65);
    Common::FreeNode(node, 65);
}
#endif

// A node of a tree that holds a heap block, as the object model's nodes hold
// names and values.
struct TreeNode final : Common::PooledNode<TreeNode>
{
    std::unique_ptr<TreeNode> firstChild;
    std::unique_ptr<TreeNode> nextSibling;
    std::string text = std::string(100, 't');
};

std::unique_ptr<TreeNode> MakeTree(int depth)
{
    auto tree = std::make_unique<TreeNode>();
    for (int i = 0; depth > 0 && i < 3; ++i) {
        std::unique_ptr<TreeNode> child = MakeTree(depth - 1);
        child->nextSibling = std::move(tree->firstChild);
        tree->firstChild = std::move(child);
    }
    return tree;
}

TreeNode* g_keptTree = nullptr;

// Makes a tree, keeps it in a global or drops it, and exits as a program
// ends, when the leak checker runs. The tree is made on a thread of its own,
// so that no copy of a pointer to it stays behind on a stack the checker
// scans.
[[noreturn]] void MakeTreeAndExit(bool keep)
{
    std::thread([keep] {
        TreeNode* tree = MakeTree(3).release();
        if (keep)
            g_keptTree = tree;
    }).join();
    std::exit(0);
}

// Under the address sanitizer, whose leak checker is on by default (turned
// off by ASAN_OPTIONS=detect_leaks=0, this test fails).
TEST(NodePoolDeathTest, UnderTheLeakCheckerATreeNeverEndedIsALeak)
{
    if (!kNodesAreHeapBlocks)
        GTEST_SKIP() << "the leak checker runs under the address sanitizer";
    // The root is lost, the rest of the tree and the texts with it.
    EXPECT_EXIT(
        MakeTreeAndExit(false), [](int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; },
        "LeakSanitizer: detected memory leaks.*Direct leak of [0-9]+ byte.*Common::AllocateNode.*"
        "Indirect leak of [0-9]+ byte");
    // A tree reachable at exit, and the heap blocks its nodes hold, are no
    // leak.
    EXPECT_EXIT(MakeTreeAndExit(true), testing::ExitedWithCode(0), "");
}

// Made before the thread's first node, so ended after the thread's lists
// were handed over.
struct EndsNodesLate
{
    std::vector<void*>* nodes = nullptr;
    ~EndsNodesLate()
    {
        if (nodes == nullptr)
            return;
        Free(*nodes, 88);
        // A node made and ended this late is not lost either.
        Common::FreeNode(Common::AllocateNode(88), 88);
    }
};

thread_local EndsNodesLate t_endsNodesLate;

// Nodes made on some threads and ended on others, while those threads run and
// after they have ended, all serve again.
TEST(NodePoolThreads, NodesEndedOnOtherThreadsServeAgain)
{
    constexpr size_t kBytes = 56;
    constexpr uint64_t kMakers = 4;
    constexpr uint64_t kPerMaker = 3000;
    struct Handed
    {
        void* node;
        uint64_t serial; // written all over the node by its maker
    };

    const size_t slabsInUse = SettledSlabsInUse();
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Handed> handed;
    uint64_t makersLeft = kMakers;
    size_t ended = 0;
    bool serialsIntact = true;

    std::vector<std::thread> threads;
    for (uint64_t m = 0; m < kMakers; ++m) {
        threads.emplace_back([&, m] {
            for (uint64_t i = 0; i < kPerMaker; ++i) {
                const uint64_t serial = m * kPerMaker + i;
                auto* words = static_cast<uint64_t*>(Common::AllocateNode(kBytes));
                std::fill(words, words + kBytes / sizeof(uint64_t), serial);
                std::lock_guard guard(lock);
                handed.push_back({words, serial});
                changed.notify_one();
            }
            std::lock_guard guard(lock);
            --makersLeft;
            changed.notify_all();
        });
    }
    for (int e = 0; e < 2; ++e) {
        threads.emplace_back([&] {
            size_t mine = 0;
            bool intact = true;
            for (;;) {
                std::unique_lock guard(lock);
                changed.wait(guard, [&] { return !handed.empty() || makersLeft == 0; });
                if (handed.empty())
                    break;
                const Handed next = handed.front();
                handed.pop_front();
                guard.unlock();
                // Two live nodes sharing room would show a stranger's serial.
                const auto* words = static_cast<const uint64_t*>(next.node);
                intact = intact && std::all_of(words, words + kBytes / sizeof(uint64_t), [&](uint64_t word) {
                             return word == next.serial;
                         });
                Common::FreeNode(next.node, kBytes);
                ++mine;
            }
            std::lock_guard guard(lock);
            ended += mine;
            serialsIntact = serialsIntact && intact;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_TRUE(serialsIntact);
    EXPECT_EQ(ended, kMakers * kPerMaker);

    // Every node went back to its slab, those in the threads' lists when the
    // threads ended too: no slab is held for them.
    EXPECT_EQ(SlabsInUse(), slabsInUse);
    std::vector<void*> again;
    std::thread([&] {
        again = Allocate(kMakers * kPerMaker, kBytes);
        EXPECT_TRUE(Intact(again, kBytes));
        Free(again, kBytes);
    }).join();
    EXPECT_EQ(SlabsInUse(), slabsInUse);
}

TEST(NodePoolThreads, NodesEndedAtTheThreadsEndServeAgain)
{
    const size_t slabsInUse = SettledSlabsInUse();
    std::vector<void*> nodes;
    std::thread([&] {
        t_endsNodesLate.nodes = &nodes;
        nodes = Allocate(kMany, 88);
    }).join();
    EXPECT_EQ(SlabsInUse(), slabsInUse);

    std::vector<void*> again;
    std::thread([&] {
        again = Allocate(kMany, 88);
        EXPECT_TRUE(Intact(again, 88));
        Free(again, 88);
    }).join();
    EXPECT_EQ(SlabsInUse(), slabsInUse);
}

// The slab a node lies in.
uintptr_t SlabOf(const void* node)
{
    return reinterpret_cast<uintptr_t>(node) & ~(uintptr_t{Common::kNodeSlabBytes} - 1);
}

// The room a run cuts for a node of `bytes`.
size_t RunRoom(size_t bytes)
{
    return std::max<size_t>(8, (bytes + 7) / 8 * 8);
}

// Nodes of every size made in a run lie one after the other in the order they
// were made, each at its size rounded up to 8 bytes, but where a slab is full;
// none is written over by the others. Runs nest; the pool's classes serve
// again once the outermost one ends.
TEST(NodeRun, NodesOfEverySizeLieOneAfterTheOther)
{
    if (kNodesAreHeapBlocks)
        GTEST_SKIP() << "a run changes nothing under the address sanitizer";
    std::thread([] {
        constexpr size_t kSizes[] = {24, 40, 8, 1, 128, 64, 17, 56, 0};
        std::vector<void*> nodes(kMany);
        std::vector<size_t> sizes(kMany);
        size_t room = 0;
        {
            Common::NodeRun outer;
            {
                Common::NodeRun inner;
            }
            for (size_t i = 0; i < kMany; ++i) {
                sizes[i] = kSizes[i % std::size(kSizes)];
                nodes[i] = Common::AllocateNode(sizes[i]);
                std::memset(nodes[i], static_cast<int>(i % 251), sizes[i]);
                room += RunRoom(sizes[i]);
            }
        }
        size_t gaps = 0;
        for (size_t i = 1; i < kMany; ++i) {
            if (static_cast<char*>(nodes[i]) != static_cast<char*>(nodes[i - 1]) + RunRoom(sizes[i - 1])) {
                EXPECT_NE(SlabOf(nodes[i]), SlabOf(nodes[i - 1])) << i;
                ++gaps;
            }
        }
        EXPECT_GE(gaps, room / Common::kNodeSlabBytes);
        EXPECT_LE(gaps, room / (Common::kNodeSlabBytes - 256) + 1);
        for (size_t i = 0; i < kMany; ++i) {
            const auto* node = static_cast<const unsigned char*>(nodes[i]);
            EXPECT_EQ(std::count(node, node + sizes[i], static_cast<unsigned char>(i % 251)),
                      static_cast<ptrdiff_t>(sizes[i]))
                << i;
        }
        // Out of the run again: the node comes from its class.
        void* const after = Common::AllocateNode(40);
        EXPECT_NE(SlabOf(after), SlabOf(nodes.back()));
        Common::FreeNode(after, 40);
        for (size_t i = 0; i < kMany; ++i)
            Common::FreeNode(nodes[i], sizes[i]);
    }).join();
}

// A node of the thread's run slab ended on that thread serves the next node of
// its size there, and no node of another size; ended on another thread, it
// does not serve again while the slab is in use.
TEST(NodeRun, EndedNodesServeTheirSizeAgain)
{
    if (kNodesAreHeapBlocks)
        GTEST_SKIP() << "a run changes nothing under the address sanitizer";
    std::thread([] {
        Common::NodeRun run;
        void* const first = Common::AllocateNode(48);
        void* const second = Common::AllocateNode(48);
        Common::FreeNode(first, 48);
        void* const other = Common::AllocateNode(40);
        EXPECT_NE(other, first);
        void* const again = Common::AllocateNode(41); // rounded up to 48
        EXPECT_EQ(again, first);
        std::thread([&] { Common::FreeNode(second, 48); }).join();
        void* const next = Common::AllocateNode(48);
        EXPECT_NE(next, second);
        for (void* node : {other, again, next})
            Common::FreeNode(node, node == other ? 40 : 48);
    }).join();
}

// The slabs of a run are given back once every node in them is ended and the
// run has left them, whichever thread ends the nodes and whether the maker
// still runs or not; while the maker runs it keeps its last run slab.
TEST(NodeRunThreads, SlabsAreGivenBackOnceTheirNodesAreEnded)
{
    if (kNodesAreHeapBlocks)
        GTEST_SKIP() << "no slabs under the address sanitizer";
    constexpr size_t kBytes = 72;
    constexpr size_t kSlabs = 12;
    constexpr size_t kCount = kSlabs * Common::kNodeSlabBytes / kBytes;
    enum class Ender
    {
        Maker,
        OtherWhileMakerRuns,
        OtherAfterMakerEnded,
    };
    for (const Ender ender : {Ender::Maker, Ender::OtherWhileMakerRuns, Ender::OtherAfterMakerEnded}) {
        SCOPED_TRACE(static_cast<int>(ender));
        const size_t slabsInUse = SettledSlabsInUse();
        std::vector<void*> nodes;
        std::latch made(1);
        std::latch ended(1);
        std::thread maker([&] {
            {
                Common::NodeRun run;
                nodes = Allocate(kCount, kBytes);
            }
            EXPECT_GE(SlabsInUse(), slabsInUse + kSlabs);
            if (ender == Ender::Maker) {
                Free(nodes, kBytes);
                EXPECT_LE(SlabsInUse(), slabsInUse + 1); // its run slab
                return;
            }
            if (ender == Ender::OtherAfterMakerEnded)
                return;
            made.count_down();
            ended.wait();
            EXPECT_LE(SlabsInUse(), slabsInUse + 1);
        });
        if (ender == Ender::OtherAfterMakerEnded)
            maker.join();
        if (ender == Ender::OtherWhileMakerRuns)
            made.wait();
        if (ender != Ender::Maker) {
            std::thread([&] {
                EXPECT_TRUE(Intact(nodes, kBytes));
                Free(nodes, kBytes);
            }).join();
        }
        ended.count_down();
        if (maker.joinable())
            maker.join();
        EXPECT_EQ(SlabsInUse(), slabsInUse);
    }
}

// Slabs whose nodes have all ended are given back, beyond a few kept for the
// next nodes, whichever thread ends the nodes and whether their maker still
// runs or not.
TEST(NodePoolThreads, SlabsThatFallEmptyAreGivenBack)
{
    if (kNodesAreHeapBlocks)
        GTEST_SKIP() << "no slabs under the address sanitizer";
    constexpr size_t kBytes = 104;
    constexpr size_t kSlabs = 2 * Common::kEmptyNodeSlabsKept;
    static_assert(kSlabs > kMostEmptySlabsKept + 10);
    constexpr size_t kCount = kSlabs * Common::kNodeSlabBytes / kBytes;
    // A thread's lists of free nodes and its run hold a few slabs in use, and
    // the batches that wait for the next thread a few more.
    constexpr size_t kHeldByAThread = 3;
    constexpr size_t kHeldByBatches = Common::kNodeBatchesShared * Common::kNodeBatch * kBytes /
            Common::kNodeSlabBytes +
        2;
    enum class Ender
    {
        Maker,
        OtherWhileMakerRuns,
        OtherAfterMakerEnded,
    };
    for (const Ender ender : {Ender::Maker, Ender::OtherWhileMakerRuns, Ender::OtherAfterMakerEnded}) {
        SCOPED_TRACE(static_cast<int>(ender));
        const size_t slabsInUse = SettledSlabsInUse();
        // What may stay mapped once the nodes are ended, with `held` slabs
        // still held by threads.
        const auto expectGivenBack = [&](size_t held) {
            EXPECT_LE(SlabsInUse(), slabsInUse + held);
            EXPECT_LE(Common::GetNodePoolStatistics().slabs, slabsInUse + held + kMostEmptySlabsKept);
        };
        std::vector<void*> nodes;
        std::mutex lock;
        std::condition_variable changed;
        bool made = false;
        bool ended = false;
        std::thread maker([&] {
            nodes = Allocate(kCount, kBytes);
            EXPECT_GE(SlabsInUse(), slabsInUse + kSlabs);
            if (ender == Ender::Maker) {
                Free(nodes, kBytes);
                expectGivenBack(kHeldByAThread + kHeldByBatches);
                return;
            }
            if (ender == Ender::OtherAfterMakerEnded)
                return;
            std::unique_lock guard(lock);
            made = true;
            changed.notify_all();
            changed.wait(guard, [&] { return ended; }); // the maker runs until its nodes are ended
        });
        if (ender == Ender::OtherAfterMakerEnded)
            maker.join();
        if (ender != Ender::Maker) {
            std::thread([&] {
                if (ender == Ender::OtherWhileMakerRuns) {
                    std::unique_lock guard(lock);
                    changed.wait(guard, [&] { return made; });
                }
                Free(nodes, kBytes);
                // The ender's lists and batches, and the maker's run if it
                // still runs.
                expectGivenBack((ender == Ender::OtherWhileMakerRuns ? 2 * kHeldByAThread : kHeldByAThread) +
                                kHeldByBatches);
            }).join();
        }
        {
            std::lock_guard guard(lock);
            ended = true;
            changed.notify_all();
        }
        if (maker.joinable())
            maker.join();
        EXPECT_EQ(SlabsInUse(), slabsInUse);
        expectGivenBack(0);
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Resident memory of the process, from /proc/self/statm.
size_t ResidentBytes()
{
    FILE* file = std::fopen("/proc/self/statm", "r");
    if (file == nullptr)
        return 0;
    unsigned long size = 0;
    unsigned long resident = 0;
    const int read = std::fscanf(file, "%lu %lu", &size, &resident);
    std::fclose(file);
    return read == 2 ? resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// What the pool gives back leaves the process (the sanitizers' own room
// blurs the figure in their builds).
TEST(NodePoolThreads, MemoryOfEndedNodesLeavesTheProcess)
{
    constexpr size_t kBytes = 112;
    constexpr size_t kRoom = size_t{32} << 20;
    const size_t before = ResidentBytes();
    ASSERT_NE(before, 0u);
    size_t made = 0;
    size_t ended = 0;
    std::thread([&] {
        const std::vector<void*> nodes = Allocate(kRoom / kBytes, kBytes);
        made = ResidentBytes();
        Free(nodes, kBytes);
    }).join();
    ended = ResidentBytes();
    EXPECT_GE(made, before + kRoom / 2); // the empty slabs kept may serve some
    EXPECT_LE(ended, before + kMostEmptySlabsKept * Common::kNodeSlabBytes + kRoom / 8);
}
#endif

// Children forked while other threads make and end nodes find no lock of the
// pool held by a thread they do not have, and use the pool. That is all the
// pool promises: around the forks the other threads do nothing but make and
// end nodes, and the children use nothing but the pool, as a child forked
// while another thread is inside malloc may find the heap's own lock held
// (the sanitizers' heaps among others).
TEST(NodePoolThreads, ChildrenForkedWhileThreadsUseThePoolUseItToo)
{
    // Under the address sanitizer nodes are heap blocks: the pool has no lock
    // of its own there, and nothing of it to test here.
    if (kNodesAreHeapBlocks)
        GTEST_SKIP() << "nodes are heap blocks under the address sanitizer";
    constexpr size_t kBytes = 120;
    // More than a thread keeps, so that nodes go to and from the slabs all
    // the time.
    constexpr size_t kNodes = 1000;
    constexpr int kThreads = 3;
#if defined(__SANITIZE_THREAD__)
    constexpr int kChildren = 30; // forks are slow there; without the handlers most children hang
#else
    constexpr int kChildren = 100;
#endif
    constexpr unsigned kChildSeconds = 5;
    // The pool's first use on a thread sets up what the thread's end runs,
    // which takes a heap block: done before the forks, on this thread too,
    // whose copy the children are.
    Common::FreeNode(Common::AllocateNode(kBytes), kBytes);
    std::atomic<bool> stop{false};
    std::latch started(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            std::array<void*, kNodes> nodes;
            MakeNodes(nodes, kBytes);
            Free(nodes, kBytes);
            started.count_down();
            while (!stop.load(std::memory_order_relaxed)) {
                MakeNodes(nodes, kBytes);
                Free(nodes, kBytes);
            }
        });
    }
    started.wait();
    bool forked = true;
    int hung = 0;
    int failed = 0;
    for (int i = 0; i < kChildren; ++i) {
        const pid_t child = fork();
        if (child == -1) {
            forked = false;
            break;
        }
        if (child == 0) {
            alarm(kChildSeconds); // a child that hangs ends by the alarm, and counts as hung
            std::array<void*, 2 * kNodes> nodes;
            MakeNodes(nodes, kBytes);
            const bool intact = Intact(nodes, kBytes);
            Free(nodes, kBytes);
            _exit(intact ? 0 : 1);
        }
        int status = 0;
        if (waitpid(child, &status, 0) != child) {
            ++failed;
            break;
        }
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
            ++hung;
            break; // no need to wait for more
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ++failed;
    }
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_TRUE(forked);
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
}

} // namespace
