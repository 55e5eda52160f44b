#include "enterprise/serialize/xml_packet_serializer.h"

#include <cstring>
#include <stdexcept>

#include "core/common/assertion.h"
#include "core/common/base64.h"
#include "core/common/error.h"
#include "core/common/error_blob.h"
#include "core/common/location.h"
#include "core/common/message_catalogue.h"
#include "core/common/number_text.h"
#include "enterprise/serialize/serialization_errors.h"
#include "enterprise/serialize/xml_text.h"

namespace Serialization {

namespace {

constexpr Common::SourceFile kSource("enterprise/serialize/xml_packet_serializer");

constexpr char kPacketHead[] = "\xEF\xBB\xBF<XML_SERIALIZER>";
constexpr char kPacketEnd[] = "</XML_SERIALIZER>";

// A Base64 value counts its bytes in 32 bits.
constexpr uint64_t kMaxBase64Bytes = 0xFFFFFFFFull;

using PacketBuffer = XMLPacketSerializer::PacketBuffer;

void Append(PacketBuffer& buffer, const char* text, size_t length)
{
    buffer.append(text, length);
}

// Tags whose names are up to this long are put together on the stack and
// appended as one piece.
constexpr size_t kShortName = 56;

// Copies `size` bytes (names are short) without a library call: words that
// may overlap, or the first, middle and last byte.
void CopyShort(char* out, const char* in, size_t size)
{
    if (size >= 8) {
        uint64_t word;
        for (size_t i = 0; i + 8 < size; i += 8) {
            std::memcpy(&word, in + i, 8);
            std::memcpy(out + i, &word, 8);
        }
        std::memcpy(&word, in + size - 8, 8);
        std::memcpy(out + size - 8, &word, 8);
    } else if (size >= 4) {
        uint32_t first;
        uint32_t last;
        std::memcpy(&first, in, 4);
        std::memcpy(&last, in + size - 4, 4);
        std::memcpy(out, &first, 4);
        std::memcpy(out + size - 4, &last, 4);
    } else if (size > 0) {
        out[0] = in[0];
        out[size / 2] = in[size / 2];
        out[size - 1] = in[size - 1];
    }
}

// Texts are written in place in the packet, in room taken for the longest
// they can be and cut back to what they took: a text put together elsewhere
// and copied would be read back right after its bytes were stored, in
// pieces of other sizes, which the processor cannot forward from its stores.

char* CharsAt(PacketBuffer& buffer, size_t offset)
{
    return buffer.data() + offset;
}

// The most a text written in place takes: a leaf value's two tags of a
// short name and its text (a GUID's at most).
constexpr size_t kMostPut = 2 * (kShortName + 3) + Common::kGuidTextLength + 1;

// Appends what `put` writes at the pointer it is given: up to `most` bytes
// (at most kMostPut), `put` returning the end of what it wrote.
template <typename Put>
[[gnu::flatten]] void AppendPut(PacketBuffer& buffer, size_t most, Put put)
{
    if (most > buffer.capacity() - buffer.size()) {
        // Near the end of the room, the text is put together aside and
        // appended: the room then grows only when the text itself does not
        // fit, and a packet within the room its writer gave never outgrows it.
        char text[kMostPut];
        COMMON_ASSERT(most <= kMostPut);
        const char* const end = put(text);
        buffer.append(text, static_cast<size_t>(end - text));
        return;
    }
    const char* const end = put(buffer.Extend(most));
    buffer.Cut(static_cast<size_t>(end - buffer.data()));
}

// The room of "</" name ">".
size_t TagRoom(const std::string& name)
{
    return name.size() + 3;
}

// "<" or "</", the name and ">", for a name up to kShortName bytes (room
// TagRoom(name)); returns the end of the tag.
char* PutShortTag(char* out, bool end, const std::string& name)
{
    const size_t open = end ? 2 : 1;
    out[0] = '<';
    out[1] = '/';
    CopyShort(out + open, name.data(), name.size());
    out[open + name.size()] = '>';
    return out + open + name.size() + 1;
}

void Append(PacketBuffer& buffer, const char* text)
{
    Append(buffer, text, std::strlen(text));
}

void Append(PacketBuffer& buffer, const std::string& text)
{
    Append(buffer, text.data(), text.size());
}

// The value texts, each with the room it takes at most.
constexpr size_t kSignedRoom = Common::kMaxDecimalLength + 1;

char* PutSigned(char* out, long long value)
{
    if (value < 0)
        *out++ = '-';
    // The magnitude in unsigned arithmetic, the lowest value included.
    const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    return Common::PutDecimal(out, magnitude);
}

// FormatGuid ends its text with a 0.
constexpr size_t kGuidRoom = Common::kGuidTextLength + 1;

char* PutGuid(char* out, const Common::Guid& value)
{
    Common::FormatGuid(out, value);
    return out + Common::kGuidTextLength;
}

void CheckBase64Size(uint64_t size, uint32_t line)
{
    if (size > kMaxBase64Bytes)
        Common::ThrowError(Common::Error(SerializationErrors::kValueTooLarge,
                                         Common::GetMessageText(SerializationErrors::kValueTooLargeText),
                                         kSource.At("Write", line)));
}

} // namespace

// The packet buffer of the last finished packet on this thread, kept for the
// next serializer: a packet of some hundred kilobytes then costs no fresh
// pages from the system. A larger buffer is handed over with its packet (a
// copy would cost what fresh pages cost) and would only sit idle on its
// thread, beside the packet, if it were kept.
thread_local PacketBuffer t_keptBuffer;
constexpr size_t kKeptBufferLimit = size_t{1} << 20;
// The room a caller's vector brings to GetData in exchange for the packet is
// kept up to this size: a caller that writes packets of some megabytes into
// the same vector gets each packet in the room of the one before, without
// growing a room from nothing (a copy of the text at each doubling).
constexpr size_t kKeptExchangedLimit = size_t{8} << 20;

XMLPacketSerializer::XMLPacketSerializer(int32_t formatVersion, int32_t targetVersion)
    : m_formatVersion(formatVersion), m_targetVersion(targetVersion)
{
    m_buffer.swap(t_keptBuffer);
    m_buffer.clear();
    m_keptRoom = m_buffer.capacity();
    Append(m_buffer, kPacketHead, sizeof(kPacketHead) - 1);
}

XMLPacketSerializer::~XMLPacketSerializer()
{
    ReleaseBuffer();
}

namespace {

// Empties `buffer` and keeps its room for the thread's next serializer when
// it is within `limit` and larger than the room kept so far.
void KeepForThread(PacketBuffer& buffer, size_t limit = kKeptBufferLimit)
{
    buffer.clear();
    if (buffer.capacity() <= limit && buffer.capacity() > t_keptBuffer.capacity())
        buffer.swap(t_keptBuffer);
}

} // namespace

void XMLPacketSerializer::ReleaseBuffer()
{
    // The room taken over from the thread goes back to it whatever its size.
    KeepForThread(m_buffer, m_buffer.capacity() == m_keptRoom ? kKeptExchangedLimit : kKeptBufferLimit);
    PacketBuffer().swap(m_buffer);
}

void XMLPacketSerializer::Reserve(size_t bytes)
{
    m_sizeGiven = true;
    if (bytes <= m_buffer.capacity() && m_buffer.capacity() != m_keptRoom)
        return;
    if (bytes <= kKeptBufferLimit) {
        m_buffer.reserve(bytes);
        return;
    }
    // A packet too large to keep gets room of its own, exactly as given, and
    // the room it had (the thread's kept room, as a rule) stays for the
    // thread's next packet.
    PacketBuffer room;
    room.reserve(bytes);
    room.append(m_buffer.data(), m_buffer.size());
    room.swap(m_buffer);
    KeepForThread(room, room.capacity() == m_keptRoom ? kKeptExchangedLimit : kKeptBufferLimit);
    m_keptRoom = 0;
}

bool XMLPacketSerializer::IsForTarget(const MetaInfo& meta) const
{
    return m_targetVersion == 0 || meta.targetVersion == 0 || m_targetVersion == meta.targetVersion;
}

void XMLPacketSerializer::StartWriteMetaInfo(const MetaInfo& meta)
{
    if (meta.name.empty())
        return;
    // Everything inside a refused element is refused with it, so that the
    // packet stays well-formed whatever the element holds.
    if (m_skipDepth != 0 || !IsForTarget(meta)) {
        ++m_skipDepth;
        return;
    }
    m_names.push_back(meta.name);
    AppendStartTag(meta);
}

void XMLPacketSerializer::FinishWriteMetaInfo(const MetaInfo& meta)
{
    if (meta.name.empty())
        return;
    if (m_skipDepth != 0) {
        --m_skipDepth;
        return;
    }
    if (meta.primaryTraits || meta.secondaryTraits) {
        WriteScope traits(*this, MetaInfo("traits"));
        if (meta.primaryTraits)
            AppendTraits(*meta.primaryTraits);
        if (meta.secondaryTraits)
            AppendTraits(*meta.secondaryTraits);
    }
    AppendEndTag(meta.name);
    // A close without an open element is the caller's fault; the stack is
    // left alone rather than popped while empty.
    if (!m_names.empty())
        m_names.pop_back();
}

void XMLPacketSerializer::AppendTraits(const MetaInfoTraitList& traits)
{
    for (const MetaInfoTrait& trait : traits) {
        Append(m_buffer, "<trait  name=\"");
        Append(m_buffer, trait.name);
        Append(m_buffer, "\" type=\"");
        Append(m_buffer, trait.type);
        Append(m_buffer, "\">");
        Detail::AppendXmlText(m_buffer, trait.value, std::strlen(trait.value));
        Append(m_buffer, "</trait>");
    }
}

bool XMLPacketSerializer::Writes(const MetaInfo& meta) const
{
    return m_skipDepth == 0 && IsForTarget(meta);
}

bool XMLPacketSerializer::HasShortStartTag(const MetaInfo& meta)
{
    return meta.version == 0 && meta.name.size() <= kShortName;
}

void XMLPacketSerializer::AppendStartTag(const MetaInfo& meta)
{
    if (HasShortStartTag(meta)) {
        AppendPut(m_buffer, TagRoom(meta.name), [&](char* out) { return PutShortTag(out, false, meta.name); });
        return;
    }
    const uint64_t version = m_targetVersion != 0 && meta.targetVersion != 0 ? meta.versionForTarget : meta.version;
    m_buffer.push_back('<');
    Append(m_buffer, meta.name);
    if (meta.version != 0) {
        Append(m_buffer, " version=\"");
        AppendPut(m_buffer, Common::kMaxDecimalLength, [&](char* out) { return Common::PutDecimal(out, version); });
        m_buffer.push_back('"');
    }
    m_buffer.push_back('>');
}

void XMLPacketSerializer::AppendEndTag(const std::string& name)
{
    if (name.size() <= kShortName) {
        AppendPut(m_buffer, TagRoom(name), [&](char* out) { return PutShortTag(out, true, name); });
        return;
    }
    Append(m_buffer, "</", 2);
    Append(m_buffer, name);
    m_buffer.push_back('>');
}

template <typename AppendValue>
void XMLPacketSerializer::WriteElement(const MetaInfo& meta, AppendValue appendValue)
{
    if (!Writes(meta))
        return;
    if (meta.name.empty() || meta.primaryTraits || meta.secondaryTraits) {
        WriteScope scope(*this, meta);
        appendValue();
        return;
    }
    // A leaf value: the same tags as opening and closing the element, without
    // the element stack in between (nothing can look at it meanwhile).
    AppendStartTag(meta);
    try {
        appendValue();
    } catch (...) {
        AppendEndTag(meta.name);
        throw;
    }
    AppendEndTag(meta.name);
}

template <typename Put>
void XMLPacketSerializer::WriteValue(const MetaInfo& meta, size_t most, Put put)
{
    if (!Writes(meta))
        return;
    if (meta.name.empty() || meta.primaryTraits || meta.secondaryTraits || !HasShortStartTag(meta)) {
        WriteElement(meta, [&] { AppendPut(m_buffer, most, put); });
        return;
    }
    // The usual leaf value: both tags and the text in one room.
    const std::string& name = meta.name;
    AppendPut(m_buffer, 2 * TagRoom(name) + most,
              [&](char* out) { return PutShortTag(put(PutShortTag(out, false, name)), true, name); });
}

void XMLPacketSerializer::AppendBase64(const unsigned char* data, uint64_t size)
{
    if (size == 0)
        return;
    uint64_t length = (size + 2) / 3 * 4;
    size_t start = m_buffer.size();
    if (length > m_buffer.max_size() - start)
        throw std::length_error("basic_string::append");
    m_buffer.resize(start + length);
    Common::EncodeBase64(CharsAt(m_buffer, start), data, data + size, Common::kStandardBase64Alphabet, true);
}

void XMLPacketSerializer::Write(const MetaInfo& meta, bool value)
{
    WriteValue(meta, 1, [&](char* out) {
        *out = value ? '1' : '0';
        return out + 1;
    });
}

void XMLPacketSerializer::Write(const MetaInfo& meta, char value)
{
    WriteValue(meta, kSignedRoom, [&](char* out) { return PutSigned(out, static_cast<unsigned char>(value)); });
}

void XMLPacketSerializer::Write(const MetaInfo& meta, const Common::Guid& value)
{
    WriteValue(meta, kGuidRoom, [&](char* out) { return PutGuid(out, value); });
}

void XMLPacketSerializer::Write(const MetaInfo& meta, const Common::Error& value)
{
    WriteElement(meta, [&] {
        uint32_t size = 0;
        std::unique_ptr<unsigned char[]> blob(Common::SerializeError(value, size));
        if (size != 0)
            AppendBase64(blob.get(), size);
    });
}

void XMLPacketSerializer::Write(const MetaInfo& meta, const std::u16string& value)
{
    WriteElement(meta, [&] { Detail::AppendXmlText(m_buffer, value.data(), value.size()); });
}

void XMLPacketSerializer::Write(const MetaInfo& meta, const uint32_t& value)
{
    WriteValue(meta, Common::kMaxDecimalLength, [&](char* out) { return Common::PutDecimal(out, value); });
}

void XMLPacketSerializer::Write(const MetaInfo& meta, const double& value)
{
    // "%.16g", independent of the process locale.
    WriteValue(meta, Common::kMaxDoubleG16Length, [&](char* out) { return Common::PutDoubleG16(out, value); });
}

void XMLPacketSerializer::Write(const MetaInfo& meta, const uint64_t& value)
{
    WriteValue(meta, Common::kMaxDecimalLength, [&](char* out) { return Common::PutDecimal(out, value); });
}

void XMLPacketSerializer::Write(const MetaInfo& meta, const int32_t& value)
{
    WriteValue(meta, kSignedRoom, [&](char* out) { return PutSigned(out, value); });
}

void XMLPacketSerializer::Write(const MetaInfo& meta, const int64_t& value)
{
    WriteValue(meta, kSignedRoom, [&](char* out) { return PutSigned(out, value); });
}

void XMLPacketSerializer::Write(const MetaInfo& meta, const std::string& value)
{
    WriteElement(meta, [&] { Detail::AppendXmlText(m_buffer, value.data(), value.size()); });
}

void XMLPacketSerializer::Write(const MetaInfo& meta, const int16_t& value)
{
    WriteValue(meta, kSignedRoom, [&](char* out) { return PutSigned(out, value); });
}

void XMLPacketSerializer::Write(const MetaInfo& meta, const uint16_t& value)
{
    WriteValue(meta, Common::kMaxDecimalLength, [&](char* out) { return Common::PutDecimal(out, value); });
}

void XMLPacketSerializer::Write(const MetaInfo& meta, const std::vector<unsigned char>& value)
{
    if (!Writes(meta))
        return;
    CheckBase64Size(value.size(), __LINE__);
    WriteElement(meta, [&] { AppendBase64(value.data(), value.size()); });
}

void XMLPacketSerializer::Write(const MetaInfo& meta, const SharedData& value)
{
    if (!Writes(meta))
        return;
    CheckBase64Size(value.size, __LINE__);
    WriteElement(meta, [&] { AppendBase64(value.data.get(), value.size); });
}

// Encodes the bytes handed to it into the packet, three at a time; up to two
// wait for the next piece, and the last group is written with its fill.
class XMLPacketSerializer::Base64Sink final : public ByteSink
{
public:
    explicit Base64Sink(PacketBuffer& buffer) : m_buffer(buffer) {}

