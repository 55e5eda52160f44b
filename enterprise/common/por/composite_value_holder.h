// Por::CompositeValueHolder: the in-memory composite value, owned properties
// in the order of their names (strcmp, bytes as unsigned), one per name.
//
// The properties live in a row sorted by name, the first two inside the
// composite: a composite of up to two properties is one allocation. A name
// behind the last one (the usual order) is compared with the last one only. A
// Set that would insert before the last property inserts it in place when
// only a few properties move for it, and otherwise parks it in a map by name
// (made then, and let go by the merge); the next enumeration (ForEach,
// Enumerate, an iterator step) or lookup by a reader (ForEachNamed) merges the
// map into the row in one pass, so that building costs n log n in any order
// of arrival. Set and Remove search both.
//
// Set inserts in name order or replaces (and deletes) the property of the same
// name; the caller's pointer is emptied only once the property is in place, so
// a failed Set leaves it with the caller and the composite unchanged. A null
// property raises Por::ModuleError 0xFA000B. Enumerate hands out an iterator
// over the live row: it must not outlive the holder, and a Set or Remove
// shifts what its later positions show.
//
// Threading: none for writers; readers of a composite nobody writes may run at
// once (see Por::DeferredMerge). An iterator is only as safe as the holder it
// reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>

#include "enterprise/common/por/deferred_merge.h"
#include "enterprise/common/por/unit.h"

namespace Por {

class CompositeValueHolder final : public Construction::CompositeValue
{
public:
    // Owned properties in a row: up to two inside the composite itself, more
    // in one block (a node of the node pool, for up to 16 of them). Its
    // operations allocate nothing but reserve.
    class PropertyRow
    {
    public:
        using Slot = Construction::Property*;

        PropertyRow() noexcept : m_inline{nullptr, nullptr} {}
        ~PropertyRow(); // deletes the properties, first to last
        PropertyRow(const PropertyRow&) = delete;
        PropertyRow& operator=(const PropertyRow&) = delete;

        size_t size() const noexcept { return m_size; }
        bool empty() const noexcept { return m_size == 0; }
        size_t capacity() const noexcept { return m_capacity; }
        Slot* begin() const noexcept { return Data(); }
        Slot* end() const noexcept { return Data() + m_size; }
        Slot& operator[](size_t index) const noexcept { return Data()[index]; }
        Slot& back() const noexcept { return Data()[m_size - 1]; }

        // Room for `count` properties in all; on a failure the row is as it was.
        void Reserve(size_t count);
        // Takes `property` over at `position`, in room reserved before.
        void Insert(Slot* position, std::unique_ptr<Construction::Property>& property) noexcept;
        // Takes `property` over in place of the one at `position`, deleted.
        void Replace(Slot* position, std::unique_ptr<Construction::Property>& property) noexcept;
        // Deletes the property at `position` and closes the gap.
        void Erase(Slot* position) noexcept;
        // Grows to `count` slots in room reserved before, the new ones empty.
        void Grow(size_t count) noexcept;

    private:
        static constexpr uint32_t kInline = 2;

        Slot* Data() const noexcept { return m_capacity <= kInline ? const_cast<Slot*>(m_inline) : m_heap; }

        union
        {
            Slot m_inline[kInline];
            Slot* m_heap;
        };
        uint32_t m_size = 0;
        uint32_t m_capacity = kInline;
    };

    // The properties: the sorted row and those waiting to be merged into it.
    class Properties
    {
    public:
        Properties() noexcept = default;
        ~Properties();

        // Every property in name order (merges the waiting ones first).
        PropertyRow& Sorted() const noexcept;
        // The property named `name`, or null.
        Construction::Property* Find(const char* name) const noexcept;
        // Takes `property` (not null) over, replacing the one of its name.
        void Set(std::unique_ptr<Construction::Property>& property);
        void Remove(const char* name) noexcept;

    private:
        struct NameLess
        {
            bool operator()(const char* left, const char* right) const noexcept { return std::strcmp(left, right) < 0; }
        };
        // Keyed by each property's own name text.
        using WaitingMap = std::map<const char*, std::unique_ptr<Construction::Property>, NameLess>;

        PropertyRow::Slot* LowerBound(const char* name) const noexcept;
        // Merges the waiting properties into the sorted ones.
        void MergeWaiting(WaitingMap& waiting) const noexcept;
        bool AnyWaiting() const noexcept { return m_waiting.Get() != nullptr && !m_waiting.Get()->empty(); }

        mutable PropertyRow m_sorted;
        // Made at the first out-of-order arrival that waits and let go by the
        // merge: most composites never need one.
        DeferredSide<WaitingMap> m_waiting;
    };

    // The state of one enumeration: a position in the holder's properties.
    template <typename T, typename V>
    struct IteratorState
    {
        uint64_t index;
        V* properties;
    };

    CompositeValueHolder() noexcept = default;

    void ForEach(ItemProcessor<const View::Property>& processor) const override;
    bool ForEachNamed(const Name& name, ItemProcessor<const View::Property>& processor) const override;
    PropertyIterator<const View::Property> Enumerate() const override;

    void ForEach(ItemProcessor<Modification::Property>& processor) override;
    bool ForEachNamed(const Name& name, ItemProcessor<Modification::Property>& processor) override;

    void ForEach(ItemProcessor<Construction::Property>& processor) override;
    bool ForEachNamed(const Name& name, ItemProcessor<Construction::Property>& processor) override;
    void Set(std::unique_ptr<Construction::Property>&& property) override;
    void Remove(const Name& name) override;
    PropertyIterator<Construction::Property> Enumerate() override;

private:
    template <typename T>
    void HandEach(ItemProcessor<T>& processor) const;
    template <typename T>
    bool HandNamed(const Name& name, ItemProcessor<T>& processor) const;

    Properties m_properties;
};

} // namespace Por
