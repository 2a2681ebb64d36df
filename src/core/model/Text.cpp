#include "core/model/Text.hpp"

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace orlinth::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One code point decoded at a byte offset; an ill-formed sequence yields
// U+FFFD and advances past its maximal subpart, as ICU does.
struct Decoded {
    char32_t codePoint;
    std::size_t next;
};

Decoded decodeAt(std::string_view s, std::size_t i) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
    std::int64_t index = static_cast<std::int64_t>(i);
    const std::int64_t length = static_cast<std::int64_t>(s.size());
    UChar32 c = 0;
    U8_NEXT(bytes, index, length, c);
    return {c < 0 ? kReplacement : static_cast<char32_t>(c), static_cast<std::size_t>(index)};
}

// The code point that ends at byte offset `end` and its start: the last lead
// byte within four bytes whose sequence ends exactly at `end`, else the last
// byte alone as an ill-formed one.
Decoded decodeBefore(std::string_view s, std::size_t end) {
    const std::size_t lowest = end >= 4 ? end - 4 : 0;
    for (std::size_t start = end; start-- > lowest;) {
        auto byte = static_cast<unsigned char>(s[start]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
        Decoded d = decodeAt(s, start);
        if (d.next == end) return {d.codePoint, start};
        break;
    }
    return {kReplacement, end - 1};
}

bool isASCII(std::string_view s) {
    unsigned char any = 0;
    for (char c : s) any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

unsigned char asciiLower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}
char asciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// White space and line breaks: the Unicode White_Space property, which holds
// every line-break character as well.
bool isTrimmable(char32_t c) {
    return isLineBreak(c) || u_isUWhiteSpace(static_cast<UChar32>(c));
}

// Space separators (general category Zs) and tab.
bool isSpaceOrTab(char32_t c) {
    return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

template <class Predicate>
std::string trimmedBy(std::string_view text, Predicate shouldTrim) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        Decoded d = decodeAt(text, begin);
        if (!shouldTrim(d.codePoint)) break;
        begin = d.next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        Decoded d = decodeBefore(text, end);
        if (!shouldTrim(d.codePoint)) break;
        end = d.next;
    }
    return std::string(text.substr(begin, end - begin));
}

// Splits at every code point for which `isSeparator` holds, keeping empty pieces.
template <class Predicate>
std::vector<std::string_view> splitAt(std::string_view text, Predicate isSeparator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        Decoded d = decodeAt(text, i);
        if (isSeparator(d.codePoint)) {
            pieces.push_back(text.substr(start, i - start));
            start = d.next;
        }
        i = d.next;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

icu::UnicodeString toUnicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Full case folding of one code point, appended to `out`.
void appendFolded(char32_t c, std::u32string& out) {
    if (c < 0x80) {
        out.push_back(asciiLower(static_cast<unsigned char>(c)));
        return;
    }
    UChar source[2];
    std::int32_t sourceLength = 0;
    U16_APPEND_UNSAFE(source, sourceLength, static_cast<UChar32>(c));
    UChar folded[8];
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t foldedLength = u_strFoldCase(folded, 8, source, sourceLength, U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status) || foldedLength > 8) {
        out.push_back(c);
        return;
    }
    for (std::int32_t i = 0; i < foldedLength;) {
        UChar32 f = 0;
        U16_NEXT(folded, i, foldedLength, f);
        out.push_back(static_cast<char32_t>(f));
    }
}

std::optional<std::pair<std::size_t, std::size_t>> findASCIIIgnoringCase(std::string_view haystack,
                                                                         std::string_view needle) {
    const std::size_t n = haystack.size();
    const std::size_t m = needle.size();
    if (m > n) return std::nullopt;
    const unsigned char first = asciiLower(static_cast<unsigned char>(needle[0]));
    for (std::size_t i = 0; i + m <= n; ++i) {
        if (asciiLower(static_cast<unsigned char>(haystack[i])) != first) continue;
        std::size_t j = 1;
        while (j < m && asciiLower(static_cast<unsigned char>(haystack[i + j])) ==
                            asciiLower(static_cast<unsigned char>(needle[j]))) {
            ++j;
        }
        if (j == m) return std::make_pair(i, i + m);
    }
    return std::nullopt;
}

