// Utils::UnitConstructionParser: the cursor of one text-notation read over
// its text, one character per input byte (characters U+0000-U+00FF). The
// cursor works on the bytes where they lie: tokens and quoted texts are
// handed out as views into them, valid as long as the bytes.
//
// Failures are Common::Error with bare codes: 1 "Input is over!" (GetInput at
// the end), 2 "Expected symbol is not found!" (GetNext finds nothing before the
// end), 3 "Cannot convert '{0}' to qword.", 7 "Cannot convert '{0}' to
// Common::Guid.", 8 "Cannot convert '{0}' to sqword.". Nothing is read past the
// end of the text.
//
// Threading: one read's local.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/common/guid.h"

namespace Utils {

class UnitConstructionParser
{
public:
    UnitConstructionParser(const char* text, size_t size) noexcept
        : m_text(reinterpret_cast<const unsigned char*>(text)), m_position(0), m_end(size)
    {
    }

    bool AtEnd() const noexcept { return m_position >= m_end; }
    size_t GetPosition() const noexcept { return m_position; }
    // The text between two positions.
    std::string_view View(size_t from, size_t to) const noexcept
    {
        return std::string_view(reinterpret_cast<const char*>(m_text) + from, to - from);
    }
    void MoveTo(size_t position) noexcept { m_position = position; }
    // The characters from the cursor on, and how many there are.
    const unsigned char* Here() const noexcept { return m_text + m_position; }
    size_t Remaining() const noexcept { return m_end - m_position; }
    // Steps over one character; at the end fails with error 2.
    void Skip()
    {
        if (AtEnd())
            ThrowNotFound();
        ++m_position;
    }

    // The current character; at the end fails with error 1.
    unsigned char GetInput() const
    {
        if (AtEnd())
            ThrowInputOver();
        return m_text[m_position];
    }
    // Steps over blanks, sixteen characters at a time while they last: the
    // blanks between statements are a line break and an indentation.
    void SkipBlanks() noexcept
    {
        // The text is read once, front to back: the lines a few statements
        // on are fetched while this one is read.
        if (m_end - m_position > kFetchAhead)
            __builtin_prefetch(m_text + m_position + kFetchAhead);
#if defined(__SSE2__)
        while (m_end - m_position >= 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m_text + m_position));
            const unsigned others = ~Mask(Blanks(block)) & 0xFFFFu;
            if (others != 0) {
                m_position += static_cast<size_t>(__builtin_ctz(others));
                return;
            }
            m_position += 16;
        }
#endif
        while (m_position < m_end && IsBlank(m_text[m_position]))
            ++m_position;
    }
    // The steps from one statement to the next in one read of the next 32
    // characters, where they lie in the text and hold them all: steps over
    // blanks and then a '.', and sets `open` to the position of the first
    // '(' from there (as GetNext('(') would). False, with the cursor as it
    // was, where the steps are to be taken one by one.
    bool TakeStatementStart(size_t& open) noexcept
    {
#if defined(__SSE2__)
        if (m_end - m_position < 32)
            return false;
        if (m_end - m_position > kFetchAhead)
            __builtin_prefetch(m_text + m_position + kFetchAhead);
        const auto* text = reinterpret_cast<const __m128i*>(m_text + m_position);
        const __m128i low = _mm_loadu_si128(text);
        const __m128i high = _mm_loadu_si128(text + 1);
        const uint32_t others = ~(Mask(Blanks(low)) | Mask(Blanks(high)) << 16);
        if (others == 0)
            return false;
        const unsigned first = static_cast<unsigned>(__builtin_ctz(others));
        const uint32_t dots = Mask(_mm_cmpeq_epi8(low, _mm_set1_epi8('.'))) |
            Mask(_mm_cmpeq_epi8(high, _mm_set1_epi8('.'))) << 16;
        const unsigned start = first + ((dots >> first) & 1u);
        if (start >= 32)
            return false;
        const uint32_t opens = (Mask(_mm_cmpeq_epi8(low, _mm_set1_epi8('('))) |
                                Mask(_mm_cmpeq_epi8(high, _mm_set1_epi8('('))) << 16) &
            (~uint32_t{0} << start);
        if (opens == 0)
            return false;
        open = m_position + static_cast<size_t>(__builtin_ctz(opens));
        m_position += start;
        return true;
#else
        static_cast<void>(open);
        return false;
#endif
    }
    // The position of the first `c` from the current character on; error 2
    // when there is none. The cursor stays.
    size_t GetNext(unsigned char c) const
    {
        size_t position = m_position;
#if defined(__SSE2__)
        // A statement name ends within the first sixteen characters.
        if (m_end - position >= 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m_text + position));
            const unsigned found = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(static_cast<char>(c)))));
            if (found != 0)
                return position + static_cast<size_t>(__builtin_ctz(found));
            position += 16;
        }
#else
        // A few characters one by one before the rest in blocks.
        for (const size_t near = m_end - position > 16 ? position + 16 : m_end; position < near; ++position) {
            if (m_text[position] == c)
                return position;
        }
#endif
        const void* found = position == m_end ? nullptr : std::memchr(m_text + position, c, m_end - position);
        if (found == nullptr)
            ThrowNotFound();
        return static_cast<size_t>(static_cast<const unsigned char*>(found) - m_text);
    }

    // The run of name characters at the cursor (empty at a ")").
    std::string_view TakeToken();
    // The text between the quotes at the cursor (empty at a ")").
    std::string_view TakeQuotedText();
    // The same, telling whether every character of it is in U+0001-U+007F.
    std::string_view TakeQuotedText(bool& plainAscii);
    uint64_t TakeQwordValue();
    uint64_t TakeSQwordValue();
    Common::Guid TakeGuid();

    static constexpr bool IsBlank(unsigned char c) noexcept
    {
        return c == ' ' || c == '\r' || c == '\n' || c == '\t';
    }
    static constexpr bool IsNameCharacter(unsigned char c) noexcept
    {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
    }

private:
    static constexpr size_t kFetchAhead = 1024;

#if defined(__SSE2__)
    // The bytes of `block` that are blanks (IsBlank), as 0xFF.
    static __m128i Blanks(__m128i block) noexcept
    {
        return _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(block, _mm_set1_epi8('\n'))),
            _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(block, _mm_set1_epi8('\t'))));
    }
    // A bit for each byte of `bytes` that is 0xFF.
    static uint32_t Mask(__m128i bytes) noexcept
    {
        return static_cast<uint32_t>(_mm_movemask_epi8(bytes));
    }
#endif

    [[noreturn]] static void ThrowNotFound();
    [[noreturn]] static void ThrowInputOver();

    const unsigned char* m_text;
    size_t m_position;
    size_t m_end;
};

// The characters of `text`, one UTF-16 unit per byte. `out` is reused when
// it has room; otherwise it becomes a string of exactly that size.
std::u16string WidenBytes(std::string_view text);
void WidenBytes(std::string_view text, std::u16string& out);

} // namespace Utils
