#include "core/xml/xml_document.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <typeinfo>
#include <vector>

#include "core/file/buf_ifile.h"
#include "core/include/file/file.h"
#include "core/xml/binary_xml_load.h"
#include "core/xml/xml_byte_classes.h"

#if XML_BYTES_SHUFFLE
#include <immintrin.h>
#endif

namespace {

// Units (UTF-16, or bytes each taken as one unit) gathered in place: a
// buffer that only grows, extended without filling what is about to be
// written.
template <typename Unit>
class GrowingBuffer
{
public:
    size_t size() const noexcept { return m_size; }
    const Unit* data() const noexcept { return m_data.get(); }
    Unit operator[](size_t index) const noexcept { return m_data[index]; }
    std::basic_string_view<Unit> view() const noexcept { return std::basic_string_view<Unit>(m_data.get(), m_size); }
    // Room for `count` more units behind the ones held; they count as held.
    Unit* Extend(size_t count)
    {
        if (m_capacity - m_size < count)
            Reserve(m_size + count);
        Unit* at = m_data.get() + m_size;
        m_size += count;
        return at;
    }
    // Keeps the first `size` units (no more than are held).
    void Truncate(size_t size) noexcept { m_size = size; }
    void Append(std::basic_string_view<Unit> units)
    {
        if (!units.empty())
            std::memcpy(Extend(units.size()), units.data(), units.size() * sizeof(Unit));
    }
    // Appends the bytes, each as one unit.
    void AppendBytes(std::string_view bytes)
    {
        Unit* at = Extend(bytes.size());
        for (size_t i = 0; i < bytes.size(); ++i)
            at[i] = static_cast<unsigned char>(bytes[i]);
    }

private:
    void Reserve(size_t size)
    {
        const size_t capacity = std::max(size, std::max<size_t>(m_capacity * 2, 64));
        auto data = std::make_unique_for_overwrite<Unit[]>(capacity);
        if (m_size != 0)
            std::memcpy(data.get(), m_data.get(), m_size * sizeof(Unit));
        m_data = std::move(data);
        m_capacity = capacity;
    }

    std::unique_ptr<Unit[]> m_data;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

using UnitBuffer = GrowingBuffer<char16_t>;
using ByteBuffer = GrowingBuffer<char>;

// The text of a blank that stands on its own, which lasts as long as the
// program: a piece of just that refers to it wherever a text of the document
// could.
constexpr std::string_view kBlank = " ";

// The text of one piece or attribute value, gathered token by token and
// handed to the element once complete, so that the element copies it once.
// A text of one stable narrow token is not copied here at all.
class GatheredText
{
public:
    void Add(const xml_text_tokenizer& tokenizer)
    {
        // Most texts are one token that lies in place.
        if (m_form == Form::None && !tokenizer.text_is_wide() && !tokenizer.text_leading_blank() &&
            tokenizer.text_stable()) {
            m_form = Form::View;
            m_view = tokenizer.narrow_text();
            return;
        }
        AddMore(tokenizer);
    }

    // Bytes each taken as one unit that stay valid for the rest of the load.
    [[gnu::always_inline]] void AddStable(std::string_view bytes)
    {
        if (m_form == Form::None) {
            m_form = Form::View;
            m_view = bytes;
            return;
        }
        AddStableBehind(bytes);
    }

    // Character data in UTF-8 that lies in place, behind a blank when
    // `blank`: false, and nothing added, where the bytes are no strict UTF-8
    // (see XmlBytes::DecodeUtf8).
    bool AddUtf8(const unsigned char* begin, const unsigned char* end, bool blank)
    {
        if (m_form == Form::None && !blank) {
            // The first of the piece: converted where it is gathered.
            m_wide.Truncate(0);
            char16_t* const start = m_wide.Extend(static_cast<size_t>(end - begin));
            char16_t* target = start;
            const unsigned char* p = begin;
            XmlBytes::DecodeUtf8(p, end, target);
            if (p != end) {
                m_wide.Truncate(0);
                return false;
            }
            m_wide.Truncate(static_cast<size_t>(target - start));
            m_form = Form::Wide;
            return true;
        }
        if (m_form == Form::Wide) {
            // Behind units gathered already: converted where it is gathered,
            // and taken back where it fails.
            const size_t held = m_wide.size();
            char16_t* target = m_wide.Extend(static_cast<size_t>(end - begin) + (blank ? 1 : 0));
            if (blank)
                *target++ = u' ';
            const char16_t* const start = target;
            const unsigned char* p = begin;
            XmlBytes::DecodeUtf8(p, end, target);
            if (p != end) {
                m_wide.Truncate(held);
                return false;
            }
            m_wide.Truncate(held + (blank ? 1 : 0) + static_cast<size_t>(target - start));
            return true;
        }
        m_units.Truncate(0);
        char16_t* const start = m_units.Extend(static_cast<size_t>(end - begin));
        char16_t* target = start;
        const unsigned char* p = begin;
        XmlBytes::DecodeUtf8(p, end, target);
        if (p != end)
            return false;
        Widen();
        if (blank)
            *m_wide.Extend(1) = u' ';
        m_wide.Append(std::u16string_view(start, static_cast<size_t>(target - start)));
        return true;
    }

    void AddMore(const xml_text_tokenizer& tokenizer)
    {
        if (tokenizer.text_is_wide()) {
            Widen();
            m_wide.Append(tokenizer.wide_text());
            return;
        }
        AddNarrow(tokenizer.narrow_text(), tokenizer.text_leading_blank(), tokenizer.text_stable());
    }

    // Bytes each taken as one unit, behind a blank when `blank`; `stable`
    // when they stay valid for the rest of the load.
    [[gnu::always_inline]] void AddNarrow(std::string_view bytes, bool blank, bool stable)
    {
        if (m_form == Form::None && !blank && stable) {
            m_form = Form::View;
            m_view = bytes;
            return;
        }
        if (m_form == Form::Wide) {
            char16_t* at = m_wide.Extend(bytes.size() + (blank ? 1 : 0));
            if (blank)
                *at++ = u' ';
            for (const char byte : bytes)
                *at++ = static_cast<unsigned char>(byte);
            return;
        }
        ByteBuffer& narrow = Narrow();
        char* const at = narrow.Extend(bytes.size() + (blank ? 1 : 0));
        if (blank)
            *at = ' ';
        if (!bytes.empty())
            std::memcpy(at + (blank ? 1 : 0), bytes.data(), bytes.size());
    }

    // Where the text is no wide one: its bytes as a buffer to append to
    // (behind a view or nothing taken over into it).
    bool CanBeNarrow() const noexcept { return m_form != Form::Wide; }
    ByteBuffer& Narrow()
    {
        if (m_form != Form::Narrow) {
            m_narrow.Truncate(0);
            if (m_form == Form::View)
                m_narrow.Append(m_view);
            m_form = Form::Narrow;
        }
        return m_narrow;
    }

    bool Is(std::string_view text) const
    {
        switch (m_form) {
        case Form::None:
            return text.empty();
        case Form::View:
            return m_view == text;
        case Form::Narrow:
            return m_narrow.view() == text;
        case Form::Wide:
            break;
        }
        if (m_wide.size() != text.size())
            return false;
        for (size_t i = 0; i < text.size(); ++i) {
            if (m_wide[i] != static_cast<unsigned char>(text[i]))
                return false;
        }
        return true;
    }