    void Write(const void* bytes, size_t size) override
    {
        const auto* data = static_cast<const unsigned char*>(bytes);
        while (size != 0 && m_waiting != 0 && m_waiting < 3) {
            m_group[m_waiting++] = *data++;
            --size;
        }
        if (m_waiting == 3) {
            Encode(m_group, 3);
            m_waiting = 0;
        }
        const size_t whole = size - size % 3;
        Encode(data, whole);
        for (size_t i = whole; i < size; ++i)
            m_group[m_waiting++] = data[i];
    }

    void Finish()
    {
        Encode(m_group, m_waiting);
        m_waiting = 0;
    }

private:
    void Encode(const unsigned char* data, size_t size)
    {
        if (size == 0)
            return;
        const size_t start = m_buffer.size();
        m_buffer.resize(start + (size + 2) / 3 * 4);
        Common::EncodeBase64(CharsAt(m_buffer, start), data, data + size, Common::kStandardBase64Alphabet, true);
    }

    PacketBuffer& m_buffer;
    unsigned char m_group[3] = {};
    size_t m_waiting = 0;
};

bool XMLPacketSerializer::StartBytes(const MetaInfo& meta, uint64_t size)
{
    if (!Writes(meta))
        return false;
    CheckBase64Size(size, __LINE__);
    // The text, the end tag, and room for what usually closes the packet.
    const uint64_t text = (size + 2) / 3 * 4;
    constexpr size_t kClosingRoom = 4096;
    if (text > m_buffer.max_size() - m_buffer.size() - kClosingRoom - meta.name.size())
        throw std::length_error("basic_string::append");
    const size_t needed = m_buffer.size() + static_cast<size_t>(text) + meta.name.size() + kClosingRoom;
    // Room the writer gave for the whole packet is trusted to hold what
    // closes it, as long as it holds the text and its end tag.
    const size_t element = m_buffer.size() + static_cast<size_t>(text) + meta.name.size() + 3;
    if (m_buffer.capacity() < (m_sizeGiven ? element : needed))
        m_buffer.reserve(needed);
    return true;
}

void XMLPacketSerializer::WriteBytesElement(const MetaInfo& meta, void (*produce)(void* context, ByteSink& sink),
                                            void* context)
{
    WriteElement(meta, [&] {
        // A failure leaves nothing of the text behind.
        const size_t start = m_buffer.size();
        try {
            Base64Sink sink(m_buffer);
            produce(context, sink);
            sink.Finish();
        } catch (...) {
            m_buffer.resize(start);
            throw;
        }
    });
}

void XMLPacketSerializer::FinishPacket()
{
    Append(m_buffer, kPacketEnd, sizeof(kPacketEnd) - 1);
}

void XMLPacketSerializer::GetData(std::vector<unsigned char>& out)
{
    FinishPacket();
    // `out` brings room for the packet and at least half the room it is
    // written in: the two rooms are exchanged, and `out` never holds more
    // than twice the room it brought (a small packet written in the thread's
    // large room is copied out).
    const bool roomBrought = out.capacity() >= m_buffer.size() && out.capacity() >= m_buffer.capacity() / 2;
    // A packet within the kept size, written in the thread's kept room beyond
    // it (one that a caller's vector brought), is copied out as well.
    const bool keptRoom = m_buffer.capacity() <= kKeptBufferLimit ||
        (m_buffer.capacity() == m_keptRoom && m_buffer.size() <= kKeptBufferLimit);
    if (keptRoom && !roomBrought) {
        // The room stays for the thread's next packet.
        const auto* bytes = reinterpret_cast<const unsigned char*>(m_buffer.data());
        out.assign(bytes, bytes + m_buffer.size());
        ReleaseBuffer();
        return;
    }
    // Handed over without a copy: a packet too large to keep, or one that
    // `out` brought room for. The room `out` had is kept for the thread's
    // next packet in its place (within the limit of such rooms).
    m_buffer.ExchangeWith(out);
    KeepForThread(m_buffer, kKeptExchangedLimit);
    PacketBuffer().swap(m_buffer);
}

SharedData XMLPacketSerializer::GetSharedData()
{
    FinishPacket();
    SharedData result;
    result.data.reset(new unsigned char[m_buffer.size()]);
    std::memcpy(result.data.get(), m_buffer.data(), m_buffer.size());
    result.size = m_buffer.size();
    ReleaseBuffer();
    return result;
}

MetaInfo XMLPacketSerializer::GetCurrentMetaInfo() const
{
    return m_names.empty() ? MetaInfo() : MetaInfo(m_names.back());
}

void XMLPacketSerializer::SetContext(void* context)
{
    m_context = context;
}

void* XMLPacketSerializer::GetContext() const
{
    return m_context;
}

void CreateXMLPacketSerializer(std::unique_ptr<Serializer>& serializer, int32_t formatVersion, int32_t targetVersion)
{
    serializer = std::make_unique<XMLPacketSerializer>(formatVersion, targetVersion);
}

std::unique_ptr<Serializer> CreateXMLPacketSerializer(int32_t formatVersion, int32_t targetVersion)
{
    return std::make_unique<XMLPacketSerializer>(formatVersion, targetVersion);
}

} // namespace Serialization
