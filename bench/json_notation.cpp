#include "bench/json_notation.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace Bench {

namespace {

// RapidJSON's SAX events, written as statements as they come.
class NotationWriter
{
public:
    explicit NotationWriter(NotationText& out) : m_out(out) {}

    bool Null() { return Scalar(".Nil()"); }
    bool Bool(bool value) { return Scalar(value ? ".Boolean(true)" : ".Boolean(false)"); }
    // Numbers come as their text (kParseNumbersAsStringsFlag).
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(int64_t) { return false; }
    bool Uint64(uint64_t) { return false; }
    bool Double(double) { return false; }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool)
    {
        const std::string_view number(text, length);
        const bool negative = !number.empty() && number[0] == '-';
        if (negative) {
            int64_t value = 0;
            const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
            if (error == std::errc() && end == number.data() + number.size()) {
                const bool small = value >= std::numeric_limits<int32_t>::min();
                return Scalar((small ? ".SDWord(" : ".SQWord(") + std::string(number) + ")");
            }
        } else {
            uint64_t value = 0;
            const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
            if (error == std::errc() && end == number.data() + number.size()) {
                const bool small = value <= std::numeric_limits<uint32_t>::max();
                return Scalar((small ? ".DWord(" : ".QWord(") + std::string(number) + ")");
            }
        }
        return String(text, length, false);
    }
    bool String(const char* text, rapidjson::SizeType length, bool)
    {
        BeginValue();
        Quoted(".String(\"", std::string_view(text, length));
        return EndValue();
    }
    bool StartObject() { return Open(".Composite()"); }
    bool Key(const char* text, rapidjson::SizeType length, bool)
    {
        Item();
        Quoted(".Property(\"", std::string_view(text, length));
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return Close(); }
    bool StartArray() { return Open(".Array()"); }
    bool EndArray(rapidjson::SizeType) { return Close(); }

private:
    struct Frame
    {
        bool array = false;
        bool hasItems = false;
    };

    // An array's element starts on a line of its own; an object's member
    // starts with its key (Key).
    void BeginValue()
    {
        if (!m_frames.empty() && m_frames.back().array)
            Item();
    }
    void Item()
    {
        Frame& frame = m_frames.back();
        if (!frame.hasItems) {
            frame.hasItems = true;
            m_out.text += '\n';
        }
        m_out.text.append(2 * m_frames.size(), ' ');
    }
    bool EndValue()
    {
        m_out.text += ".End()";
        if (!m_frames.empty())
            m_out.text += '\n';
        return true;
    }
    bool Scalar(const std::string& statement)
    {
        BeginValue();
        m_out.text += statement;
        return EndValue();
    }
    bool Open(const char* statement)
    {
        BeginValue();
        m_out.text += statement;
        m_frames.push_back(Frame{statement[1] == 'A', false});
        return true;
    }
    bool Close()
    {
        const Frame frame = m_frames.back();
        m_frames.pop_back();
        if (frame.hasItems)
            m_out.text.append(2 * m_frames.size(), ' ');
        return EndValue();
    }
    void Quoted(const char* opening, std::string_view text)
    {
        m_out.text += opening;
        for (const char c : text) {
            if (c == '"' || c == '\'') {
                m_out.text += '`';
                ++m_out.quotesReplaced;
            } else {
                m_out.text += c;
            }
        }
        m_out.text += "\")";
    }

    NotationText& m_out;
    std::vector<Frame> m_frames;
};

} // namespace

NotationText JsonToNotation(std::string_view json)
{
    NotationText out;
    out.text.reserve(json.size() * 3);
    NotationWriter writer(out);
    rapidjson::MemoryStream stream(json.data(), json.size());
    rapidjson::Reader reader;
    const rapidjson::ParseResult result =
        reader.Parse<rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag>(stream, writer);
    if (result.IsError())
        throw std::runtime_error(std::string("JSON error at byte ") + std::to_string(result.Offset()) + ": " +
                                 rapidjson::GetParseError_En(result.Code()));
    return out;
}

} // namespace Bench