    // Sets the text into piece `piece` of the element, and starts over. A
    // text that lies within [documentBegin, documentEnd) is taken where it
    // lies (see xml_tag::SetDocumentText); null for none. So is a blank
    // alone (kBlank) where `stored`: the element's texts come from a
    // document store, which gives nothing back on its own.
    [[gnu::always_inline]] void SetInto(xml_tag* element, size_t piece, const unsigned char* documentBegin = nullptr,
                                        const unsigned char* documentEnd = nullptr, bool stored = false)
    {
        if (m_form == Form::None)
            return;
        if (m_form == Form::View) {
            const auto at = reinterpret_cast<uintptr_t>(m_view.data());
            if ((documentBegin != nullptr && at >= reinterpret_cast<uintptr_t>(documentBegin) &&
                 at <= reinterpret_cast<uintptr_t>(documentEnd) &&
                 m_view.size() <= static_cast<size_t>(reinterpret_cast<uintptr_t>(documentEnd) - at)) ||
                (stored && m_view.data() == kBlank.data()))
                element->SetDocumentText(piece, m_view);
            else
                element->SetText(piece, m_view);
            m_form = Form::None;
            return;
        }
        SetGatheredInto(element, piece);
    }

private:
    [[gnu::noinline]] void AddStableBehind(std::string_view bytes) { AddNarrow(bytes, false, true); }

    void SetGatheredInto(xml_tag* element, size_t piece)
    {
        switch (m_form) {
        case Form::None:
            return;
        case Form::View:
            element->SetText(piece, m_view);
            break;
        case Form::Narrow:
            element->SetText(piece, m_narrow.view());
            break;
        case Form::Wide:
            element->SetText(piece, m_wide.view());
            break;
        }
        Clear();
    }

public:
    // Adds the attribute with this text as its value, and starts over.
    void AddAttributeTo(xml_tag* element, std::string_view name)
    {
        switch (m_form) {
        case Form::None:
            (void)element->AddAttribute(name, std::string_view());
            break;
        case Form::View:
            (void)element->AddAttribute(name, m_view);
            break;
        case Form::Narrow:
            (void)element->AddAttribute(name, m_narrow.view());
            break;
        case Form::Wide:
            (void)element->AddAttribute(name, m_wide.view());
            break;
        }
        Clear();
    }

private:
    enum class Form
    {
        None,
        View,   // m_view, bytes that stay valid
        Narrow, // m_narrow
        Wide,   // m_wide
    };

    void Widen()
    {
        std::string_view bytes;
        if (m_form == Form::View)
            bytes = m_view;
        else if (m_form == Form::Narrow)
            bytes = m_narrow.view();
        else if (m_form == Form::Wide)
            return;
        m_wide.Truncate(0);
        m_wide.AppendBytes(bytes);
        m_narrow.Truncate(0);
        m_form = Form::Wide;
    }

    void Clear()
    {
        if (m_form == Form::Narrow)
            m_narrow.Truncate(0);
        else if (m_form == Form::Wide)
            m_wide.Truncate(0);
        m_form = Form::None;
    }

    Form m_form = Form::None;
    std::string_view m_view;
    ByteBuffer m_narrow;
    UnitBuffer m_wide;
    // Room for units being converted.
    UnitBuffer m_units;
};

// Whether the tokenizer takes `name` as a name: a name start (':', letters,
// '_'), then name characters (those, '-', '.', digits).
bool IsXmlName(std::string_view name)
{
    auto start = [](char c) { return c == ':' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (name.empty() || !start(name[0]))
        return false;
    for (const char c : name) {
        if (!start(c) && c != '-' && c != '.' && !(c >= '0' && c <= '9'))
            return false;
    }
    return true;
}

// Names are short: compared in place rather than through a library call,
// four or eight bytes at a time where they are that long.
[[gnu::always_inline]] inline bool SameName(std::string_view a, std::string_view b)
{
    size_t size = a.size();
    if (size != b.size())
        return false;
    const char* x = a.data();
    const char* y = b.data();
    if (size < 4) {
        for (size_t i = 0; i < size; ++i)
            if (x[i] != y[i])
                return false;
        return true;
    }
    if (size <= 8) {
        // The first four bytes and the last four.
        uint32_t u[2], v[2];
        std::memcpy(&u[0], x, 4);
        std::memcpy(&v[0], y, 4);
        std::memcpy(&u[1], x + size - 4, 4);
        std::memcpy(&v[1], y + size - 4, 4);
        return u[0] == v[0] && u[1] == v[1];
    }
    uint64_t u, v;
    for (; size > 8; x += 8, y += 8, size -= 8) {
        std::memcpy(&u, x, 8);
        std::memcpy(&v, y, 8);
        if (u != v)
            return false;
    }
    // One to eight bytes left behind eight or more compared: the last eight
    // of the names, none beyond their ends.
    std::memcpy(&u, x + size - 8, 8);
    std::memcpy(&v, y + size - 8, 8);
    return u == v;
}

enum class OpenResult
{
    Failed,
    Complete, // "/>": no content
    Content,  // ">": content follows
};

// Reads the rest of the start tag of `element`, which the tokenizer stands
// on: its closing, or its attributes and then its closing. `preserve` enters
// as the inherited setting and leaves as the element's own. `value` and
// `name` are room for an attribute's value and name.
OpenResult ReadStartTag(xml_tag* element, xml_text_tokenizer& tokenizer, bool& preserve, GatheredText& value,
                        std::string& name)
{
    const xml_text_tokenizer::closing_kind closing = tokenizer.closing();
    tokenizer.advance();
    if (closing == xml_text_tokenizer::closing_content)
        return OpenResult::Content;
    if (closing == xml_text_tokenizer::closing_empty)
        return OpenResult::Complete;
    while (tokenizer.token() == xml_text_tokenizer::token_attribute_name) {
        if (element->attributes.find(tokenizer.name()) != nullptr)
            return OpenResult::Failed;
        // The name is kept before the tokenizer moves on from it, unless the
        // input lies in place.
        std::string_view attributeName = tokenizer.name();
        if (!tokenizer.in_place()) {
            name.assign(attributeName);
            attributeName = name;
        }
        tokenizer.advance();
        if (tokenizer.token() != xml_text_tokenizer::token_value_open)
            return OpenResult::Failed;
        tokenizer.advance();
        while (tokenizer.token() == xml_text_tokenizer::token_text) {
            value.Add(tokenizer);
            tokenizer.advance();
        }
        const bool space = attributeName == "xml:space" && value.Is("preserve");
        value.AddAttributeTo(element, attributeName);
        if (space) {
            tokenizer.set_preserve(true);
            preserve = true;
        }
    }
    if (tokenizer.token() == xml_text_tokenizer::token_empty_close) {
        tokenizer.advance();
        return OpenResult::Complete;
    }
    if (tokenizer.token() != xml_text_tokenizer::token_tag_close)
        return OpenResult::Failed;
    tokenizer.advance();
    return OpenResult::Content;
}

// First block of a document's store: for an input that is one block in
// memory, room for its elements (a packet of small values takes about three
// bytes of elements per byte of text; a large text takes a block of its own),
// within limits; a modest block for a stream. Later blocks double.
size_t StoreSizeHint(const i_file& source)
{
    constexpr uint64_t kStreamHint = 64 * 1024;
    constexpr uint64_t kLargestHint = 4 * 1024 * 1024;
    uint64_t hint = kStreamHint;
    if (const auto* memory = dynamic_cast<const buf_ifile<char>*>(&source))
        hint = std::min(std::max(memory->Remaining() * 3, kStreamHint), kLargestHint);
    return static_cast<size_t>(hint);
}

} // namespace

namespace {

// Builds the tree below one element from the tokens of its content. Where
// the input lies in place, the usual content (start tags with plain
// attributes, plain ASCII text, white space between elements, end tags) is
// taken in one pass over the bytes, the tree built as it goes; anything else
// is left to the tokens, which the loop hands over to at the very byte it
// met, in the state that scanning up to there would have left. Both ways
// make the same calls on the tree in the same order, so that a build that
// fails leaves the same partial tree, and the tokenizer the same position.
class TreeBuilder
{
public:
    explicit TreeBuilder(xml_text_tokenizer& tokenizer) : m_tokenizer(tokenizer), m_open(new OpenElement[kMaxXmlDepth])
    {
    }

