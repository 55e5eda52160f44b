/*
 * Encodes a unit as the binary form and decodes it back. On the writing side, Walk drives a
 * BinaryDataProvider through WalkHierarchy, and the provider turns each walk event into one item
 * for a BinaryDataConsumer. BlobWriter appends those bytes to a vector and FormMeasure only counts
 * them; both refuse through FormSize once a form would reach 2^32 bytes. On the reading side,
 * FollowForm is one loop over a form type: MemoryForm for a buffer held whole, or StreamForm for a
 * ByteSource read front to back through a window. The loop checks every offset against the form's
 * size and the nesting against BuildingDepth, then raises the matching walker event. BuildUnit
 * feeds those events to a UnitBuildingWalker and UnitAccumulator, and StreamForm requires that
 * read positions only move forward.
 */
#include "enterprise/common/por/blob_walking_route.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/common/error_blob.h"
#include "core/common/location.h"
#include "core/common/node_pool.h"
#include "core/common/text_conversion.h"
#include "enterprise/common/por/array_value_holder.h"
#include "enterprise/common/por/building_depth.h"
#include "enterprise/common/por/composite_value_holder.h"
#include "enterprise/common/por/module_error.h"
#include "enterprise/common/por/por_errors.h"
#include "enterprise/common/por/unit_accumulator.h"
#include "enterprise/common/por/unit_building_walker.h"
#include "enterprise/serialize/serialization_errors.h"

namespace Por::Util {

// Numbers are copied to and from items with memcpy, which gives little-endian bytes only on a
// little-endian host; on any other host the build stops here.
static_assert(std::endian::native == std::endian::little, "the form's numbers are stored as in memory");

namespace {

constexpr Common::SourceFile kSource("enterprise/common/por/blob_walking_route", 0x351351f36518c665 - 251);

constexpr unsigned char kUnitBegin = 'U';
constexpr unsigned char kUnitEnd = 'E';
constexpr unsigned char kArray = 'A';
constexpr unsigned char kComposite = 'C';
constexpr unsigned char kProperty = 'P';
constexpr unsigned char kTrait = 'T';
constexpr unsigned char kStringTag = 13;
// A u32 count cannot express 2^32, so whole forms and every counted payload must stay strictly
// below this.
constexpr uint64_t kFormLimit = uint64_t(1) << 32;

// Throws the value-too-large error at the refusing function's location and never returns, so
// callers need no code after it.
[[noreturn]] void TooLarge(const char* function, uint32_t line)
{
    ThrowError(MakePorError(SerializationErrors::kValueTooLarge, SerializationErrors::kValueTooLargeText,
                            kSource.At(function, line)));
}

// Counts the bytes of one form; refuses to let it reach 2^32 bytes.
class FormSize
{
public:
    void Add(uint32_t length)
    {
        // The check comes before the add, so m_written never reaches 2^32; the sum cannot overflow
        // because both terms are below 2^32. Example: with 0xFFFFFFF0 written, adding 0x10 reaches
        // 2^32 and throws.
        if (m_written + length >= kFormLimit)
            TooLarge("Write", __LINE__);
        m_written += length;
    }
    uint64_t Written() const noexcept { return m_written; }

private:
    uint64_t m_written = 0;
};

// Appends to a vector.
class BlobWriter final : public BinaryDataConsumer
{
public:
    explicit BlobWriter(std::vector<unsigned char>& out) noexcept : m_out(out) {}

