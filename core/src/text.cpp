/*
 * Gives UTF-8 text helpers built on ICU: decoding one code point at a time with replacement for
 * ill-formed bytes, validating, repairing, trimming, lowercasing and escaping, plus small
 * byte-string utilities for ASCII comparison, slash stripping, decimal parsing, line splitting,
 * joining and errno text. next_code_point is the shared step: lossy_utf8, trim_white_space and
 * escape_controls walk their input with it. to_lower_full and escape_controls first pass the input
 * through lossy_utf8, so the ICU case mapper and the escaper only ever see well-formed input.
 */
#include "tuvrek/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace tuvrek {
namespace {

// Appended by lossy_utf8 in place of each ill-formed subpart.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Deleter that lets the unique_ptr in to_lower_full close the ICU case map on every return path.
struct CaseMapCloser {
    void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

}  // namespace

// U+FFFD for each maximal invalid subpart is what every other decoder the user might compare with
// does too.
char32_t next_code_point(std::string_view bytes, std::size_t& i) {
    // Precondition: i < bytes.size(). U8_NEXT_OR_FFFD reads one sequence at i and moves past it;
    // for an ill-formed subpart it skips just that subpart and yields 0xFFFD, so each call
    // advances by at least one byte.
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::int64_t>(bytes.size());
    auto at = static_cast<std::int64_t>(i);
    UChar32 c = 0;
    U8_NEXT_OR_FFFD(s, at, length, c);
    i = static_cast<std::size_t>(at);
    return static_cast<char32_t>(c);
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    // The output can be longer than the input, since one bad byte becomes three replacement bytes.
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t start = i;
        const char32_t c = next_code_point(bytes, i);
        // For example, the bytes 'a', 0xC3, 'b' give 'a', a replacement, 'b': 0xC3 lacks its
        // continuation byte, so it is one ill-formed subpart. Valid sequences keep their original
        // bytes.
        if (c == 0xFFFD) {
            text += kReplacement;  // a real U+FFFD has these same bytes
        } else {
            text.append(bytes.substr(start, i - start));
        }
    }
    return text;
}

bool is_valid_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::int64_t>(bytes.size());
    std::int64_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        // U8_NEXT sets c negative for an ill-formed sequence, so the first bad sequence ends the
        // check; empty input is valid.
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool is_alphanumeric(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    // True for the Alphabetic property, or for any Number general category: decimal digits, letter
    // numbers and other numbers.
    return u_isUAlphabetic(cp) != 0 || (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

std::string trim_white_space(std::string_view text) {
    // Ill-formed bytes count as U+FFFD, which is not white space, so they are never cut.
    std::size_t i = 0;
    // begin starts at text.size() as a "nothing kept yet" mark, and end is the offset just past
    // the last non-space code point. For example, "  ab " gives begin 2 and end 4, so the result
    // is "ab"; empty or all-space input leaves begin >= end and returns "".
    std::size_t begin = text.size();
    std::size_t end = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        if (!is_white_space(next_code_point(text, i))) {
            if (begin == text.size()) begin = start;
            end = i;
        }
    }
    if (begin >= end) return {};
    return std::string(text.substr(begin, end - begin));
}

std::string to_lower_full(std::string_view text) {
    const std::string source = lossy_utf8(text);
    if (source.empty()) return {};
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale with options 0 selects ICU's root case rules; if the map can't be opened,
    // the repaired text comes back unlowered.
    std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
    if (U_FAILURE(status) || !map) return source;
    const auto source_length = static_cast<int32_t>(source.size());
    // Full lowercasing can change the length, so the first try leaves 16 spare bytes. On
    // U_BUFFER_OVERFLOW_ERROR, ICU reports the needed length, and the second call gets exactly
    // that. The status must be reset first, because ICU calls do nothing when given a failed
    // status.
    std::string lowered(source.size() + 16, '\0');
    int32_t needed = ucasemap_utf8ToLower(map.get(), lowered.data(), static_cast<int32_t>(lowered.size()),
                                          source.data(), source_length, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        lowered.assign(static_cast<std::size_t>(needed), '\0');
        needed = ucasemap_utf8ToLower(map.get(), lowered.data(), needed, source.data(), source_length, &status);
    }
    if (U_FAILURE(status)) return source;
    // needed is the byte count written, so this trims the spare room.
    lowered.resize(static_cast<std::size_t>(needed));
    return lowered;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Only ASCII letters fold; every other byte, including bytes of multi-byte UTF-8, must match
    // exactly.
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

std::string_view strip_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) {
    // Accepts one leading '+'; the digit loop then rejects a sign, a space or a second '+'. Input
    // that is "+" alone is empty here and refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t value = 0;
    // Overflow such as "4294967296" gives result_out_of_range and so nullopt.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        // "a\r\nb\n" gives {"a", "b"}: a final newline adds no empty line. A '\r' is dropped only
        // before '\n', so an unterminated last line keeps its '\r'. Empty input gives no lines,
        // and "\n" gives one empty line.
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end == std::string_view::npos) {
            text = {};
        } else {
            text.remove_prefix(end + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        }
        lines.push_back(line);
    }
    return lines;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += separator;
        out += items[i];
    }
    return out;
}

std::string os_error_text(int errnum) {
    char buffer[256];
    // The GNU strerror_r may return a static string instead of filling the buffer.
    const char* description = strerror_r(errnum, buffer, sizeof buffer);
    // For example, "<description> (os error 13)".
    return std::string(description) + " (os error " + std::to_string(errnum) + ")";
}

std::string escape_controls(std::string_view text) {
    // Decoding first means ill-formed bytes appear as replacement characters instead of being
    // escaped byte by byte.
    const std::string decoded = lossy_utf8(text);
    std::string escaped;
    escaped.reserve(decoded.size());
    std::size_t i = 0;
    while (i < decoded.size()) {
        const std::size_t start = i;
        const char32_t c = next_code_point(decoded, i);
        char buffer[8];
        if (c < 0x20 || c == 0x7F) {
            std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(c));
            escaped += buffer;
        } else if (c >= 0x80 && c <= 0x9F) {
            std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
            escaped += buffer;
        } else {
            escaped.append(decoded, start, i - start);
        }
    }
    return escaped;
}

std::string escape_controls_by_line(std::string_view text) {
    std::string escaped;
    for (;;) {
        // Keeps each '\n' literal and escapes everything else, '\r' included; input with no '\n'
        // is escaped in one piece, and a trailing '\n' leaves an empty final piece.
        const std::size_t end = text.find('\n');
        escaped += escape_controls(text.substr(0, end));
        if (end == std::string_view::npos) return escaped;
        escaped += '\n';
        text.remove_prefix(end + 1);
    }
}

}  // namespace tuvrek