    // build_xml_tree: `element`'s start tag is the token at hand.
    bool Build(xml_tag* element, bool preserve);

private:
    // Open elements, innermost last, each with its own white-space setting.
    // An explicit stack keeps deep documents off the call stack.
    struct OpenElement
    {
        xml_tag* element;
        bool preserve;
        bool scannedName; // a name the tokenizer could have taken
    };

    // Most attributes that the one-pass loop takes on a start tag.
    static constexpr size_t kTakenAttributes = 8;

    // An attribute the one-pass loop took: its name where it lies, and its
    // value where it lies or gathered in m_valueBytes or m_valueUnits.
    struct AttributeSpan
    {
        enum Form : uint8_t
        {
            InPlace, // `data`
            Bytes,   // m_valueBytes from `offset`, each byte one unit
            Units,   // m_valueUnits from `offset`
        };
        // No member is set ahead: a span is filled when an attribute is taken.
        const char* nameData;
        size_t nameSize;
        uint64_t key; // NameKey(name())
        Form form;
        const char* data;
        size_t offset;
        size_t size;
        std::string_view name() const { return std::string_view(nameData, nameSize); }
    };
    // Gathers an attribute value that is no run of plain ASCII words joined
    // by single blanks, from behind its opening quote at `q`: its words
    // joined by single blanks, as the tokens join them, as bytes where all
    // are ASCII, else decoded into UTF-16 units. Returns where its closing
    // quote lies, the value's form, offset and size set; null where the
    // tokens are to read it (a reference, markup, a control character, no
    // strict UTF-8, or no closing quote).
    const unsigned char* GatherValue(const unsigned char* q, const unsigned char* end, unsigned char quote,
                                     AttributeSpan& value);
    // Gives `child`, which has no attributes, the `count` attributes taken
    // (names unique), in the order of their names; `inPlace` where names and
    // values that lie in the input lie in the document text that the tree's
    // store keeps.
    void AddAttributes(xml_tag* child, const AttributeSpan* attributes, size_t count, bool inPlace);

    // Moves on behind the token at hand, in one pass where the input allows.
    // True when that completed the element the build started with.
    bool Next()
    {
        if (m_tokenizer.content_in_place())
            return TakeContent();
        m_tokenizer.advance();
        return false;
    }
    // The one pass over usual content, from the cursor on; true when it
    // completed the element the build started with. Otherwise the tokenizer
    // stands on the token it stopped at.
    bool TakeContent();
    // The one pass's steps. Each takes what lies at `p` (or `q`) in input
    // that ends at `end`, and returns the position behind it; null where the
    // tokens are to take it, from where the step began. `keptBegin` as for
    // SetPiece, `preserve` the white-space setting of the elements the pass
    // opens, `blank` the blank state as the tokens would leave it.

    // The end of the end tag at `p` when it closes the innermost element
    // right behind its name; null otherwise.
    const unsigned char* EndTagEnd(const unsigned char* p, const unsigned char* end) const;
    // Past the end tag of the innermost element that ends at `behind`: its
    // last piece set, the enclosing element the innermost. True when the
    // pass goes on; false when the tokenizer resumes at `behind` (the
    // white-space setting changes there, or the build's element is complete).
    bool CloseInPass(const unsigned char* behind, const unsigned char* keptBegin, const unsigned char* end);
    // The start tag at `p`, its element appended to the innermost and opened
    // unless empty. Inline: too large for the compiler to take in by itself.
    [[gnu::always_inline]] const unsigned char* TakeStartTag(const unsigned char* p, const unsigned char* end,
                                                             const unsigned char* keptBegin, bool preserve,
                                                             xml_text_tokenizer::blank_state& blank);
    // The attributes of a start tag from `q`, behind its name, to its close
    // into `spans`: `count` of them, `empty` where the tag ends with "/>".
    const unsigned char* TakeAttributes(const unsigned char* q, const unsigned char* end, AttributeSpan* spans,
                                        size_t& count, bool& empty);
    // One attribute at `q` (a name start) into spans[count], its name none
    // of those of the `count` spans ahead of it nor xml:space.
    const unsigned char* TakeAttribute(const unsigned char* q, const unsigned char* end, AttributeSpan* spans,
                                       size_t count);
    // The value from its opening quote at `q` into `attribute`: in place
    // where it is plain ASCII words joined by single blanks (blanks around
    // them left out), else gathered. Returns where its closing quote lies.
    const unsigned char* TakeValue(const unsigned char* q, const unsigned char* end, AttributeSpan& attribute);
    // Appends the element `name` with the `count` attributes of `spans` to
    // the innermost: the new element.
    xml_tag* AppendChild(std::string_view name, const AttributeSpan* spans, size_t count,
                         const unsigned char* keptBegin);
    // A reference to a predefined entity at `p` added to the piece, behind a
    // blank where `leadingBlank`.
    const unsigned char* TakeReference(const unsigned char* p, const unsigned char* end, bool leadingBlank);
    // The end of the comment at `p` (on "<!"): behind its "-->", where its
    // body holds no control character but TAB, LF and CR. Nothing changes:
    // the tokens too leave the piece and the blank state as they were.
    static const unsigned char* CommentEnd(const unsigned char* p, const unsigned char* end);
    // A CDATA section at `p` (on "<!") added to the piece where it lies,
    // where it holds ASCII alone and no control characters but TAB, LF and
    // CR: the units the tokens give, its runs between the CRs (which the
    // tokens drop).
    const unsigned char* TakeCdata(const unsigned char* p, const unsigned char* end);
    // A run of character data at `p` (no '<', '&' nor white space) added to
    // the piece, behind a blank where `leadingBlank`.
    const unsigned char* TakeText(const unsigned char* p, const unsigned char* end, bool leadingBlank);
    // TextEnd, 32 bytes at a time where the processor allows.
    const unsigned char* FindTextEnd(const unsigned char* p, const unsigned char* end, bool& high) const;
    // The run of ASCII words from `p` to `q`, which a reference follows (or
    // a blank and a reference), added to the piece as a narrow text, behind
    // a blank where `leadingBlank`; then the references, blanks and runs of
    // ASCII words behind it that the loop of TakeContent would add one by
    // one. Returns the position behind the last one taken.
    const unsigned char* TakeJoinedText(const unsigned char* p, const unsigned char* q, const unsigned char* end,
                                        bool leadingBlank);
    // Past the end tag of the innermost element: its last piece is set, the
    // enclosing element becomes the innermost. False once the element the
    // build started with is complete.
    bool CloseInnermost();
    [[gnu::always_inline]] void SetPiece()
    {
        xml_tag* current = m_open[m_depth - 1].element;
        m_piece.SetInto(current, current->Text.size() - 1);
    }
    // The same in the one pass: a text that lies in [keptBegin, end), the
    // rest of the input in the document text that the tree's store keeps, is
    // taken where it lies; null for none. The element the build started with
    // may keep its texts elsewhere.
    [[gnu::always_inline]] void SetPiece(const unsigned char* keptBegin, const unsigned char* end)
    {
        xml_tag* current = m_open[m_depth - 1].element;
        // Where the input lies in the kept document text, every element
        // open here has a document store (the one the text is kept in, or
        // that of the element the build started with).
        m_piece.SetInto(current, current->Text.size() - 1, m_depth > 1 ? keptBegin : nullptr, end,
                        keptBegin != nullptr);
    }

