/*
 * Parses an XML document from a byte buffer and walks it element by element as the caller
 * describes each value with a MetaInfo. A stack of frames, one for each entered element, holds a
 * cursor over that element's children, its version, its cached name and an optional name index.
 * StartReadMetaInfo pushes a frame and FinishReadMetaInfo pops it, and both move m_current, so
 * calls must come in matching pairs. Child takes the next child in order and, when its name
 * differs and order is not strict, falls back to a name index built on demand. The Read overloads
 * go through ReadValue, which enters the element, parses its first text run (base64 for bytes) and
 * leaves it again.
 */
#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/common/assertion.h"
#include "core/common/error.h"
#include "core/common/error_blob.h"
#include "core/common/location.h"
#include "core/common/message_catalogue.h"
#include "core/common/trace.h"
#include "core/file/buf_ifile.h"
#include "core/xml/xml_document.h"
#include "enterprise/serialize/base64_decode.h"
#include "enterprise/serialize/serialization_errors.h"
#include "enterprise/serialize/xml_packet_deserializer.h"
#include "enterprise/serialize/xml_value_parse.h"

namespace Serialization {

namespace {

// Source identity shared by every error and assertion raised here; At adds the function name and
// line to it.
constexpr Common::SourceFile kSource("enterprise/serialize/xml_serializer", 0x7e90832cff0290f3);

// Raised when the caller's MetaInfo does not match the document's structure.
[[noreturn]] void ThrowInconsistentMeta(const char* function, uint32_t line)
{
    Common::ThrowError(Common::Error(SerializationErrors::kInconsistentMeta,
                                     Common::GetMessageText(SerializationErrors::kInconsistentMetaText),
                                     kSource.At(function, line)));
}

[[noreturn]] void ThrowNoMeta(const char* function, uint32_t line)
{
    Common::ThrowError(Common::Error(SerializationErrors::kNoMeta,
                                     Common::GetMessageText(SerializationErrors::kNoMetaText),
                                     kSource.At(function, line)));
}

// Always reported under the function name "Read", whichever overload raised it.
[[noreturn]] void ThrowNoData(uint32_t line)
{
    Common::ThrowError(
        Common::Error(SerializationErrors::kNoData, SerializationErrors::kNoDataNarrowText, kSource.At("Read", line)));
}

// Only reports the assertion; each caller follows it with a throw or a return.
void Assert(const char* expression, uint32_t line)
{
    Common::ReportAssertion(expression, kSource.path, line);
}

// Whether an element's name is the one asked for. Names are short: up to 16
// bytes they are compared as two words that overlap where the name is
// shorter than both, which costs less than a loop over the bytes or a call.
template <size_t Width>
uint64_t Word(const char* bytes) noexcept
{
    // The memcpy reads unaligned bytes without breaking aliasing rules. The word's value depends
    // on byte order, which does not matter because it is only compared for equality.
    if constexpr (Width == 8) {
        uint64_t word;
        std::memcpy(&word, bytes, 8);
        return word;
    } else if constexpr (Width == 4) {
        uint32_t word;
        std::memcpy(&word, bytes, 4);
        return word;
    } else {
        uint16_t word;
        std::memcpy(&word, bytes, 2);
        return word;
    }
}

template <size_t Width>
bool SameEnds(const char* a, const char* b, size_t size) noexcept
{
    // Compares the first Width bytes and the last Width bytes. For a size between Width and
    // 2*Width these two spans cover every byte: with size 11 and Width 8 they are bytes 0–7 and
    // 3–10.
    return ((Word<Width>(a) ^ Word<Width>(b)) | (Word<Width>(a + size - Width) ^ Word<Width>(b + size - Width))) == 0;
}

[[gnu::always_inline]] inline bool SameName(std::string_view name, std::string_view wanted) noexcept
{
    const size_t size = name.size();
    if (size != wanted.size())
        return false;
    const char* a = name.data();
    const char* b = wanted.data();
    // A size from 8 to 16 takes two 8-byte words; anything longer falls back to memcmp.
    if (size >= 8)
        return size <= 16 ? SameEnds<8>(a, b, size) : std::memcmp(a, b, size) == 0;
    if (size >= 4)
        return SameEnds<4>(a, b, size);
    if (size >= 2)
        return SameEnds<2>(a, b, size);
    // Left here are the sizes 0 and 1.
    return size == 0 || *a == *b;
}

// The value text of an element: the character data before its first child.
const xml_text& ValueText(const xml_tag& element)
{
    // The empty text is static, so the returned reference stays valid after the call.
    static const xml_text kNoText;
    return element.Text.empty() ? kNoText : element.Text.front();
}

} // namespace

XMLPacketDeserializer::Document::~Document()
{
    // Frees the contents of the tree first, then the root node itself.
    free_xml_tag(root);
    delete root;
}

XMLPacketDeserializer::XMLPacketDeserializer(const void* bytes, uint64_t size, uint64_t initialVersion, Text text)
{
    buf_ifile<char> source(static_cast<const char*>(bytes), size);
    int32_t line = 0;
    int32_t column = 0;
    const bool result = load_xml_document(m_document.root, source, line, column,
                                          text == Text::Borrowed ? XmlText::Borrowed : XmlText::Copied);
    // If parsing fails or yields no root, no frame is pushed and m_current stays null. Later calls
    // then throw: Child throws NoMeta, ReadValue throws NoData and GetSubjectVersion throws
    // InconsistentMeta.
    if (!result) {
        Assert("result && \"Cannot read xml document from string.\"", 826);
        return;
    }
    if (m_document.root == nullptr) {
        Assert("RootTag", 832);
        return;
    }
    m_root = m_document.root;
    m_current = m_root;
    // The root's frame takes initialVersion exactly as given; the root's own version attribute is
    // never read.
    PushFrame(FrameOver(*m_root, initialVersion));
}

XMLPacketDeserializer::~XMLPacketDeserializer() = default;

[[gnu::always_inline]] inline XMLPacketDeserializer::Frame XMLPacketDeserializer::FrameOver(xml_tag& element,
                                                                                            uint64_t version)
{
    // The frame caches the element's name pointer and length, so FinishReadMetaInfo can compare
    // names directly. Its index starts out null.
    xml_tag* const* first = element.children.data();
    return Frame{
        first, first + element.children.size(), nullptr, version, &element, element.name.data(), element.name.size()};
}

uint64_t XMLPacketDeserializer::VersionOf(const xml_tag& element, uint64_t parent)
{
    uint64_t version = 0;
    if (const xml_attribute* attribute = element.attributes.find("version"))
        ParseUInt64(attribute->value, version);
    // A missing attribute or a version of 0 inherits the parent's version.
    return version != 0 ? version : parent;
}

void XMLPacketDeserializer::GrowFrames()
{
    const size_t count = static_cast<size_t>(m_top - m_frames.get());
    // While the stack holds fewer than 16 frames it grows to 32, and after that it doubles. The
    // first call, with 0 frames, gives 32; 32 full frames become 64.
    const size_t room = count < 16 ? 32 : count * 2;
    std::unique_ptr<Frame[]> frames(new Frame[room]);
    // Every Frame reference taken before a growth now points into the freed array.
    std::copy(m_frames.get(), m_top, frames.get());
    m_frames = std::move(frames);
    m_top = m_frames.get() + count;
    m_limit = m_frames.get() + room;
}

[[gnu::always_inline]] inline void XMLPacketDeserializer::PushFrame(const Frame& frame)
{
    if (m_top == m_limit)
        GrowFrames();
    *m_top = frame;
    ++m_top;
}

[[gnu::always_inline]] inline void XMLPacketDeserializer::PopFrame() noexcept
{
    --m_top;
    if (NameIndex* index = m_top->index) {
        index->clear();
        m_spareIndexes.push_back(index); // room for every index built: cannot throw
    }
}

[[gnu::always_inline]] inline xml_tag* XMLPacketDeserializer::Child(const MetaInfo& meta)
{
    if (m_current == nullptr) {
        Assert("!\"XMLPacketDeserializer: No meta.\"", 716);
        ThrowNoMeta("Child", 717);
    }
    Frame& frame = LastFrame();
    // No child is left: the document has fewer children than the caller expects.
    if (frame.next == frame.end)
        ThrowInconsistentMeta("Child", 724);
    xml_tag* candidate = *frame.next;
    // The cursor moves past the candidate even when its name differs. That child can then be
    // reached only through the index.
    ++frame.next;
    if (SameName(candidate->name, meta.name))
        return candidate;
    return SearchChild(frame, meta);
}

xml_tag* XMLPacketDeserializer::SearchChild(Frame& frame, const MetaInfo& meta)
{
    // Strict order forbids looking a child up out of order.
    if (meta.strictOrder)
        ThrowInconsistentMeta("Child", 742);
    if (frame.index == nullptr) {
        if (m_spareIndexes.empty()) {
            // The reserve comes before the push_back, so the spare list always has room for every
            // index, which is what the push_back in PopFrame relies on.
            m_spareIndexes.reserve(m_indexes.size() + 1);
            m_indexes.push_back(std::make_unique<NameIndex>());
            frame.index = m_indexes.back().get();
        } else {
            frame.index = m_spareIndexes.back();
            m_spareIndexes.pop_back();
        }
        // The index covers every child from the first, not only those after the cursor, so a child
        // already passed can be found again. For a duplicated name only the first child is ever
        // found.
        xml_tag* const* first = frame.element->children.data();
        frame.index->reserve(static_cast<size_t>(frame.end - first));
        for (xml_tag* const* child = first; child != frame.end; ++child)
            frame.index->emplace((*child)->name, *child); // keeps the first of a name
    }
    const auto found = frame.index->find(meta.name);
    if (found == frame.index->end())
        ThrowInconsistentMeta("Child", 742);
    return found->second;
}

void XMLPacketDeserializer::StartReadMetaInfo(const MetaInfo& meta)
{
    // An empty name enters nothing; FinishReadMetaInfo skips it in the same way, so calls stay
    // paired.
    if (meta.name.empty())
        return;
    xml_tag* const element = Child(meta);
    // The parent's version is copied into a local before PushFrame, because growing the stack
    // moves the frames.
    const uint64_t parentVersion = LastFrame().version;
    // Most elements have no attribute, so no version of their own.
    PushFrame(FrameOver(*element, element->attributes.empty() ? parentVersion : VersionOf(*element, parentVersion)));
    m_current = element;
}

void XMLPacketDeserializer::FinishReadMetaInfo(const MetaInfo& meta)
{
    if (meta.name.empty())
        return;
    if (m_current == nullptr) {
        Assert("!\"XMLPacketDeserializer: No tags.\"", 777);
        ThrowNoMeta("FinishReadMetaInfo", 778);
    }
    // The current element's frame is the last one.
    const Frame& frame = LastFrame();
    // Also fails when the MetaInfo carries primary or secondary traits, even if the name matches.
    if (!SameName(std::string_view(frame.name, frame.nameSize), meta.name) || meta.primaryTraits ||
        meta.secondaryTraits) {
        Assert("!\"XMLPacketDeserializer: Inconsistent meta.\"", 782);
        ThrowInconsistentMeta("FinishReadMetaInfo", 783);
    }
    // Only the root's frame is left. It stays on the stack so GetSubjectVersion can still answer,
    // but nothing can be entered any more.
    if (m_top - 1 == m_frames.get()) {
        // The root left: nothing can be entered any more, but its version
        // stays the subject version.
        m_current = nullptr;
        Assert("CurrentTag", 793);
        ThrowInconsistentMeta("FinishReadMetaInfo", 795);
    }
    PopFrame();
    // After the pop, the last frame belongs to the parent.
    m_current = LastFrame().element; // the parent
}

uint64_t XMLPacketDeserializer::GetSubjectVersion() const
{
    if (NoFrame())
        ThrowInconsistentMeta("GetSubjectVersion", 845);
    return LastFrame().version;
}

namespace {

// A descriptor named by a name of 1 to 8 bytes, which it holds in its own
// room: the name goes there as one word, made of two loads that overlap
// (as SameName reads names), rather than by a copy of as many bytes as it
// has, which is a call.
MetaInfo ShortNameMetaInfo(const char* name, size_t size)
{
    // Packs a name of 1 to 8 bytes into one word, with the bytes past its size left as zero. For
    // size 6, the first four bytes fill positions 0–3 and bytes 2–5, shifted by 16 bits, fill
    // positions 2–5. The overlapping positions receive the same bytes, so OR keeps them intact.
    uint64_t word;
    if (size >= 4)
        word = Word<4>(name) | Word<4>(name + size - 4) << 8 * (size - 4);
    else if (size >= 2)
        word = Word<2>(name) | Word<2>(name + size - 2) << 8 * (size - 2);
    else
        word = static_cast<unsigned char>(*name);
    // The MetaInfo is built from all 8 bytes and then cut back to the name's size. The layout is
    // only right on little-endian machines, which the caller checks.
    MetaInfo meta(std::string_view(reinterpret_cast<const char*>(&word), sizeof(word)));
    meta.name.erase(size);
    return meta;
}

} // namespace

MetaInfo XMLPacketDeserializer::GetCurrentMetaInfo() const
{
    // Returns an empty MetaInfo when there is no current element or the current element has no
    // children left.
    if (m_current == nullptr || LastFrame().next == LastFrame().end)
        return MetaInfo();
    const xml_name& name = (*LastFrame().next)->name;
    if constexpr (std::endian::native == std::endian::little) {
        // size - 1 < 8 selects sizes 1 to 8. For size 0 the subtraction wraps to a huge value and
        // fails the test.
        if (name.size() - 1 < sizeof(uint64_t))
            return ShortNameMetaInfo(name.data(), name.size());
    }
    return MetaInfo(name.view()); // made in place, in its own room up to 15 bytes
}

namespace {

// What a ReadScope does, over the caller's MetaInfo where that outlives the
// scope, rather than over a copy: enters the element, and leaves it at the
// end, an error in leaving traced.
class ValueScope
{
public:
    // Holds only a reference, so the MetaInfo must outlive the scope.
    ValueScope(Deserializer& deserializer, const MetaInfo& meta) : m_deserializer(deserializer), m_meta(meta)
    {
        m_deserializer.StartReadMetaInfo(m_meta);
    }
    ~ValueScope()
    {
        // Errors are traced rather than rethrown, because a throw from a destructor, which is
        // noexcept by default, would terminate the program.
        try {
            m_deserializer.FinishReadMetaInfo(m_meta);
        } catch (const Common::Error& error) {
            Common::TraceError(Common::TRACE_ERROR, error);
        }
    }
    ValueScope(const ValueScope&) = delete;
    ValueScope& operator=(const ValueScope&) = delete;

private:
    Deserializer& m_deserializer;
    const MetaInfo& m_meta;
};

} // namespace

template <typename Convert>
void XMLPacketDeserializer::ReadValue(const MetaInfo& meta, uint32_t line, Convert convert)
{
    if (m_current == nullptr)
        ThrowNoData(line);
    // With an empty name nothing is entered, and convert reads m_current itself: the element the
    // caller is already in. With traits present, the full StartReadMetaInfo and FinishReadMetaInfo
    // checks run.
    if (meta.name.empty() || meta.primaryTraits || meta.secondaryTraits) {
        ValueScope scope(*this, meta);
        convert(*m_current);
        return;
    }
    // The element of a value is entered and left as a scope would, found by
    // the same lookup, but `convert` reads nothing below it and asks for no
    // version: its cursor and version are not kept.
    xml_tag* const parent = m_current;
    // Takes the fast path: no frame is pushed. Leave puts m_current back to the parent on return
    // and also when convert throws.
    xml_tag* const element = Child(meta);
    struct Leave
    {
        xml_tag*& current;
        xml_tag* parent;
        ~Leave() { current = parent; }
    } leave{m_current, parent};
    m_current = element;
    convert(*element);
}

size_t XMLPacketDeserializer::DecodeBytesInto(unsigned char* out, uint32_t line) const
{
    // DecodeBase64 returns the end of the decoded bytes, or nullptr when the text is not valid
    // base64.
    const uint8_t* end = ValueText(*m_current).visit([out](auto text) {
        return DecodeBase64(out, text.data(), text.data() + text.size(), kBase64ClassTable.data());
    });
    if (end == nullptr)
        ThrowNoData(line);
    return static_cast<size_t>(end - out);
}

std::unique_ptr<unsigned char[]> XMLPacketDeserializer::DecodeBytes(uint32_t line, size_t& count) const
{
    // The block is sized from the decoded capacity of the text's length plus one byte.
    std::unique_ptr<unsigned char[]> block(new unsigned char[Base64DecodedCapacity(ValueText(*m_current).size()) + 1]);
    count = DecodeBytesInto(block.get(), line);
    return block;
}

void XMLPacketDeserializer::Read(const MetaInfo& meta, bool& value)
{
    ReadValue(meta, 499, [&](const xml_tag& element) { ParseBool(ValueText(element), value); });
}

void XMLPacketDeserializer::Read(const MetaInfo& meta, char& value)
{
    ReadValue(meta, 509, [&](const xml_tag& element) { ParseChar(ValueText(element), value); });
}

void XMLPacketDeserializer::Read(const MetaInfo& meta, Common::Guid& value)
{
    ReadValue(meta, 519, [&](const xml_tag& element) {
        const NarrowedText narrow(ValueText(element));
        Common::ParseGuid(value, narrow.c_str());
    });
}

void XMLPacketDeserializer::Read(const MetaInfo& meta, Common::Error& value)
{
    ReadValue(meta, 529, [&](const xml_tag&) {
        size_t size = 0;
        const std::unique_ptr<unsigned char[]> block = DecodeBytes(534, size);
        // An error blob counts its bytes in 32 bits; a longer text cannot
        // hold one, and only its first 4 GiB are read.
        const uint32_t count = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
        value = Common::DeserializeError(block.get(), count);
    });
}

void XMLPacketDeserializer::Read(const MetaInfo& meta, std::u16string& value)
{
    ReadValue(meta, 547, [&](const xml_tag& element) {
        const xml_text& text = ValueText(element);
        // Wide text is assigned unchanged. Narrow text is widened byte by byte without any UTF-8
        // decoding, so byte C3 becomes U+00C3.
        if (!text.is_narrow()) {
            value.assign(text.wide());
            return;
        }
        const std::string_view bytes = text.narrow();
        value.resize(bytes.size());
        for (size_t i = 0; i < bytes.size(); ++i)
            value[i] = static_cast<unsigned char>(bytes[i]);
    });
}

void XMLPacketDeserializer::Read(const MetaInfo& meta, uint32_t& value)
{
    ReadValue(meta, 557, [&](const xml_tag& element) { ParseUInt32(ValueText(element), value); });
}

void XMLPacketDeserializer::Read(const MetaInfo& meta, double& value)
{
    ReadValue(meta, 567, [&](const xml_tag& element) { ParseDouble(ValueText(element), value); });
}

void XMLPacketDeserializer::Read(const MetaInfo& meta, uint64_t& value)
{
    ReadValue(meta, 577, [&](const xml_tag& element) { ParseUInt64(ValueText(element), value); });
}

void XMLPacketDeserializer::Read(const MetaInfo& meta, int32_t& value)
{
    ReadValue(meta, 587, [&](const xml_tag& element) { ParseInt32(ValueText(element), value); });
}

void XMLPacketDeserializer::Read(const MetaInfo& meta, int64_t& value)
{
    ReadValue(meta, 597, [&](const xml_tag& element) { ParseInt64(ValueText(element), value); });
}

void XMLPacketDeserializer::Read(const MetaInfo& meta, std::string& value)
{
    ReadValue(meta, 607, [&](const xml_tag& element) { AssignNarrowText(ValueText(element), value); });
}

void XMLPacketDeserializer::Read(const MetaInfo& meta, int16_t& value)
{
    ReadValue(meta, 617, [&](const xml_tag& element) { ParseInt16(ValueText(element), value); });
}

void XMLPacketDeserializer::Read(const MetaInfo& meta, uint16_t& value)
{
    ReadValue(meta, 627, [&](const xml_tag& element) { ParseUInt16(ValueText(element), value); });
}

void XMLPacketDeserializer::Read(const MetaInfo& meta, std::vector<unsigned char>& value)
{
    ReadValue(meta, 637, [&](const xml_tag& element) {
        // Decoded straight into a vector of its own, which replaces the value
        // once the whole text has decoded.
        std::vector<unsigned char> bytes(Base64DecodedCapacity(ValueText(element).size()) + 1);
        // The vector is shrunk to the number of bytes actually decoded.
        bytes.resize(DecodeBytesInto(bytes.data(), 642));
        value.swap(bytes);
    });
}

void XMLPacketDeserializer::ReadBytesElement(const MetaInfo& meta, void (*consume)(void* context, ByteSource& source),
                                             void* context)
{
    // Opened, checked and left as Read opens the element and decodes its text.
    xml_text text;
    uint64_t size = 0;
    // Inside the element, the text is only measured and checked. The stream handed to consume
    // reads the text after the element has been left.
    ReadValue(meta, 637, [&](const xml_tag& element) {
        text = ValueText(element);
        const bool valid = text.visit([&size](auto view) {
            return MeasureBase64(view.data(), view.data() + view.size(), kBase64ClassTable.data(), size);
        });
        if (!valid)
            ThrowNoData(642);
    });
    text.visit([&](auto view) {
        using Unit = typename decltype(view)::value_type;
        class Source final : public ByteSource
        {
        public:
            Source(const Unit* begin, const Unit* end, uint64_t size)
                : m_begin(begin), m_end(end), m_size(size), m_stream(begin, end, kBase64ClassTable.data())
            {
            }
            uint64_t Size() const override { return m_size; }
            void Read(unsigned char* out, size_t count) override { m_stream.Read(out, count); }
            // Each call builds a fresh stream from the start of the text, so it never moves the
            // position that Read uses.
            void ReadFirst(unsigned char* out, size_t count) const override
            {
                Base64Stream<Unit>(m_begin, m_end, kBase64ClassTable.data()).Read(out, count);
            }

        private:
            const Unit* m_begin;
            const Unit* m_end;
            uint64_t m_size;
            Base64Stream<Unit> m_stream;
        } source(view.data(), view.data() + view.size(), size);
        consume(context, source);
    });
}

void XMLPacketDeserializer::Read(const MetaInfo& meta, SharedData& value)
{
    ReadValue(meta, 661, [&](const xml_tag&) {
        size_t count = 0;
        std::unique_ptr<unsigned char[]> block = DecodeBytes(666, count);
        // Empty decoded bytes clear the value, and the block is freed on return.
        if (count == 0) {
            value.data.reset();
            value.size = 0;
            return;
        }
        // The shared_array takes ownership of the block and releases it with delete[], which
        // matches the new[] in DecodeBytes.
        value.data = boost::shared_array<unsigned char>(block.release());
        value.size = count;
    });
}

void CreateXMLPacketDeserializer(std::unique_ptr<Deserializer>& deserializer, const void* bytes, uint64_t size,
                                 uint64_t initialVersion)
{
    deserializer = std::make_unique<XMLPacketDeserializer>(bytes, size, initialVersion);
}

} // namespace Serialization
