#pragma once

// Lengths and cuts of UTF-8 text in user-perceived characters: extended grapheme clusters (UAX 29),
// so that an emoji with a skin-tone modifier or a letter with combining marks counts as one.
// The text must be valid UTF-8 (every decoded JSON string is).

#include <cstddef>
#include <string>
#include <string_view>

namespace corvelle
{

std::size_t graphemeCount (std::string_view text);

// The first `count` characters of the text; the whole text when it has no more than that.
std::string firstGraphemes (std::string_view text, std::size_t count);

// The text without white space and line breaks at either end: general category Z, U+0009 to U+000D
// and U+0085, removed code point by code point.
std::string trimWhitespaceAndNewlines (std::string_view text);

} // namespace corvelle