    // Counting precedes inserting, so a refused piece adds nothing to the vector.
    void Write(const void* bytes, uint32_t length) override
    {
        m_size.Add(length);
        const auto* first = static_cast<const unsigned char*>(bytes);
        m_out.insert(m_out.end(), first, first + length);
    }

private:
    std::vector<unsigned char>& m_out;
    FormSize m_size;
};

// Counts only.
class FormMeasure final : public BinaryDataConsumer
{
public:
    // Applies the same refusals as BlobWriter but stores nothing, so MeasureBinaryUnit yields
    // exactly what the writer would append.
    void Write(const void*, uint32_t length) override { m_size.Add(length); }
    uint64_t Size() const noexcept { return m_size.Written(); }

private:
    FormSize m_size;
};

// Each event that WalkHierarchy raises under the given guide becomes one or more Write calls on
// the consumer.
void Walk(const View::Unit& unit, BinaryDataConsumer& consumer)
{
    BinaryDataProvider provider(consumer);
    WalkValueFirstGuide guide;
    WalkHierarchy(unit, guide, provider);
}

// Empty values handed to the walker with the Array and Composite events of
// the reader, which has no value to give; walkers that build read nothing
// from them.
const ArrayValueHolder kNoElements;
const CompositeValueHolder kNoProperties;

} // namespace

void BinaryDataProvider::WriteByte(unsigned char byte)
{
    m_consumer.Write(&byte, 1);
}

// The tag and the value's raw bytes go out in one Write, so a consumer sees each item whole; the
// payload length is sizeof(T), e.g. a Word item is 3 bytes: 04 3412 for 0x1234.
template <typename T>
void BinaryDataProvider::Item(unsigned char tag, T value)
{
    unsigned char item[1 + sizeof(T)];
    item[0] = tag;
    std::memcpy(item + 1, &value, sizeof(T));
    m_consumer.Write(item, sizeof item);
}

// The size check comes before any byte is written. An empty payload writes only the tag and a zero
// count, and its pointer may then be null, e.g. an empty Blob is 0b 00000000.
void BinaryDataProvider::Counted(unsigned char tag, const void* bytes, uint64_t length)
{
    if (length >= kFormLimit)
        TooLarge("Counted", __LINE__);
    Item(tag, static_cast<uint32_t>(length));
    if (length != 0)
        m_consumer.Write(bytes, static_cast<uint32_t>(length));
}

// Names are held as UTF-8 and travel as UTF-16. 2^31 code units would need 2^32 bytes, hence the
// half limit. Example: name "a" becomes 50 0d 02000000 6100.
void BinaryDataProvider::NameItem(unsigned char letter, const Name& name)
{
    std::u16string text;
    (void)Common::ConvertUtf8ToUtf16(text, name.GetText(), Common::kWholeText); // bad bytes become U+FFFD
    if (text.size() >= kFormLimit / 2)
        TooLarge("NameItem", __LINE__);
    // The letter is written only after the size check, so a refused name leaves no stray letter.
    WriteByte(letter);
    Counted(kStringTag, text.data(), text.size() * 2);
}

void BinaryDataProvider::BeginUnit()
{
    WriteByte(kUnitBegin);
}

void BinaryDataProvider::EndUnit()
{
    WriteByte(kUnitEnd);
}

void BinaryDataProvider::Property(const Name& name)
{
    NameItem(kProperty, name);
}

void BinaryDataProvider::Trait(const Name& name)
{
    NameItem(kTrait, name);
}

void BinaryDataProvider::Nil()
{
    // Nil has no payload; the kind index alone is the item.
    WriteByte(static_cast<unsigned char>(ValueKind::Nil));
}

void BinaryDataProvider::Boolean(bool value)
{
    // Written as 0 or 1 only; the reader takes any non-zero byte as true.
    Item(static_cast<unsigned char>(ValueKind::Boolean), static_cast<unsigned char>(value ? 1 : 0));
}

// One method per number kind: the tag is the kind's index and the payload its native little-endian
// bytes, e.g. SWord -2 gives 05 feff.
#define POR_PROVIDER_NUMBER(Kind, Type)                           \
    void BinaryDataProvider::Kind(Type value)                     \
    {                                                             \
        Item(static_cast<unsigned char>(ValueKind::Kind), value); \
    }
POR_PROVIDER_NUMBER(Byte, unsigned char)
POR_PROVIDER_NUMBER(SByte, signed char)
POR_PROVIDER_NUMBER(Word, unsigned short)
POR_PROVIDER_NUMBER(SWord, short)
POR_PROVIDER_NUMBER(DWord, unsigned int)
POR_PROVIDER_NUMBER(SDWord, int)
POR_PROVIDER_NUMBER(QWord, unsigned long long)
POR_PROVIDER_NUMBER(SQWord, long long)
POR_PROVIDER_NUMBER(Double, double)
#undef POR_PROVIDER_NUMBER

void BinaryDataProvider::Blob(const BlobType& value)
{
    Counted(static_cast<unsigned char>(ValueKind::Blob), value.data(), value.size());
}

void BinaryDataProvider::Guid(const GuidType& value)
{
    // The GuidType's bytes are copied as they lie in memory, 16 bytes with its first field
    // little-endian.
    Item(static_cast<unsigned char>(ValueKind::Guid), value);
}

void BinaryDataProvider::String(const std::u16string& value)
{
    // The count is in bytes, twice the code units: "ab" gives 0d 04000000 6100 6200.
    if (value.size() >= kFormLimit / 2)
        TooLarge("String", __LINE__);
    Counted(kStringTag, value.data(), value.size() * 2);
}

void BinaryDataProvider::Error(const Common::Error& value)
{
    uint32_t size = 0;
    // SerializeError sets size; the unique_ptr frees the blob after writing, and also when Counted
    // throws.
    const std::unique_ptr<unsigned char[]> blob(Common::SerializeError(value, size));
    Counted(static_cast<unsigned char>(ValueKind::Error), blob.get(), size);
}

void BinaryDataProvider::Array(const View::ArrayValue&)
{
    // Only the marker is written; the elements follow as later walk events, each as a complete
    // unit. Composite below works the same way with its properties.
    WriteByte(kArray);
}

void BinaryDataProvider::Composite(const View::CompositeValue&)
{
    WriteByte(kComposite);
}

void WriteBinaryUnit(const View::Unit& unit, std::vector<unsigned char>& out)
{
    // Earlier content is kept; on failure the vector is cut back to this length.
    const size_t before = out.size();
    // Measured first, so that the vector takes its room once (growing by
    // doubling would hold up to twice the form, and the old room besides).
    const uint64_t size = MeasureBinaryUnit(unit);
    // A form that cannot fit beside the existing content is refused before any walk writes, with
    // the exception reserve itself would throw.
    if (size > out.max_size() - before)
        throw std::length_error("vector::reserve");
    // The measured size is exactly what the writer appends, so the vector grows no further during
    // the walk.
    out.reserve(before + static_cast<size_t>(size));
    try {
        BlobWriter writer(out);
        Walk(unit, writer);
    } catch (...) {
        out.resize(before); // nothing half-written
        throw;
    }
}

// Walks the whole unit a first time without storing anything; refusals throw from here just as
// they would from writing.
uint64_t MeasureBinaryUnit(const View::Unit& unit)
{
    FormMeasure measure;
    Walk(unit, measure);
    return measure.Size();
}

void WriteBinaryUnit(const View::Unit& unit, BinaryDataConsumer& consumer)
{
    // No FormSize sits on this path, so only the per-payload and per-name limits of the provider
    // apply.
    Walk(unit, consumer);
}

namespace {

// The form held whole in memory.
class MemoryForm
{
public:
    // Borrows the bytes; the caller keeps them alive and unchanged for the whole read.
    MemoryForm(const unsigned char* data, uint64_t size) noexcept : m_data(data), m_size(size) {}

