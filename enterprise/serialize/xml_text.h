// The text rules of the XML packet: how a value text becomes element content
// that survives the white-space normalisation of the packet reader (which
// drops white space next to tags and merges runs of it outside CDATA, and
// drops CR inside CDATA).
//
// A text that holds an LF, no "]]>" and only TAB, LF and characters from
// U+0020 on (for UTF-16 also: no lone surrogate, no U+FFFE/U+FFFF) becomes one
// CDATA section with every LF written as CR LF. Any other text is written with
// references: controls (and, in UTF-16, lone surrogates and U+FFFE/U+FFFF) as
// "&#N;", "<" as "&lt;", "&" as "&amp;", a blank as "&#32;" unless it follows a
// character other than a plain blank and is not the last character; all else
// in UTF-8. 8-bit text is taken as Latin-1 (each byte one character).
//
// Threading: free functions; their one state is the switch of
// AllowTextShuffle, an atomic flag.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace Serialization::Detail {

// Appends the content form of the text to `out`; an empty text appends nothing.
void AppendXmlText(std::string& out, const char* text, size_t length);
void AppendXmlText(std::string& out, const char16_t* text, size_t length);

// Whether the text rules may take the byte shuffle (SSSE3) where the
// processor has one (the default); the bytes are the same either way. Tests
// turn it off to reach the paths for processors without; texts appended
// afterwards follow it.
void AllowTextShuffle(bool allowed);

// The text of a packet as it is written, held in a byte vector: the room
// for the text is the vector's capacity, which grows by doubling. The vector
// itself reaches a little beyond the text (its size is the room made ready
// so far, zeroed once when first taken, or whatever an earlier text left
// there): a text is written in place behind the packet without the vector
// zeroing its room for each value. Room is made ready some kilobytes at a
// time, as the text comes to it: a large fresh allocation costs resident
// memory only as the text fills it, and a growth copies the text alone.
// Appending stays inline. The finished text is handed over as that vector
// (cut to the text), its room with it; a room taken in exchange is used as
// it comes, its bytes written over.
class PacketText
{
public:
    size_t size() const noexcept { return m_size; }
    size_t capacity() const noexcept { return m_bytes.capacity(); }
    size_t max_size() const noexcept { return m_bytes.max_size(); }
    char* data() noexcept { return reinterpret_cast<char*>(m_bytes.data()); }
    const char* data() const noexcept { return reinterpret_cast<const char*>(m_bytes.data()); }

    // Room for `size` bytes in all, exactly (no doubling); never shrinks.
    void reserve(size_t size)
    {
        if (size > m_bytes.capacity())
            Reroom(size);
    }
    // A larger size leaves the bytes it adds as they are (zero, or what an
    // earlier text there left): callers write them right after, or cut the
    // text back to what they wrote.
    [[gnu::flatten]] void resize(size_t size)
    {
        if (size > m_bytes.capacity())
            Grow(size);
        Ready(size);
        m_size = size;
    }
    // Lengthens the text by `length` bytes within its room, which the caller
    // has made sure of (length <= capacity() - size()), and returns where they
    // begin, for the caller to write: inline, without the growing path.
    [[gnu::always_inline]] char* Extend(size_t length)
    {
        const size_t start = m_size;
        Ready(start + length);
        m_size = start + length;
        return data() + start;
    }
    // Cuts the text back to `size` bytes (not more than it has).
    [[gnu::always_inline]] void Cut(size_t size) { m_size = size; }
    [[gnu::flatten]] void push_back(char c)
    {
        if (m_size == m_bytes.capacity())
            Grow(m_size + 1);
        Ready(m_size + 1);
        data()[m_size++] = c;
    }
    // Copies the text once into the room behind the text. Throws
    // std::length_error, the text unchanged, when the text would grow beyond
    // max_size().
    [[gnu::flatten]] void append(const char* text, size_t length)
    {
        if (length > m_bytes.capacity() - m_size)
            GrowBy(length);
        Ready(m_size + length);
        std::memcpy(data() + m_size, text, length);
        m_size += length;
    }
    void clear() noexcept { m_size = 0; }
    void swap(PacketText& other) noexcept
    {
        m_bytes.swap(other.m_bytes);
        std::swap(m_size, other.m_size);
    }
    // Hands the text over as `out` (its room with it), without a copy, and
    // takes the room `out` had in exchange: the text is then empty.
    void ExchangeWith(std::vector<unsigned char>& out) noexcept
    {
        m_bytes.resize(m_size); // never more than it has: no byte is written
        out.swap(m_bytes);
        m_size = 0;
    }

private:
    // Room for at least `size` bytes and at least twice the room so far.
    void Grow(size_t size);
    // The same for `length` bytes more than the text; std::length_error when
    // the text cannot grow by as much.
    void GrowBy(size_t length);
    // Room for exactly `size` bytes, the text copied into it.
    void Reroom(size_t size);
    // Makes the room up to `end` (within the capacity) part of the vector.
    [[gnu::always_inline]] void Ready(size_t end)
    {
        if (end > m_bytes.size()) [[unlikely]]
            ReadyMore(end);
    }
    void ReadyMore(size_t end);

    std::vector<unsigned char> m_bytes; // the text and the room made ready behind it
    size_t m_size = 0;                  // the text
};

void AppendXmlText(PacketText& out, const char* text, size_t length);
void AppendXmlText(PacketText& out, const char16_t* text, size_t length);

} // namespace Serialization::Detail
