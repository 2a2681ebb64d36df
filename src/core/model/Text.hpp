#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Text handling shared by every rule kind. Texts are UTF-8; invalid sequences
// are treated as U+FFFD and never crash.
namespace orlinth::text {

// Line feed, carriage return, vertical tab, form feed, U+0085, U+2028, U+2029.
bool isLineBreak(char32_t c);

// Removes Unicode white space and line breaks at both ends.
std::string trimmed(std::string_view text);
// Removes Unicode space separators and tab at both ends (not line breaks).
std::string trimmedWhitespace(std::string_view text);
bool isBlank(std::string_view text);

// Splits at every line-break character, keeping empty pieces: "a\r\nb" gives
// "a", "", "b".
std::vector<std::string> splitLinesKeepingEmpty(std::string_view text);
// Splits at line breaks, treating CR LF as one break, dropping empty pieces.
std::vector<std::string> splitLinesDroppingEmpty(std::string_view text);

// Splits at any of the given separator characters; pieces are trimmed, empty
// pieces dropped, order and duplicates kept.
std::vector<std::string> splitTrimmed(std::string_view text, std::u32string_view separators);

// Method lists: ",", "，", space, line feed, tab; pieces upper-cased.
std::vector<std::string> methodTokens(std::string_view text);
// Exclusion lists and the application selection: ",", "，", line feed, tab.
std::vector<std::string> listTokens(std::string_view text);

std::string uppercased(std::string_view text);
std::string lowercased(std::string_view text);
// Lower-cases ASCII letters only (header names, host names); other bytes unchanged.
std::string asciiLowercased(std::string_view text);

// Case-insensitive search: ASCII without letter case, other letters by their
// Unicode case mappings (full case folding: "STRASSE" finds "straße"). Returns
// the byte range [begin, end) of the first occurrence in the original
// `haystack`; a match must cover whole characters of it. An empty needle is
// never found. ASCII-only texts take a fast path without ICU.
std::optional<std::pair<std::size_t, std::size_t>> findIgnoringCase(std::string_view haystack,
                                                                    std::string_view needle);
bool containsIgnoringCase(std::string_view haystack, std::string_view needle);

// Number of user-perceived characters (extended grapheme clusters).
std::size_t characterCount(std::string_view text);

// The order file browsers use: case-insensitive, digits by numeric value.
// Negative, zero or positive like strcmp.
int localizedStandardCompare(std::string_view a, std::string_view b);

// Replaces invalid UTF-8 with U+FFFD.
std::string validUTF8(std::string_view text);

}  // namespace orlinth::text