    xml_text_tokenizer& m_tokenizer;
    const bool m_avx2 = XmlBytes::Avx2InUse();
    // Room for the deepest nesting allowed, so that opening an element
    // never reallocates.
    const std::unique_ptr<OpenElement[]> m_open;
    size_t m_depth = 0;
    // The text of the innermost open element's last piece, set into the
    // piece when the piece ends: at a child, at the end tag, or where the
    // build fails.
    GatheredText m_piece;
    // Room for attribute values and names read token by token.
    GatheredText m_value;
    std::string m_attributeName;
    // Attribute values of the start tag at hand gathered by the one pass.
    std::string m_valueBytes;
    UnitBuffer m_valueUnits;
};

// The end of the run of name characters (see XmlBytes::kNameChar) from `p`
// on: sixteen bytes at a time while the input holds them, so that the end of
// a short name costs no branch on its length.
inline const unsigned char* NameEnd(const unsigned char* p, const unsigned char* end)
{
#if defined(__SSE2__)
    const auto within = [](__m128i bytes, char low, char high) {
        return _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8(static_cast<char>(low - 1))),
                             _mm_cmplt_epi8(bytes, _mm_set1_epi8(static_cast<char>(high + 1))));
    };
    for (; end - p >= 16; p += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Letters of either case; '-' to ':' but '/'; '_'. Bytes from 80
        // are negative, below every range.
        const __m128i letters = within(_mm_or_si128(chunk, _mm_set1_epi8(0x20)), 'a', 'z');
        const __m128i marks = _mm_andnot_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('/')), within(chunk, '-', ':'));
        const __m128i names = _mm_or_si128(_mm_or_si128(letters, marks), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('_')));
        const unsigned others = static_cast<unsigned>(_mm_movemask_epi8(names)) ^ 0xFFFF;
        if (others != 0)
            return p + __builtin_ctz(others);
    }
#endif
    while (p < end && XmlBytes::Is(*p, XmlBytes::kNameChar))
        ++p;
    return p;
}

// The first byte from `p` on that is no white space (09 0A 0D 20), or `end`:
// sixteen bytes at a time while the input holds them, so that the line break
// and indentation in front of a tag cost no branch on their length.
inline const unsigned char* WhiteEnd(const unsigned char* p, const unsigned char* end)
{
#if defined(__SSE2__)
    for (; end - p >= 16; p += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i white = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\t'))),
            _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\r'))));
        const unsigned others = static_cast<unsigned>(_mm_movemask_epi8(white)) ^ 0xFFFF;
        if (others != 0)
            return p + __builtin_ctz(others);
    }
#endif
    while (p < end && XmlBytes::Is(*p, XmlBytes::kWhite))
        ++p;
    return p;
}

#if defined(__SSE2__)
// One block of TextEnd: the sixteen bytes at `p`, with the byte behind them
// readable. Returns where the run ends in the block (null where it holds a
// control character), or, with `more` set, the next block's place.
[[gnu::always_inline]] inline const unsigned char* TextEndSixteen(const unsigned char* p, const unsigned char* end,
                                                                  bool& high, bool& more)
{
    using XmlBytes::Is;
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Blanks between two words are no stops: a blank whose next byte goes
    // on with the run, all of the block's at once, without a branch on what
    // the block's first stop is.
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    unsigned stops = XmlBytes::ContentStops(chunk) &
        ~(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8(' ')))) &
          ~XmlBytes::ContentStops(next));
    // Bytes from 80 go on with the run: only those in front of where it
    // ends count.
    const unsigned highBytes = static_cast<unsigned>(_mm_movemask_epi8(chunk));
    more = false;
    // A blank between two words, a stop that the run goes on behind, is
    // taken from the same block.
    for (; stops != 0; stops &= stops - 1) {
        const unsigned at = static_cast<unsigned>(__builtin_ctz(stops));
        const unsigned char* const stop = p + at;
        const unsigned char c = *stop;
        if (c == ' ' && end - stop >= 2 && Is(stop[1], XmlBytes::kContentRun))
            continue;
        if (c == '<' || c == '&' || Is(c, XmlBytes::kWhite)) {
            high = high || (highBytes & ((1u << at) - 1)) != 0;
            return stop;
        }
        return nullptr;
    }
    high = high || highBytes != 0;
    more = true;
    return p + 16;
}
#endif

// The end of a run of character data that starts at `p` (a content byte):
// the first '<', '&' or white space that no word follows, as the tokenizer
// joins words into one text. `high` is set where a byte from 80 is among
// them. Null where the run holds a control character or reaches the end.
const unsigned char* TextEnd(const unsigned char* p, const unsigned char* end, bool& high)
{
    using XmlBytes::Is;
    for (;;) {
        // The next byte that ends a run of ASCII content: sixteen bytes at a
        // time while the input holds them.
#if defined(__SSE2__)
        if (end - p >= 17) {
            bool more = false;
            p = TextEndSixteen(p, end, high, more);
            if (!more)
                return p;
            continue;
        }
#endif
        {
            while (p < end && *p < 0x80 && Is(*p, XmlBytes::kContentRun))
                ++p;
            if (p == end)
                return nullptr;
        }
        const unsigned char c = *p;
        if (c >= 0x80) {
            high = true;
            ++p;
            continue;
        }
        // A blank between two words joins them.
        if (c == ' ' && end - p >= 2 && Is(p[1], XmlBytes::kContentRun)) {
            ++p;
            continue;
        }
        if (c == '<' || c == '&' || Is(c, XmlBytes::kWhite))
            return p;
        return nullptr;
    }
}

#if XML_BYTES_SHUFFLE
// Bit i set where byte i of the block ends a run of content: at or below a
// blank, '<' or '&'.
[[gnu::target("avx2")]] inline uint32_t ContentStops32(__m256i block)
{
    const __m256i low = _mm256_cmpeq_epi8(_mm256_max_epu8(block, _mm256_set1_epi8(0x20)), _mm256_set1_epi8(0x20));
    const __m256i markup = _mm256_or_si256(_mm256_cmpeq_epi8(block, _mm256_set1_epi8('<')),
                                           _mm256_cmpeq_epi8(block, _mm256_set1_epi8('&')));
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(low, markup)));
}

// TextEnd 32 bytes at a time (AVX2), while the input holds them; the rest as
// TextEnd takes it.
[[gnu::target("avx2")]] const unsigned char* TextEndAvx2(const unsigned char* p, const unsigned char* end, bool& high)
{
    using XmlBytes::Is;
    while (end - p >= 33) {
        const __m256i chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
        // Blanks between two words are no stops, as in TextEnd.
        uint32_t stops = ContentStops32(chunk) &
            ~(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(chunk, _mm256_set1_epi8(' ')))) &
              ~ContentStops32(next));
        const auto highBytes = static_cast<uint32_t>(_mm256_movemask_epi8(chunk));
        if (stops != 0) {
            const auto at = static_cast<unsigned>(__builtin_ctz(stops));
            const unsigned char* const stop = p + at;
            const unsigned char c = *stop;
            if (c == '<' || c == '&' || Is(c, XmlBytes::kWhite)) {
                high = high || (highBytes & ((uint32_t{1} << at) - 1)) != 0;
                return stop;
            }
            return nullptr;
        }
        high = high || highBytes != 0;
        p += 32;
    }
    return TextEnd(p, end, high);
}
#endif

