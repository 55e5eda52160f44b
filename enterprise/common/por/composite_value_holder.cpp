/*
 * Keeps a composite's owned properties in name order, in a PropertyRow sorted by a byte-wise name
 * comparison, plus an optional map of out-of-order arrivals waiting to be merged. Properties::Set
 * appends a name that sorts after the last one, inserts a name near the end in place, and parks
 * the rest in the map after reserving row room for all of them. Sorted merges that map into the
 * row before anyone walks it, while Find and Remove look in both places. Every ForEach,
 * ForEachNamed and Enumerate overload funnels into two templates or an iterator whose callbacks
 * re-read Sorted at each step.
 */
#include "enterprise/common/por/composite_value_holder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "core/common/location.h"
#include "core/common/node_pool.h"
#include "enterprise/common/por/module_error.h"
#include "enterprise/common/por/por_errors.h"

namespace Por {

namespace {

constexpr Common::SourceFile kSource("enterprise/common/por/composite_value_holder", 0xffb2c315d03a8ee4);

template <typename T, typename V>
T& CurrentProperty(void* state)
{
    // The state is the IteratorState<T, V> made by MakeIterator with the same T and V, so the cast
    // matches; Sorted merges any waiting properties before indexing.
    auto* position = static_cast<CompositeValueHolder::IteratorState<T, V>*>(state);
    return *position->properties->Sorted()[position->index];
}

template <typename T, typename V>
void NextProperty(void* state)
{
    auto* position = static_cast<CompositeValueHolder::IteratorState<T, V>*>(state);
    // Stops at size, so stepping past the end leaves the position one beyond the last property
    // rather than running on.
    if (position->index < position->properties->Sorted().size())
        ++position->index;
}

template <typename T, typename V>
bool IsValidPosition(void* state)
{
    auto* position = static_cast<CompositeValueHolder::IteratorState<T, V>*>(state);
    // The size is re-read on every check, so a Remove during enumeration that shrinks the row ends
    // the walk sooner.
    return position->index < position->properties->Sorted().size();
}

template <typename T, typename V>
PropertyIterator<T> MakeIterator(V* properties)
{
    // Shared state lets copies of the iterator share one position; it holds a plain pointer to the
    // holder's properties, not ownership.
    auto state = std::make_shared<CompositeValueHolder::IteratorState<T, V>>();
    state->index = 0;
    state->properties = properties;
    return PropertyIterator<T>(std::move(state), &CurrentProperty<T, V>, &NextProperty<T, V>, &IsValidPosition<T, V>);
}

// An out-of-order property goes straight into the sorted ones when at most
// this many of them move for it; otherwise it waits for the next merge.
constexpr std::ptrdiff_t kInsertInPlaceShift = 64;

// strcmp of two names, inline: property names are short, and most
// comparisons end within their first characters.
inline int CompareText(const char* left, const char* right) noexcept
{
    while (*left != '\0' && *left == *right) {
        ++left;
        ++right;
    }
    // Bytes compare as unsigned char, the order std::strcmp gives NameLess, so the row and the
    // waiting map agree; "a" sorts before "ab" because the terminating zero is smallest.
    return static_cast<int>(static_cast<unsigned char>(*left)) - static_cast<int>(static_cast<unsigned char>(*right));
}

const char* NameOf(const Construction::Property& property) noexcept
{
    return property.GetName().GetText();
}

} // namespace

CompositeValueHolder::PropertyRow::~PropertyRow()
{
    // Slots that Grow filled with null are deleted as null, which does nothing.
    for (Slot property : *this)
        delete property;
    // Inline capacity is part of the object and has no block to free.
    if (m_capacity > kInline)
        Common::FreeNode(m_heap, m_capacity * sizeof(Slot));
}

void CompositeValueHolder::PropertyRow::Reserve(size_t count)
{
    if (count <= m_capacity)
        return;
    // Capacity is kept in 32 bits, so a larger request is refused before anything is allocated or
    // copied.
    if (count > UINT32_MAX)
        throw std::bad_alloc();
    // A row of up to 16 properties is a pool node.
    Slot* const room = static_cast<Slot*>(Common::AllocateNode(count * sizeof(Slot)));
    // The old block is freed only after the copy, so an allocation failure above leaves the row
    // untouched.
    std::copy(begin(), end(), room);
    if (m_capacity > kInline)
        Common::FreeNode(m_heap, m_capacity * sizeof(Slot));
    m_heap = room;
    m_capacity = static_cast<uint32_t>(count);
}

void CompositeValueHolder::PropertyRow::Insert(Slot* position,
                                               std::unique_ptr<Construction::Property>& property) noexcept
{
    // Shifts the tail one slot right; writing at end() needs capacity above size, which Set
    // reserves first.
    std::copy_backward(position, end(), end() + 1);
    *position = property.release();
    ++m_size;
}

void CompositeValueHolder::PropertyRow::Replace(Slot* position,
                                                std::unique_ptr<Construction::Property>& property) noexcept
{
    // The new property is in the slot before the old one is deleted, so the row never points at a
    // deleted property.
    delete std::exchange(*position, property.release());
}

void CompositeValueHolder::PropertyRow::Erase(Slot* position) noexcept
{
    delete *position;
    std::copy(position + 1, end(), position);
    --m_size;
}

void CompositeValueHolder::PropertyRow::Grow(size_t count) noexcept
{
    std::fill(end(), begin() + count, nullptr);
    m_size = static_cast<uint32_t>(count);
}

CompositeValueHolder::Properties::~Properties()
{
    // Merging first moves the waiting properties into the row, whose destructor then deletes them
    // all.
    Sorted(); // the properties die in name order
}

CompositeValueHolder::PropertyRow::Slot* CompositeValueHolder::Properties::LowerBound(const char* name) const noexcept
{
    return std::lower_bound(m_sorted.begin(), m_sorted.end(), name, [](PropertyRow::Slot property, const char* text) {
        return CompareText(NameOf(*property), text) < 0;
    });
}

CompositeValueHolder::PropertyRow& CompositeValueHolder::Properties::Sorted() const noexcept
{
    m_waiting.Settle([this](WaitingMap& waiting) { MergeWaiting(waiting); });
    return m_sorted;
}

void CompositeValueHolder::Properties::MergeWaiting(WaitingMap& waitingMap) const noexcept
{
    // Set reserved the room: this growth allocates nothing. The merge runs from
    // the back, so each property moves once.
    size_t sorted = m_sorted.size();
    // Example: row [a, d] with b and c waiting gives free 4; d sorts after c and moves to slot 3,
    // c goes to slot 2, b to slot 1; the map is then exhausted and a already sits in slot 0, so
    // the loop ends without touching it.
    size_t free = sorted + waitingMap.size();
    m_sorted.Grow(free);
    for (auto waiting = waitingMap.rbegin(); waiting != waitingMap.rend();) {
        if (sorted > 0 && CompareText(NameOf(*m_sorted[sorted - 1]), waiting->first) > 0)
            m_sorted[--free] = m_sorted[--sorted];
        else
            m_sorted[--free] = (waiting++)->second.release();
    }
    waitingMap.clear();
}

Construction::Property* CompositeValueHolder::Properties::Find(const char* name) const noexcept
{
    // Names mostly come in order: one beyond the last sorted one is not
    // among the sorted ones.
    if (!m_sorted.empty()) {
        // Example: with the row ending at "m", the name "z" gives a negative result and skips the
        // binary search; only a name before "m" searches the row.
        const int last = CompareText(NameOf(*m_sorted.back()), name);
        if (last == 0)
            return m_sorted.back();
        if (last > 0) {
            const auto position = LowerBound(name);
            // Position is never end() here: the last name sorts after name, so LowerBound stops at
            // or before the last slot.
            if (CompareText(NameOf(**position), name) == 0)
                return *position;
        }
    }
    // Reached both when the row misses and when name sorts after the row, since a waiting property
    // can have any name.
    if (!AnyWaiting())
        return nullptr;
    const auto waiting = m_waiting.Get()->find(name);
    return waiting == m_waiting.Get()->end() ? nullptr : waiting->second.get();
}

void CompositeValueHolder::Properties::Set(std::unique_ptr<Construction::Property>& property)
{
    const char* name = NameOf(*property);
    // In order: behind the last property, compared with it alone.
    if (!AnyWaiting()) {
        // With nothing waiting, an empty row counts as "behind the last", so its first property is
        // appended.
        const int last = m_sorted.empty() ? -1 : CompareText(NameOf(*m_sorted.back()), name);
        if (last < 0) {
            if (m_sorted.size() == m_sorted.capacity())
                m_sorted.Reserve(2 * m_sorted.capacity());
            m_sorted.Insert(m_sorted.end(), property);
            return;
        }
        if (last == 0) {
            m_sorted.Replace(&m_sorted.back(), property); // deletes the property it replaces
            return;
        }
    }
    // Reached with a map present or a name sorting before the last, so the full binary search is
    // needed.
    auto position = LowerBound(name);
    if (position != m_sorted.end() && CompareText(NameOf(**position), name) == 0) {
        m_sorted.Replace(position, property); // deletes the property it replaces
        return;
    }
    if (AnyWaiting()) {
        WaitingMap& waitingMap = *m_waiting.Get();
        if (const auto waiting = waitingMap.find(name); waiting != waitingMap.end()) {
            // The old key points into the property about to be deleted, so the node takes the new
            // property's name text before reinsertion.
            auto node = waitingMap.extract(waiting); // rekeyed to the new property's own name
            node.key() = name;
            node.mapped() = std::move(property); // deletes the property it replaces
            waitingMap.insert(std::move(node));
            return;
        }
    }
    // Room for the merge of every waiting property, grown geometrically, so
    // that merging cannot fail.
    const auto index = position - m_sorted.begin();
    // Counts every waiting property plus this one, so the later merge's Grow stays within capacity
    // and MergeWaiting needs no allocation.
    const size_t needed = m_sorted.size() + (m_waiting.Get() ? m_waiting.Get()->size() : 0) + 1;
    if (m_sorted.capacity() < needed)
        m_sorted.Reserve(std::max(needed, 2 * m_sorted.capacity()));
    // Out of order, near the end: inserted in place, shifting a few.
    if (static_cast<std::ptrdiff_t>(m_sorted.size()) - index <= kInsertInPlaceShift) {
        m_sorted.Insert(m_sorted.begin() + index, property);
        return;
    }
    // The key is the new property's own name text, which lives as long as the entry does.
    m_waiting.Make().try_emplace(name, std::move(property));
}

void CompositeValueHolder::Properties::Remove(const char* name) noexcept
{
    if (AnyWaiting()) {
        WaitingMap& waitingMap = *m_waiting.Get();
        // Set never adds a name to both places, so a hit in the map ends the search.
        if (const auto waiting = waitingMap.find(name); waiting != waitingMap.end()) {
            waitingMap.erase(waiting);
            return;
        }
    }
    const auto position = LowerBound(name);
    if (position != m_sorted.end() && CompareText(NameOf(**position), name) == 0)
        m_sorted.Erase(position);
}

template <typename T>
void CompositeValueHolder::HandEach(ItemProcessor<T>& processor) const
{
    for (const auto& property : m_properties.Sorted()) {
        // A true answer from the processor ends the walk early.
        if (processor.Process(*property))
            return;
    }
}

template <typename T>
bool CompositeValueHolder::HandNamed(const Name& name, ItemProcessor<T>& processor) const
{
    (void)m_properties.Sorted(); // readers may run at once: none searches what another merges
    // Find's last-name shortcut and binary search then work on the merged row.
    Construction::Property* property = m_properties.Find(name.GetText());
    if (!property)
        return false;
    (void)processor.Process(*property); // one property: its answer changes nothing
    return true;
}

void CompositeValueHolder::ForEach(ItemProcessor<const View::Property>& processor) const
{
    // The const, Modification and Construction overloads share these two templates; only the
    // processor's property type differs.
    HandEach(processor);
}

bool CompositeValueHolder::ForEachNamed(const Name& name, ItemProcessor<const View::Property>& processor) const
{
    return HandNamed(name, processor);
}

PropertyIterator<const View::Property> CompositeValueHolder::Enumerate() const
{
    return MakeIterator<const View::Property>(&m_properties);
}

void CompositeValueHolder::ForEach(ItemProcessor<Modification::Property>& processor)
{
    HandEach(processor);
}

bool CompositeValueHolder::ForEachNamed(const Name& name, ItemProcessor<Modification::Property>& processor)
{
    return HandNamed(name, processor);
}

void CompositeValueHolder::ForEach(ItemProcessor<Construction::Property>& processor)
{
    HandEach(processor);
}

bool CompositeValueHolder::ForEachNamed(const Name& name, ItemProcessor<Construction::Property>& processor)
{
    return HandNamed(name, processor);
}

void CompositeValueHolder::Set(std::unique_ptr<Construction::Property>&& property)
{
    if (!property)
        ThrowModuleError(PorErrors::kNullUnit, PorErrors::kNullUnitText, kSource.At("Set", 104));
    m_properties.Set(property);
}

void CompositeValueHolder::Remove(const Name& name)
{
    // A name that is absent leaves the composite unchanged.
    m_properties.Remove(name.GetText());
}

PropertyIterator<Construction::Property> CompositeValueHolder::Enumerate()
{
    return MakeIterator<Construction::Property>(&m_properties);
}

} // namespace Por