    uint64_t Size() const noexcept { return m_size; }
    // [at, at + count), inside the form.
    const unsigned char* Take(uint64_t at, uint64_t) noexcept { return m_data + at; }
    void CopyOut(uint64_t at, uint64_t count, void* out) noexcept
    {
        if (count > 0) // an empty value may have no room at all
            std::memcpy(out, m_data + at, count);
    }
    // Used only to show the form's leading bytes in the corruption error.
    void First(unsigned char* out, size_t count) const noexcept
    {
        if (count > 0)
            std::memcpy(out, m_data, count);
    }

private:
    const unsigned char* m_data;
    uint64_t m_size;
};

// The form as a source hands it over, front to back. A window holds the
// bytes of the item being read; payloads go from the source straight into the
// value they become.
class StreamForm
{
public:
    // The size is asked once; every bounds check of FollowForm trusts it, so the source must
    // report the full form length.
    explicit StreamForm(::Serialization::ByteSource& source) : m_source(source), m_size(source.Size()) {}

    uint64_t Size() const noexcept { return m_size; }

    // The returned pointer stays valid only until the next Take or CopyOut, since the window may
    // shift or grow. A range already ending inside the window costs no read. Example: with the
    // window at [100,200), Take(190,20) moves the 10 held bytes to the front and reads the rest of
    // a new window starting at 190.
    const unsigned char* Take(uint64_t at, uint64_t count)
    {
        if (at + count > m_windowEnd) {
            // What the window holds from `at` on moves to its front; the rest is read.
            const uint64_t kept = at < m_windowEnd ? m_windowEnd - at : 0;
            if (kept > 0)
                std::memmove(m_window.data(), m_window.data() + (at - m_windowStart), kept);
            else
                Skip(at);
            m_windowStart = at;
            m_windowEnd = at + kept;
            // The window is at least the requested count, and otherwise a full 64 KiB or what is
            // left of the form; a longer payload grows it to that payload.
            const uint64_t wanted = std::max<uint64_t>(count, std::min<uint64_t>(kWindow, m_size - at));
            if (m_window.size() < wanted)
                m_window.resize(wanted);
            m_source.Read(m_window.data() + kept, wanted - kept);
            m_windowEnd = at + wanted;
        }
        return m_window.data() + (at - m_windowStart);
    }