[[gnu::always_inline]] inline const unsigned char* TreeBuilder::FindTextEnd(const unsigned char* p,
                                                                            const unsigned char* end, bool& high) const
{
#if defined(__SSE2__)
    // The first block here, as TextEnd takes it: most texts end in it.
    if (end - p >= 17) {
        bool more = false;
        p = TextEndSixteen(p, end, high, more);
        if (!more)
            return p;
#if XML_BYTES_SHUFFLE
        if (m_avx2)
            return TextEndAvx2(p, end, high);
#endif
    }
#endif
    return TextEnd(p, end, high);
}

// The end of a plain attribute value that starts at `p`: the first byte
// that is no plain value byte (see XmlBytes::kPlainValue), but for a blank
// between two of them, which the tokens would also keep as the one blank
// that joins two words. The first byte is a plain one.
const unsigned char* PlainValueEnd(const unsigned char* p, const unsigned char* end)
{
    using XmlBytes::Is;
    for (;;) {
#if defined(__SSE2__)
        // Sixteen bytes at a time while the input holds them (and one more,
        // to see what follows a blank at the block's end).
        if (end - p >= 17) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            unsigned stops = XmlBytes::ValueStops(chunk);
            for (; stops != 0; stops &= stops - 1) {
                const unsigned char* const stop = p + __builtin_ctz(stops);
                if (*stop == ' ' && Is(stop[-1], XmlBytes::kPlainValue) && Is(stop[1], XmlBytes::kPlainValue))
                    continue;
                return stop;
            }
            p += 16;
            continue;
        }
#endif
        while (p < end && Is(*p, XmlBytes::kPlainValue))
            ++p;
        if (end - p >= 2 && *p == ' ' && Is(p[-1], XmlBytes::kPlainValue) && Is(p[1], XmlBytes::kPlainValue)) {
            p += 2;
            continue;
        }
        return p;
    }
}

// The first eight bytes of a name (zeros behind a shorter one) as a number
// that orders names as their bytes do, but for names of the same first eight
// bytes: names hold no zero byte, so that a shorter name comes first. The
// name lies in input that ends at `end`.
uint64_t NameKey(std::string_view name, const unsigned char* end)
{
    uint64_t bytes = 0;
    const size_t size = name.size();
    if (end - reinterpret_cast<const unsigned char*>(name.data()) >= 8) {
        std::memcpy(&bytes, name.data(), 8);
        if (size < 8) // only the name's own bytes
            bytes &= ~uint64_t{0} >> (64 - 8 * size);
    } else {
        std::memcpy(&bytes, name.data(), std::min<size_t>(size, 8));
    }
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap64(bytes);
#else
    return bytes;
#endif
}

[[gnu::noinline]] const unsigned char* TreeBuilder::GatherValue(const unsigned char* q, const unsigned char* const end,
                                                                const unsigned char quote, AttributeSpan& value)
{
    using XmlBytes::Is;
    using XmlBytes::kWhite;
    // First where the value ends, and whether a byte from 80 is in it.
    bool high = false;
    const unsigned char* close = q;
    for (;;) {
        while (close < end && Is(*close, kWhite))
            ++close;
        if (close == end)
            return nullptr;
        if (*close == quote)
            break;
        while (close < end && *close != quote && Is(*close, XmlBytes::kContentRun)) {
            high = high || *close >= 0x80;
            ++close;
        }
        if (close == end || (*close != quote && !Is(*close, kWhite)))
            return nullptr;
    }
    // Then its words, each behind a blank but the first. Within the value
    // every byte is a word's or a blank.
    auto eachWord = [&](auto&& take) {
        bool first = true;
        for (const unsigned char* p = q;;) {
            while (p < close && Is(*p, kWhite))
                ++p;
            if (p == close)
                return true;
            const unsigned char* word = p;
            while (p < close && !Is(*p, kWhite))
                ++p;
            if (!take(word, p, first))
                return false;
            first = false;
        }
    };
    if (!high) {
        value.form = AttributeSpan::Bytes;
        value.offset = m_valueBytes.size();
        eachWord([&](const unsigned char* word, const unsigned char* wordEnd, bool first) {
            if (!first)
                m_valueBytes.push_back(' ');
            m_valueBytes.append(reinterpret_cast<const char*>(word), static_cast<size_t>(wordEnd - word));
            return true;
        });
        value.size = m_valueBytes.size() - value.offset;
        return close;
    }
    // No more units than bytes.
    value.form = AttributeSpan::Units;
    value.offset = m_valueUnits.size();
    char16_t* const start = m_valueUnits.Extend(static_cast<size_t>(close - q));
    char16_t* target = start;
    const bool decoded = eachWord([&](const unsigned char* word, const unsigned char* wordEnd, bool first) {
        if (!first)
            *target++ = u' ';
        XmlBytes::DecodeUtf8(word, wordEnd, target);
        return word == wordEnd;
    });
    value.size = static_cast<size_t>(target - start);
    m_valueUnits.Truncate(value.offset + value.size);
    return decoded ? close : nullptr;
}

[[gnu::noinline]] void TreeBuilder::AddAttributes(xml_tag* child, const AttributeSpan* attributes, size_t count,
                                                  bool inPlace)
{
    // Into the order of their names (mostly they come in it already).
    uint8_t order[kTakenAttributes];
    for (size_t i = 0; i < count; ++i) {
        const AttributeSpan& attribute = attributes[i];
        size_t j = i;
        for (; j > 0; --j) {
            const AttributeSpan& before = attributes[order[j - 1]];
            if (before.key < attribute.key || (before.key == attribute.key && before.name() < attribute.name()))
                break;
            order[j] = order[j - 1];
        }
        order[j] = static_cast<uint8_t>(i);
    }
    child->ReserveAttributes(count);
    for (size_t i = 0; i < count; ++i) {
        const AttributeSpan& attribute = attributes[order[i]];
        switch (attribute.form) {
        case AttributeSpan::InPlace:
            if (inPlace)
                child->AppendDocumentAttribute(attribute.name(), std::string_view(attribute.data, attribute.size));
            else
                child->AppendAttribute(attribute.name(), attribute.data, attribute.size, false);
            break;
        case AttributeSpan::Bytes:
            child->AppendAttribute(attribute.name(), m_valueBytes.data() + attribute.offset, attribute.size, false);
            break;
        case AttributeSpan::Units:
            child->AppendAttribute(attribute.name(), m_valueUnits.data() + attribute.offset, attribute.size, true);
            break;
        }
    }
    // The values gathered are given: the next start tag's start from the
    // beginning (a start tag left to the tokens may leave some behind, which
    // no span refers to).
    m_valueBytes.clear();
    m_valueUnits.Truncate(0);
}

// The character that a reference to one of the predefined entities at `p`
// (on '&') stands for, and its length; 0 for any other reference.
size_t PredefinedEntity(const unsigned char* p, const unsigned char* end, const char*& character)
{
    const size_t available = static_cast<size_t>(end - p);
    // Whether the reference is `name` (with '&' and ';'), then standing for `text`.
    auto is = [&]<size_t N>(const char(&name)[N], const char* text) {
        if (available < N - 1 || std::memcmp(p, name, N - 1) != 0)
            return false;
        character = text;
        return true;
    };
    if (available < 2)
        return 0;
    switch (p[1]) {
    case 'l':
        return is("&lt;", "<") ? 4 : 0;
    case 'g':
        return is("&gt;", ">") ? 4 : 0;
    case 'a':
        return is("&amp;", "&") ? 5 : is("&apos;", "'") ? 6 : 0;
    case 'q':
        return is("&quot;", "\"") ? 6 : 0;
    default:
        return 0;
    }
}

