// Bench::JsonToNotation: a JSON document written in the POR text notation
// with the same structure and strings, for benches that set the notation
// reader beside a JSON parser on the same content.
//
// Objects become Composites (members in their order, one Property each, a
// key repeated is repeated), arrays Arrays, strings Strings, true and false
// Booleans, null Nil. A whole number becomes a DWord (0 to 2^32-1), QWord (up
// to 2^64-1), SDWord (down to -2^31) or SQWord (down to -2^63); any other
// number, which the notation cannot read, a String of its JSON text. Strings
// and keys keep their UTF-8 bytes, which the notation reads one character a
// byte; escapes are written as the bytes they stand for. The notation has no
// escape for its quotes: a ' or " in a string or key is written as `
// (`quotesReplaced` counts them). Layout as the notation's writer lays it
// out: two spaces a level, a line a member.
//
// Threading: free functions without shared state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Bench {

struct NotationText
{
    std::string text;
    size_t quotesReplaced = 0;
};

// Throws std::runtime_error (with RapidJSON's error and offset) when `json`
// does not parse.
NotationText JsonToNotation(std::string_view json);

} // namespace Bench