    void CopyOut(uint64_t at, uint64_t count, void* out)
    {
        if (count == 0) // an empty value may have no room at all
            return;
        auto* bytes = static_cast<unsigned char*>(out);
        if (at + count <= m_windowEnd) {
            std::memcpy(bytes, m_window.data() + (at - m_windowStart), count);
            return;
        }
        // The window's part, then the rest from the source: the window is then empty.
        if (at < m_windowEnd) {
            const uint64_t held = m_windowEnd - at;
            std::memcpy(bytes, m_window.data() + (at - m_windowStart), held);
            bytes += held;
            at += held;
            count -= held;
        } else {
            Skip(at);
        }
        m_source.Read(bytes, count);
        // The window is now empty at the new position, so the next Take reads fresh bytes.
        m_windowStart = m_windowEnd = at + count;
        // A window grown past 64 KiB by a large Take gives back its room here.
        if (m_window.size() > kWindow) {
            m_window.resize(kWindow);
            m_window.shrink_to_fit();
        }
    }

    // Asks the source for the form's leading bytes, which are used only in the corruption error.
    void First(unsigned char* out, size_t count) const { m_source.ReadFirst(out, count); }

private:
    static constexpr uint64_t kWindow = 64 * 1024;

    // Reads past the bytes before `at` that no item looked at.
    void Skip(uint64_t at)
    {
        unsigned char unused[64];
        for (uint64_t gap = at - m_windowEnd; gap > 0;) {
            const size_t step = static_cast<size_t>(std::min<uint64_t>(gap, sizeof unused));
            m_source.Read(unused, step);
            gap -= step;
        }
        m_windowStart = m_windowEnd = at;
    }