inline const unsigned char* TreeBuilder::EndTagEnd(const unsigned char* p, const unsigned char* end) const
{
    const OpenElement& innermost = m_open[m_depth - 1];
    const xml_name& name = innermost.element->name;
    const size_t length = name.size();
    if (!innermost.scannedName || static_cast<size_t>(end - p) < length + 3 || p[length + 2] != '>' ||
        !SameName(std::string_view(reinterpret_cast<const char*>(p + 2), length), name))
        return nullptr;
    return p + length + 3;
}

inline bool TreeBuilder::CloseInPass(const unsigned char* behind, const unsigned char* keptBegin,
                                     const unsigned char* end)
{
    const OpenElement& innermost = m_open[m_depth - 1];
    SetPiece(keptBegin, end);
    if (m_depth > 1 && m_open[m_depth - 2].preserve == innermost.preserve) {
        --m_depth;
        return true;
    }
    // The token behind an end tag is scanned with the setting of the element
    // it closes.
    m_tokenizer.resume(reinterpret_cast<const char*>(behind), xml_text_tokenizer::blank_none);
    if (--m_depth != 0)
        m_tokenizer.set_preserve(m_open[m_depth - 1].preserve);
    return false;
}

inline const unsigned char* TreeBuilder::TakeStartTag(const unsigned char* p, const unsigned char* end,
                                                      const unsigned char* keptBegin, bool preserve,
                                                      xml_text_tokenizer::blank_state& blank)
{
    if (!XmlBytes::Is(p[1], XmlBytes::kNameStart))
        return nullptr;
    if (blank == xml_text_tokenizer::blank_pending) {
        // A blank in front of a child is text of its own.
        m_piece.AddStable(kBlank);
        blank = xml_text_tokenizer::blank_none;
    }
    if (m_depth >= kMaxXmlDepth)
        return nullptr;
    const unsigned char* const nameEnd = NameEnd(p + 2, end);
    const std::string_view name(reinterpret_cast<const char*>(p + 1), static_cast<size_t>(nameEnd - p - 1));
    // Count and end kept apart from the spans, which AddAttributes is given:
    // so they stay in registers.
    AttributeSpan spans[kTakenAttributes];
    size_t count = 0;
    bool empty = false;
    const unsigned char* const behind = TakeAttributes(nameEnd, end, spans, count, empty);
    if (behind == nullptr)
        return nullptr;
    SetPiece(keptBegin, end);
    xml_tag* const child = AppendChild(name, spans, count, keptBegin);
    if (empty) {
        blank = xml_text_tokenizer::blank_none;
    } else {
        m_open[m_depth++] = {child, preserve, true};
        blank = xml_text_tokenizer::blank_suppressed;
    }
    return behind;
}

inline const unsigned char* TreeBuilder::TakeAttributes(const unsigned char* q, const unsigned char* const end,
                                                        AttributeSpan* const spans, size_t& count, bool& empty)
{
    using XmlBytes::Is;
    for (;; ++count) {
        while (q < end && Is(*q, XmlBytes::kWhite))
            ++q;
        if (q == end)
            return nullptr;
        if (*q == '>')
            return q + 1;
        if (*q == '/') {
            if (end - q < 2 || q[1] != '>')
                return nullptr;
            empty = true;
            return q + 2;
        }
        if (!Is(*q, XmlBytes::kNameStart) || count == kTakenAttributes)
            return nullptr;
        q = TakeAttribute(q, end, spans, count);
        if (q == nullptr)
            return nullptr;
    }
}

inline const unsigned char* TreeBuilder::TakeAttribute(const unsigned char* q, const unsigned char* const end,
                                                       AttributeSpan* const spans, const size_t count)
{
    using XmlBytes::Is;
    using XmlBytes::kWhite;
    const unsigned char* const nameBegin = q;
    q = NameEnd(q + 1, end);
    const std::string_view name(reinterpret_cast<const char*>(nameBegin), static_cast<size_t>(q - nameBegin));
    while (q < end && Is(*q, kWhite))
        ++q;
    if (q == end || *q != '=')
        return nullptr;
    ++q;
    while (q < end && Is(*q, kWhite))
        ++q;
    if (q == end || (*q != '"' && *q != '\''))
        return nullptr;
    if (SameName(name, "xml:space"))
        return nullptr;
    const uint64_t key = NameKey(name, end);
    for (size_t i = 0; i < count; ++i) {
        if (spans[i].key == key && SameName(spans[i].name(), name))
            return nullptr;
    }
    AttributeSpan& attribute = spans[count];
    attribute.nameData = name.data();
    attribute.nameSize = name.size();
    attribute.key = key;
    q = TakeValue(q, end, attribute);
    return q != nullptr ? q + 1 : nullptr;
}

inline const unsigned char* TreeBuilder::TakeValue(const unsigned char* q, const unsigned char* const end,
                                                   AttributeSpan& attribute)
{
    using XmlBytes::Is;
    using XmlBytes::kWhite;
    const unsigned char quote = *q;
    const unsigned char* const valueOpen = q + 1;
    while (++q < end && Is(*q, kWhite)) {}
    const unsigned char* const valueBegin = q;
    if (q < end && Is(*q, XmlBytes::kPlainValue))
        q = PlainValueEnd(q, end);
    const unsigned char* const valueEnd = q;
    while (q < end && Is(*q, kWhite))
        ++q;
    if (q < end && *q == quote) {
        attribute.form = AttributeSpan::InPlace;
        attribute.data = reinterpret_cast<const char*>(valueBegin);
        attribute.size = static_cast<size_t>(valueEnd - valueBegin);
        return q;
    }
    return GatherValue(valueOpen, end, quote, attribute);
}

inline xml_tag* TreeBuilder::AppendChild(std::string_view name, const AttributeSpan* spans, size_t count,
                                         const unsigned char* keptBegin)
{
    // The element lives in the document store: nothing to give back if an
    // insertion fails.
    xml_tag* const parent = m_open[m_depth - 1].element;
    xml_tag* const child = keptBegin != nullptr ? parent->AppendNewDocumentChild(name) : parent->AppendNewChild(name);
    if (count != 0)
        AddAttributes(child, spans, count, keptBegin != nullptr);
    return child;
}

inline const unsigned char* TreeBuilder::TakeReference(const unsigned char* p, const unsigned char* end,
                                                       bool leadingBlank)
{
    const char* character = nullptr;
    const size_t length = PredefinedEntity(p, end, character);
    if (length == 0)
        return nullptr;
    m_piece.AddNarrow(std::string_view(character, 1), leadingBlank, true);
    return p + length;
}

const unsigned char* TreeBuilder::CommentEnd(const unsigned char* p, const unsigned char* const end)
{
    if (end - p < 4 || p[2] != '-' || p[3] != '-')
        return nullptr;
    // The body runs up to the first "-->" behind the "<!--"; a '-' short of
    // one is the body's.
    const unsigned char* q = p + 4;
    for (;;) {
#if defined(__SSE2__)
        while (end - q >= 16) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
            // Controls but TAB, LF and CR, and '-'.
            const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(chunk, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
            const __m128i allowed = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\n'))),
                _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\r')));
            const unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(
                _mm_or_si128(_mm_andnot_si128(allowed, control), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('-')))));
            if (stops != 0) {
                q += __builtin_ctz(stops);
                break;
            }
            q += 16;
        }
