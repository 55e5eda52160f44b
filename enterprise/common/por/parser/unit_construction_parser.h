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
            const __m128i blanks = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(block, _mm_set1_epi8('\n'))),
                _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(block, _mm_set1_epi8('\t'))));
            const unsigned others = ~static_cast<unsigned>(_mm_movemask_epi8(blanks)) & 0xFFFFu;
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