// Folds both texts and searches the folded haystack. Each folded code point
// remembers the byte range of the original code point it came from; a match
// counts only when it starts and ends on whole original code points (so "s"
// is not found inside "ß", whose folding is "ss", while "SS" is).
std::optional<std::pair<std::size_t, std::size_t>> findFoldedIgnoringCase(std::string_view haystack,
                                                                          std::string_view needle) {
    std::u32string foldedNeedle;
    for (std::size_t i = 0; i < needle.size();) {
        Decoded d = decodeAt(needle, i);
        appendFolded(d.codePoint, foldedNeedle);
        i = d.next;
    }
    if (foldedNeedle.empty()) return std::nullopt;

    std::u32string folded;
    struct Origin {
        std::size_t begin;
        std::size_t end;
        bool first;  // the first folded code point of its original
        bool last;   // the last folded code point of its original
    };
    std::vector<Origin> origins;
    folded.reserve(haystack.size());
    origins.reserve(haystack.size());
    for (std::size_t i = 0; i < haystack.size();) {
        Decoded d = decodeAt(haystack, i);
        std::size_t before = folded.size();
        appendFolded(d.codePoint, folded);
        for (std::size_t k = before; k < folded.size(); ++k) {
            origins.push_back({i, d.next, k == before, k + 1 == folded.size()});
        }
        i = d.next;
    }

    const std::u32string_view foldedView(folded);
    std::size_t from = 0;
    while (true) {
        std::size_t at = foldedView.find(foldedNeedle, from);
        if (at == std::u32string_view::npos) return std::nullopt;
        const Origin& head = origins[at];
        const Origin& tail = origins[at + foldedNeedle.size() - 1];
        if (head.first && tail.last) return std::make_pair(head.begin, tail.end);
        from = at + 1;
    }
}

// The collation locale: the user's language and region. The POSIX variant
// ("C" locale) has a case-sensitive tailoring, so variants are left out.
icu::Locale collationLocale() {
    const icu::Locale& user = icu::Locale::getDefault();
    icu::Locale locale(user.getLanguage(), user.getCountry());
    if (locale.isBogus()) return icu::Locale::getRoot();
    return locale;
}

icu::Collator* standardCollator() {
    thread_local std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> created(icu::Collator::createInstance(collationLocale(), status));
        if (U_FAILURE(status) || !created) return std::unique_ptr<icu::Collator>();
        created->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        created->setStrength(icu::Collator::SECONDARY);
        if (U_FAILURE(status)) return std::unique_ptr<icu::Collator>();
        return created;
    }();
    return collator.get();
}

icu::BreakIterator* characterBreakIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> created(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) return std::unique_ptr<icu::BreakIterator>();
        return created;
    }();
    return iterator.get();
}

}  // namespace

bool isLineBreak(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::string trimmed(std::string_view text) {
    return trimmedBy(text, isTrimmable);
}

std::string trimmedWhitespace(std::string_view text) {
    return trimmedBy(text, isSpaceOrTab);
}

bool isBlank(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        Decoded d = decodeAt(text, i);
        if (!isTrimmable(d.codePoint)) return false;
        i = d.next;
    }
    return true;
}

std::vector<std::string> splitLinesKeepingEmpty(std::string_view text) {
    std::vector<std::string> lines;
    for (std::string_view piece : splitAt(text, isLineBreak)) lines.emplace_back(piece);
    return lines;
}

std::vector<std::string> splitLinesDroppingEmpty(std::string_view text) {
    std::vector<std::string> lines;
    for (std::string_view piece : splitAt(text, isLineBreak)) {
        if (!piece.empty()) lines.emplace_back(piece);
    }
    return lines;
}