#endif
        while (q < end && *q != '-' && XmlBytes::Is(*q, XmlBytes::kMarkupSkip))
            ++q;
        if (q == end || *q != '-')
            return nullptr;
        if (end - q < 3)
            return nullptr;
        if (q[1] == '-' && q[2] == '>')
            return q + 3;
        ++q;
    }
}

const unsigned char* TreeBuilder::TakeCdata(const unsigned char* p, const unsigned char* const end)
{
    constexpr std::string_view kOpen = "<![CDATA[";
    if (static_cast<size_t>(end - p) < kOpen.size() || std::memcmp(p, kOpen.data(), kOpen.size()) != 0)
        return nullptr;
    const unsigned char* const begin = p + kOpen.size();
    const unsigned char* q = begin;
    bool returns = false;
    // The first byte of the block that is a control character, ']' or from
    // 80; TAB, LF and CR go on with the section, the rest is left to the
    // tokens.
    for (;;) {
#if defined(__SSE2__)
        while (end - q >= 16) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
            // Controls and bytes from 80, both below a blank as signed bytes.
            const __m128i others = _mm_or_si128(_mm_cmplt_epi8(chunk, _mm_set1_epi8(0x20)),
                                                _mm_cmpeq_epi8(chunk, _mm_set1_epi8(']')));
            const unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(others));
            if (stops != 0) {
                q += __builtin_ctz(stops);
                break;
            }
            q += 16;
        }
#endif
        while (q < end && *q >= 0x20 && *q < 0x80 && *q != ']')
            ++q;
        if (q == end)
            return nullptr;
        const unsigned char c = *q;
        if (c == '\t' || c == '\n' || c == '\r') {
            returns = returns || c == '\r';
            ++q;
            continue;
        }
        if (c != ']')
            return nullptr;
        if (end - q < 3)
            return nullptr;
        if (q[1] == ']' && q[2] == '>')
            break;
        ++q;
    }
    if (!returns) {
        m_piece.AddStable(std::string_view(reinterpret_cast<const char*>(begin), static_cast<size_t>(q - begin)));
        return q + 3;
    }
    // The runs between the CRs, which the tokens drop.
    if (!m_piece.CanBeNarrow()) {
        for (const unsigned char* run = begin;;) {
            const auto* const cr = static_cast<const unsigned char*>(
                std::memchr(run, '\r', static_cast<size_t>(q - run)));
            const unsigned char* const runEnd = cr != nullptr ? cr : q;
            m_piece.AddStable(std::string_view(reinterpret_cast<const char*>(run), static_cast<size_t>(runEnd - run)));
            if (cr == nullptr)
                return q + 3;
            run = cr + 1;
        }
    }
    // Into the piece's bytes, in room for the whole section.
    ByteBuffer& narrow = m_piece.Narrow();
    const size_t held = narrow.size();
    char* const start = narrow.Extend(static_cast<size_t>(q - begin));
    char* out = start;
    for (const unsigned char* run = begin;;) {
        const auto* const cr = static_cast<const unsigned char*>(std::memchr(run, '\r', static_cast<size_t>(q - run)));
        const unsigned char* const runEnd = cr != nullptr ? cr : q;
        std::memcpy(out, run, static_cast<size_t>(runEnd - run));
        out += runEnd - run;
        if (cr == nullptr)
            break;
        run = cr + 1;
    }
    narrow.Truncate(held + static_cast<size_t>(out - start));
    return q + 3;
}

inline const unsigned char* TreeBuilder::TakeText(const unsigned char* p, const unsigned char* end, bool leadingBlank)
{
    const unsigned char c = *p;
    if (!XmlBytes::Is(c, XmlBytes::kContentRun))
        return nullptr;
    bool high = false;
    const unsigned char* const textEnd = FindTextEnd(p + 1, end, high);
    high = high || c >= 0x80;
    if (textEnd == nullptr)
        return nullptr;
    if (high)
        return m_piece.AddUtf8(p, textEnd, leadingBlank) ? textEnd : nullptr;
    // A reference to a predefined entity right behind, or behind a blank:
    // taken with the text, and what follows it.
    if ((*textEnd == '&' || (*textEnd == ' ' && end - textEnd >= 2 && textEnd[1] == '&')) && m_piece.CanBeNarrow())
        return TakeJoinedText(p, textEnd, end, leadingBlank);
    const std::string_view text(reinterpret_cast<const char*>(p), static_cast<size_t>(textEnd - p));
    if (leadingBlank)
        m_piece.AddNarrow(text, true, true);
    else
        m_piece.AddStable(text);
    return textEnd;
}

const unsigned char* TreeBuilder::TakeJoinedText(const unsigned char* p, const unsigned char* q,
                                                 const unsigned char* const end, const bool leadingBlank)
{
    using XmlBytes::Is;
    ByteBuffer& narrow = m_piece.Narrow();
    // Appends the bytes from `from` to `to` behind a blank where `blank`.
    const auto append = [&narrow](const unsigned char* from, const unsigned char* to, bool blank) {
        const auto size = static_cast<size_t>(to - from);
        char* const at = narrow.Extend(size + (blank ? 1 : 0));
        if (blank)
            *at = ' ';
        std::memcpy(at + (blank ? 1 : 0), from, size);
    };
    append(p, q, leadingBlank);
    // Behind a text or a reference, as the loop of TakeContent would take
    // them: a blank and a reference or a run of ASCII words, or either right
    // there. Anything else is left to that loop, from the blank on.
    for (;;) {
        if (q == end)
            return q;
        const unsigned char* at = q;
        const bool blank = *at == ' ';
        if (blank) {
            if (end - at < 2)
                return q;
            ++at;
        }
        const unsigned char c = *at;
        if (c == '&') {
            const char* character = nullptr;
            const size_t length = PredefinedEntity(at, end, character);
            if (length == 0)
                return q;
            char* const into = narrow.Extend(blank ? 2 : 1);
            if (blank)
                *into = ' ';
            into[blank ? 1 : 0] = *character;
            q = at + length;
            continue;
        }
        if (c >= 0x80 || !Is(c, XmlBytes::kContentRun))
            return q;
        bool high = false;
        const unsigned char* const runEnd = FindTextEnd(at + 1, end, high);
        if (runEnd == nullptr || high)
            return q;
        append(at, runEnd, blank);
        q = runEnd;
    }
}

