// Por::DeferredMerge: the flag of a sorted container that takes out-of-order
// arrivals into a side structure and merges them into its sorted vector on the
// next read, so that building costs n log n in any arrival order.
//
// Por::DeferredSide<Side>: the same for a container whose side structure is
// made at the first arrival that waits and let go by the merge, so that the
// structure's pointer is the flag and both take one word.
//
// Threading: writers (who raise the flag and merge directly) are exclusive, as
// for any unit. Readers of a unit that nobody writes may run at once; the first
// of them merges through Settle, under one process-wide lock, and the others
// see the merged vector once Settle returns.
#pragma once

#include <atomic>

#include "core/common/mutex.h"

namespace Por {

template <typename Side>
class DeferredSide;

class DeferredMerge
{
public:
    // Arrivals wait in the side structure.
    void Raise() noexcept { m_pending.store(true, std::memory_order_relaxed); }

    // Runs `merge` if arrivals wait, once, whoever calls. A merge that throws
    // must leave its container as it was; the arrivals then go on waiting.
    template <typename Merge>
    void Settle(Merge&& merge) const
    {
        if (!m_pending.load(std::memory_order_acquire))
            return;
        Common::LockGuard guard(MergeLock());
        if (m_pending.load(std::memory_order_relaxed)) {
            merge();
            m_pending.store(false, std::memory_order_release);
        }
    }

private:
    template <typename Side>
    friend class DeferredSide;

    static Common::Mutex& MergeLock() noexcept;

    mutable std::atomic<bool> m_pending{false};
};

template <typename Side>
class DeferredSide
{
public:
    DeferredSide() noexcept = default;
    ~DeferredSide() { delete Get(); }
    DeferredSide(const DeferredSide&) = delete;
    DeferredSide& operator=(const DeferredSide&) = delete;

    // The side structure, null while none was made (writers).
    Side* Get() const noexcept { return m_side.load(std::memory_order_relaxed); }
    // The side structure, made if there is none (writers): arrivals wait.
    Side& Make()
    {
        if (!Get())
            m_side.store(new Side, std::memory_order_relaxed);
        return *Get();
    }

    // Runs `merge` over the side structure if there is one, once, whoever
    // calls, and lets it go. `merge` must not throw.
    template <typename Merge>
    void Settle(Merge&& merge) const noexcept
    {
        if (!m_side.load(std::memory_order_acquire))
            return;
        Common::LockGuard guard(DeferredMerge::MergeLock());
        if (Side* side = Get()) {
            merge(*side);
            m_side.store(nullptr, std::memory_order_release);
            delete side;
        }
    }

private:
    mutable std::atomic<Side*> m_side{nullptr};
};

} // namespace Por