    ::Serialization::ByteSource& m_source;
    uint64_t m_size;
    std::vector<unsigned char> m_window;
    uint64_t m_windowStart = 0;
    uint64_t m_windowEnd = 0;
};

template <typename Form>
[[noreturn]] void Corrupted(const Form& form, uint64_t position)
{
    const uint64_t size = form.Size();
    // At most kMaxCorruptedFormBytes (256) bytes are shown; a 1001-byte form shows 256 bytes, then
    // "...".
    const size_t shown = static_cast<size_t>(size < kMaxCorruptedFormBytes ? size : kMaxCorruptedFormBytes);
    unsigned char first[kMaxCorruptedFormBytes];
    form.First(first, shown);
    std::u16string text;
    // Room for two hex digits per shown byte plus the three dots.
    text.reserve(shown * 2 + 3);
    static const char16_t kDigits[] = u"0123456789abcdef";
    for (size_t i = 0; i < shown; ++i) {
        text += kDigits[first[i] >> 4];
        text += kDigits[first[i] & 0xF];
    }
    if (shown < size)
        text += u"...";
    // Every refusal reports the same function name and line, whichever check failed; the position
    // is the start of the item at fault.
    ThrowError(MakePorError(PorErrors::kCorruptedUnit, PorErrors::kCorruptedUnitText, kSource.At("Follow", 251),
                            {text, Common::FromUtf8(std::to_string(position).c_str())}));
}

template <typename Form>
void FollowForm(Form& form, UnitWalker& walker)
{
    // Each pass reads the item byte at position, raises its event and moves position past the item
    // by at least one byte, so the loop always ends. A throw stops the walk, and the events
    // already raised stand.
    const uint64_t size = form.Size();
    // Refused at position 0 before anything is read; below 2^32 bytes, every offset sum below fits
    // in uint64 without overflow.
    if (size >= kFormLimit)
        Corrupted(form, 0);
    // Values count through Value(), 'P' and 'T' through OpenNamed() and 'E' through Close(). With
    // 1000 pairs of 55 41, a value at byte 2001 is refused at position 2001.
    BuildingDepth depth(kMaxUnitDepth);
    uint64_t position = 0;
    // Checks that the `count` bytes at `offset` from the item start lie in the form.
    auto check = [&](uint64_t itemStart, uint64_t offset, uint64_t count) {
        if (offset + count > size - itemStart)
            Corrupted(form, itemStart);
        return itemStart + offset;
    };
    // The `count` bytes at `offset` from the item start, or a corrupted form.
    auto take = [&](uint64_t itemStart, uint64_t offset, uint64_t count) -> const unsigned char* {
        return form.Take(check(itemStart, offset, count), count);
    };
    // Reads the u32 count through memcpy, since the window or buffer gives no alignment.
    auto readCount = [&](uint64_t itemStart, uint64_t offset) {
        uint32_t count;
        std::memcpy(&count, take(itemStart, offset, 4), 4);
        return count;
    };
    // The payload sits right after the tag, and position moves past it only once it has been
    // checked and read.
    auto readNumber = [&]<typename T>(uint64_t itemStart) {
        T value;
        std::memcpy(&value, take(itemStart, 1, sizeof(T)), sizeof(T));
        position = itemStart + 1 + sizeof(T);
        return value;
    };
    // A counted UTF-16 text of `length` bytes at `offset` from the item start
    // (an odd last byte is not part of it).
    auto readText = [&](uint64_t itemStart, uint64_t offset, uint32_t length) {
        const uint64_t at = check(itemStart, offset, length);
        std::u16string text(length / 2, u'\0');
        form.CopyOut(at, text.size() * 2, text.data());
        return text;
    };
    while (position < size) {
        const uint64_t item = position;
        // One byte always exists here, because position < size.
        const unsigned char byte = *form.Take(item, 1);
        // Value tags are 0 to Error (14), plus 'A' and 'C'; 'U', 'E', 'P' and 'T' are all above
        // 14, so they never count as values.
        const bool isValue = byte <= static_cast<unsigned char>(ValueKind::Error) || byte == kArray ||
            byte == kComposite;
        if (isValue && !depth.Value())
            Corrupted(form, item);
        switch (byte) {
        case kUnitBegin:
            walker.BeginUnit();
            position = item + 1;
            break;
        case kUnitEnd:
            depth.Close();
            walker.EndUnit();
            position = item + 1;
            break;
        case kArray:
            walker.Array(kNoElements);
            position = item + 1;
            break;
        case kComposite:
            walker.Composite(kNoProperties);
            position = item + 1;
            break;
        case kProperty:
        // Layout: the letter at 0, an unchecked tag at 1, the count at 2 to 5 and the text from 6.
        // Building the Name from c_str stops at the first NUL, so units after it are dropped.
        case kTrait: {
            // The letter, the String tag (not examined), the byte count, the UTF-16 text.
            const uint32_t length = readCount(item, 2);
            const std::u16string units = readText(item, 6, length);
            const Name name(std::u16string_view(units.c_str()));
            position = item + 6 + length;
            // The depth is checked after the name is read, but the error still names the item's
            // start.
            if (!depth.OpenNamed())
                Corrupted(form, item);
            if (byte == kProperty)
                walker.Property(name);
            else
                walker.Trait(name);
            break;
        }
        case 0:
            walker.Nil();
            position = item + 1;
            break;
        case 1:
            walker.Boolean(readNumber.template operator()<unsigned char>(item) != 0);
            break;
        case 2:
            walker.Byte(readNumber.template operator()<unsigned char>(item));
            break;
        case 3:
            walker.SByte(readNumber.template operator()<signed char>(item));
            break;
        case 4:
            walker.Word(readNumber.template operator()<unsigned short>(item));
            break;
        case 5:
            walker.SWord(readNumber.template operator()<short>(item));
            break;
        case 6:
            walker.DWord(readNumber.template operator()<unsigned int>(item));
            break;
        case 7:
            walker.SDWord(readNumber.template operator()<int>(item));
            break;
        case 8:
            walker.QWord(readNumber.template operator()<unsigned long long>(item));
            break;
        case 9:
            walker.SQWord(readNumber.template operator()<long long>(item));
            break;
        case 10:
            walker.Double(readNumber.template operator()<double>(item));
            break;
        case 11: {
            const uint32_t length = readCount(item, 1);
            // The count is checked against the form before the BlobType is allocated, so a bogus
            // count cannot allocate more than the form holds.
            const uint64_t at = check(item, 5, length);
            BlobType bytes(length);
            form.CopyOut(at, length, bytes.data());
            position = item + 5 + length;
            walker.Blob(bytes);
            break;
        }
        case 12:
            walker.Guid(readNumber.template operator()<GuidType>(item));
            break;
        case 13: {
            const uint32_t length = readCount(item, 1);
            std::u16string text = readText(item, 5, length);
            position = item + 5 + length;
            // A walker that builds units takes the text over; the walker
            // interface is of a fixed binary order, so it is asked by type.
            if (auto* building = dynamic_cast<UnitBuildingWalker*>(&walker))
                building->TakeString(text);
            else
                walker.String(text);
            break;
        }
        case 14: {
            const uint32_t length = readCount(item, 1);
            // The payload pointer is used by DeserializeError before any further form access,
            // while it is still valid.
            const unsigned char* bytes = take(item, 5, length);
            position = item + 5 + length;
            walker.Error(Common::DeserializeError(bytes, length));
            break;
        }
        default:
            // Every byte without a case, e.g. 0x10 or 'X', is refused at its item.
            Corrupted(form, item);
        }
    }
}

// Forms from this size on build their trees in a node run.
constexpr uint64_t kRunFormBytes = Common::kNodeSlabBytes;

template <typename Form>
std::unique_ptr<Construction::Unit> BuildUnit(Form& form, const Construction::UnitFactory& factory)
{
    // No bytes means no unit, and no walk happens.
    if (form.Size() == 0)
        return nullptr;
    // The nodes of a large tree one after the other, in the order they are
    // made and later walked (as the text notation's reader makes them): a
    // small one takes no slab of its own.
    std::optional<Common::NodeRun> run;
    // The run is declared before the accumulator and walker, so it is destroyed after both of
    // them.
    if (form.Size() >= kRunFormBytes)
        run.emplace();
    UnitAccumulator accumulator(factory);
    UnitBuildingWalker walker(&accumulator);
    FollowForm(form, walker);
    // TakeUnit's result is returned as is, null when no root unit was completed.
    return accumulator.TakeUnit();
}

} // namespace

std::unique_ptr<Construction::Unit> ReadBinaryUnit(const std::vector<unsigned char>& bytes,
                                                   const Construction::UnitFactory& factory)
{
    // Borrows the vector's storage only for the length of this call.
    MemoryForm form(bytes.data(), bytes.size());
    return BuildUnit(form, factory);
}

std::unique_ptr<Construction::Unit> ReadBinaryUnit(::Serialization::ByteSource& source,
                                                   const Construction::UnitFactory& factory)
{
    // The source is consumed front to back; after a refusal, the rest of it stays unread.
    StreamForm form(source);
    return BuildUnit(form, factory);
}

void BlobWalkingRoute::Follow(UnitWalker& walker) const
{
    // Raises events only and builds nothing; m_data must stay valid for the call.
    MemoryForm form(m_data, m_size);
    FollowForm(form, walker);
}

} // namespace Por::Util