bool TreeBuilder::TakeContent()
{
    using XmlBytes::Is;
    using XmlBytes::kWhite;
    const auto* p = reinterpret_cast<const unsigned char*>(m_tokenizer.cursor());
    const auto* const end = reinterpret_cast<const unsigned char*>(m_tokenizer.input_end());
    // Where the rest of the input lies in the document text that the tree's
    // store keeps, names and texts from it are taken where they lie.
    const unsigned char* const keptBegin = m_open[0].element->ChildrenHoldDocumentText(p, static_cast<size_t>(end - p))
        ? p
        : nullptr;
    xml_text_tokenizer::blank_state blank = m_tokenizer.blank();
    // Every element this loop opens inherits the setting; one with a setting
    // of its own is left to the tokens.
    const bool preserve = m_tokenizer.preserve();
    // Hands over to the tokens at `at`.
    auto handOver = [&](const unsigned char* at) {
        m_tokenizer.resume(reinterpret_cast<const char*>(at), blank);
        return false;
    };
    for (;;) {
        if (p == end)
            return handOver(p);
        const unsigned char c = *p;
        if (c == '<') {
            if (end - p < 2)
                return handOver(p);
            if (p[1] == '/') {
                const unsigned char* const behind = EndTagEnd(p, end);
                if (behind == nullptr)
                    return handOver(p);
                blank = xml_text_tokenizer::blank_none;
                // Where the tokens go on behind it, the build is complete
                // once no element is open.
                if (!CloseInPass(behind, keptBegin, end))
                    return m_depth == 0;
                p = behind;
                continue;
            }
            if (p[1] == '!') {
                // A comment, which leaves the blank state as it is; a CDATA
                // section; a pending blank in front of one, and the rest,
                // are the tokens'.
                if (end - p >= 3 && p[2] == '-') {
                    const unsigned char* const behind = CommentEnd(p, end);
                    if (behind == nullptr)
                        return handOver(p);
                    p = behind;
                    continue;
                }
                const unsigned char* const behind = blank == xml_text_tokenizer::blank_pending ? nullptr
                                                                                               : TakeCdata(p, end);
                if (behind == nullptr)
                    return handOver(p);
                blank = xml_text_tokenizer::blank_none;
                p = behind;
                continue;
            }
            const unsigned char* const behind = TakeStartTag(p, end, keptBegin, preserve, blank);
            if (behind == nullptr)
                return handOver(p);
            p = behind;
            continue;
        }
        if (Is(c, kWhite)) {
            // White space: a blank pending where none is (one behind a start
            // tag is suppressed); white space kept as it is is the tokens'.
            if (preserve)
                return handOver(p);
            p = WhiteEnd(p + 1, end);
            if (blank == xml_text_tokenizer::blank_none)
                blank = xml_text_tokenizer::blank_pending;
            continue;
        }
        // A pending blank goes in front of what comes next in the piece.
        const bool leadingBlank = blank == xml_text_tokenizer::blank_pending;
        const unsigned char* const behind = c == '&' ? TakeReference(p, end, leadingBlank)
                                                     : TakeText(p, end, leadingBlank);
        if (behind == nullptr)
            return handOver(p);
        blank = xml_text_tokenizer::blank_none;
        p = behind;
    }
}

bool TreeBuilder::CloseInnermost()
{
    SetPiece();
    // Where the enclosing element has the same setting, the token behind the
    // end tag may be scanned with either.
    if (m_depth >= 2 && m_open[m_depth - 2].preserve == m_open[m_depth - 1].preserve &&
        m_tokenizer.content_in_place()) {
        --m_depth;
        return !TakeContent();
    }
    m_tokenizer.advance();
    if (--m_depth == 0)
        return false;
    m_tokenizer.set_preserve(m_open[m_depth - 1].preserve);
    return true;
}

bool TreeBuilder::Build(xml_tag* element, bool preserve)
{
    switch (ReadStartTag(element, m_tokenizer, preserve, m_value, m_attributeName)) {
    case OpenResult::Failed:
        return false;
    case OpenResult::Complete:
        return true;
    case OpenResult::Content:
        break;
    }
    m_open[m_depth++] = {element, preserve, IsXmlName(element->name)};
    for (;;) {
        xml_tag* current = m_open[m_depth - 1].element;
        switch (m_tokenizer.token()) {
        case xml_text_tokenizer::token_text:
            m_piece.Add(m_tokenizer);
            if (m_tokenizer.content_in_place()) {
                if (TakeContent())
                    return true;
            } else if (!m_open[m_depth - 1].scannedName) {
                // Text is mostly followed by the end tag of its element.
                m_tokenizer.advance();
            } else if (m_tokenizer.advance_expecting_end(current->name) && !CloseInnermost()) {
                return true;
            }
            break;
        case xml_text_tokenizer::token_start_tag: {
            SetPiece();
            if (m_depth >= kMaxXmlDepth)
                return false;
            xml_tag* child = current->AppendNewChild(m_tokenizer.name());
            // A tag closed right behind its name has no attributes.
            if (m_tokenizer.closing() == xml_text_tokenizer::closing_content) {
                m_open[m_depth] = {child, m_open[m_depth - 1].preserve, true};
                ++m_depth;
                if (Next())
                    return true;
                break;
            }
            bool childPreserve = m_open[m_depth - 1].preserve;
            switch (ReadStartTag(child, m_tokenizer, childPreserve, m_value, m_attributeName)) {
            case OpenResult::Failed:
                return false;
            case OpenResult::Complete:
                m_tokenizer.set_preserve(m_open[m_depth - 1].preserve);
                break;
            case OpenResult::Content:
                m_open[m_depth++] = {child, childPreserve, true};
                break;
            }
            break;
        }
        case xml_text_tokenizer::token_end_tag:
            if (!SameName(m_tokenizer.name(), current->name)) {
                SetPiece();
                return false;
            }
            if (m_tokenizer.closing() != xml_text_tokenizer::closing_content) {
                m_tokenizer.advance();
                if (m_tokenizer.token() != xml_text_tokenizer::token_tag_close) {
                    SetPiece();
                    return false;
                }
            }
            if (!CloseInnermost())
                return true;
            break;
        default:
            SetPiece();
            return false;
        }
    }
}

} // namespace

bool build_xml_tree(xml_tag* element, xml_text_tokenizer& tokenizer, bool preserve)
{
    TreeBuilder builder(tokenizer);
    return builder.Build(element, preserve);
}

bool load_xml_document(xml_tag*& root, i_file& source, int32_t& line, int32_t& column, XmlText text)
{
    if (root != nullptr) {
        free_xml_tag(root);
        delete root;
        root = nullptr;
    }
    // Text that is one block in memory already (a packet always is) is
    // copied once into the store of the document that is read from it, or
    // borrowed as it lies: the tree's names and plain texts are then those
    // bytes where they lie.
    // The document is made ahead of its root element, and unmade when no
    // root element follows.
    std::unique_ptr<xml_tag> document;
    const char* copy = nullptr;
    size_t lineFeeds = xml_text_tokenizer::kLineFeedsUnknown;
    if (typeid(source) == typeid(buf_ifile<char>)) {
        const auto& memory = static_cast<const buf_ifile<char>&>(source);
        const uint64_t rest = memory.Remaining();
        const bool binary = rest >= 4 && std::memcmp(memory.Rest(), "BXML", 4) == 0;
        if (!binary && rest <= std::numeric_limits<size_t>::max() / 2) {
            document = std::make_unique<xml_tag>();
            document->UseDocumentStore(StoreSizeHint(source));
            if (text == XmlText::Copied)
                copy = document->KeepDocumentText(memory.Rest(), static_cast<size_t>(rest), &lineFeeds);
            else if (document->ReferDocumentText(memory.Rest(), static_cast<size_t>(rest)))
                copy = memory.Rest();
        }
    }
    xml_text_tokenizer tokenizer;
    if (copy != nullptr) {
        tokenizer.start(&source, copy, lineFeeds);
    } else {
        document = std::make_unique<xml_tag>();
        document->UseDocumentStore(StoreSizeHint(source)); // taken before the tokenizer moves the source on
        tokenizer.start(&source);
    }
    line = tokenizer.line();
    column = static_cast<int32_t>(tokenizer.column() + 1);

    bool result = false;
    switch (tokenizer.token()) {
    case xml_text_tokenizer::token_start_tag:
        document->SetName(tokenizer.name());
        root = document.release();
        result = build_xml_tree(root, tokenizer, false) && tokenizer.token() == xml_text_tokenizer::token_end &&
            source.IsClear();
        break;
    case xml_text_tokenizer::token_binary_magic:
        document.reset();
        return load_binary_xml_document(root, source);
    default:
        break;
    }
    line = tokenizer.line();
    column = static_cast<int32_t>(tokenizer.column() + 1);
    return result;
}