std::vector<std::string> splitTrimmed(std::string_view text, std::u32string_view separators) {
    std::vector<std::string> pieces;
    auto isSeparator = [separators](char32_t c) { return separators.find(c) != std::u32string_view::npos; };
    for (std::string_view piece : splitAt(text, isSeparator)) {
        std::string t = trimmed(piece);
        if (!t.empty()) pieces.push_back(std::move(t));
    }
    return pieces;
}

std::vector<std::string> methodTokens(std::string_view text) {
    std::vector<std::string> tokens = splitTrimmed(text, U",\uFF0C \n\t");
    for (auto& token : tokens) token = uppercased(token);
    return tokens;
}

std::vector<std::string> listTokens(std::string_view text) {
    return splitTrimmed(text, U",\uFF0C\n\t");
}

std::string uppercased(std::string_view text) {
    if (isASCII(text)) {
        std::string out(text);
        for (char& c : out) c = asciiUpper(c);
        return out;
    }
    icu::UnicodeString unicode = toUnicode(text);
    unicode.toUpper(icu::Locale::getRoot());
    return toUTF8(unicode);
}

std::string lowercased(std::string_view text) {
    if (isASCII(text)) {
        std::string out(text);
        for (char& c : out) c = static_cast<char>(asciiLower(static_cast<unsigned char>(c)));
        return out;
    }
    icu::UnicodeString unicode = toUnicode(text);
    unicode.toLower(icu::Locale::getRoot());
    return toUTF8(unicode);
}

std::optional<std::pair<std::size_t, std::size_t>> findIgnoringCase(std::string_view haystack,
                                                                    std::string_view needle) {
    if (needle.empty()) return std::nullopt;
    if (isASCII(haystack) && isASCII(needle)) return findASCIIIgnoringCase(haystack, needle);
    return findFoldedIgnoringCase(haystack, needle);
}

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
    return findIgnoringCase(haystack, needle).has_value();
}

std::size_t characterCount(std::string_view text) {
    if (isASCII(text)) {
        // Every ASCII character is one cluster, except that CR LF is one.
        std::size_t count = text.size();
        for (std::size_t i = 1; i < text.size(); ++i) {
            if (text[i] == '\n' && text[i - 1] == '\r') --count;
        }
        return count;
    }
    icu::BreakIterator* iterator = characterBreakIterator();
    if (!iterator) {
        std::size_t count = 0;
        for (std::size_t i = 0; i < text.size(); ++count) i = decodeAt(text, i).next;
        return count;
    }
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
    if (U_FAILURE(status)) return 0;
    iterator->setText(utext, status);
    std::size_t count = 0;
    if (U_SUCCESS(status)) {
        iterator->first();
        while (iterator->next() != icu::BreakIterator::DONE) ++count;
    }
    // Detach the iterator from the text before the text goes away.
    icu::UnicodeString empty;
    iterator->setText(empty);
    utext_close(utext);
    return count;
}

int localizedStandardCompare(std::string_view a, std::string_view b) {
    if (icu::Collator* collator = standardCollator()) {
        UErrorCode status = U_ZERO_ERROR;
        UCollationResult result =
            collator->compareUTF8(icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())),
                                  icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())), status);
        if (U_SUCCESS(status)) return result == UCOL_LESS ? -1 : (result == UCOL_GREATER ? 1 : 0);
    }
    std::string la = lowercased(a);
    std::string lb = lowercased(b);
    return la < lb ? -1 : (la > lb ? 1 : 0);
}

std::string validUTF8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        Decoded d = decodeAt(text, i);
        if (d.codePoint == kReplacement && !(d.next - i == 3 && text.compare(i, 3, "\xEF\xBF\xBD") == 0)) {
            out.append("\xEF\xBF\xBD");
        } else {
            out.append(text.substr(i, d.next - i));
        }
        i = d.next;
    }
    return out;
}

std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(asciiLower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace orlinth::text
