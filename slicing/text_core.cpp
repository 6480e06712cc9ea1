/*
 * Converts and checks the UTF-16 text of a form: trimming, splitting into code points, encoding as
 * UTF-8 and reading a tile size. Both conversions share one walk that pairs surrogates.
 * read_tile_size works on the result of code_points, so a digit stored as two UTF-16 units is
 * looked up as one character, and its errors quote the input through to_utf8. No state is kept
 * between calls.
 */
#include "slicing/text_core.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>

namespace korvel {
namespace {

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || (c >= 0x1c && c <= 0x1f) || c == 0x85 || c == 0xa0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

// The zero of every run of decimal digits (Unicode category Nd, as of Qt
// 6.4's tables); each run is ten consecutive code points from its zero.
// tests/test_digit_table.cpp holds this against QChar for every code point.
constexpr std::array<char32_t, 66> digit_zeros = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,
    0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,
    0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,
    0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0,
    0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60,
    0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0,
};
// decimal_digit_value does a binary search in this table, so a zero inserted out of order must
// stop the build.
static_assert(std::is_sorted(digit_zeros.begin(), digit_zeros.end()));

bool is_high_surrogate(char16_t unit)
{
    return unit >= 0xd800 && unit <= 0xdbff;
}

bool is_low_surrogate(char16_t unit)
{
    return unit >= 0xdc00 && unit <= 0xdfff;
}

// Calls `emit(code_point, valid)` for each code point, `valid` false for a
// surrogate without its partner.
template <class Emit>
void for_each_code_point(std::u16string_view text, Emit emit)
{
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char16_t unit = text[at];
        // The bound is tested before the next unit is read. A high surrogate without a low one
        // after it consumes one unit, so the following unit is still examined by itself.
        if (is_high_surrogate(unit) && at + 1 < text.size() && is_low_surrogate(text[at + 1])) {
            // Each half carries ten bits. For D835 DFCE this is 0x10000 + (0x35 << 10) + 0x3ce =
            // 0x1d7ce.
            emit(0x10000 + ((char32_t(unit) - 0xd800) << 10) + (char32_t(text[at + 1]) - 0xdc00), true);
            ++at;
        } else {
            const bool lone = is_high_surrogate(unit) || is_low_surrogate(unit);
            emit(char32_t(unit), !lone);
        }
    }
}

NumberFormatError unreadable(std::u16string_view text)
{
    return NumberFormatError("无法将 '" + to_utf8(text) + "' 读作十进制整数");
}

}  // namespace

std::u16string_view trimmed_text(std::u16string_view text)
{
    // Every character of the set lies in the Basic Multilingual Plane, so a
    // surrogate never matches and the UTF-16 units can be tested one by one.
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_white_space(text[begin]))
        ++begin;
    // For text of white space alone begin has already reached end, so this loop does not run and
    // the result is empty.
    while (end > begin && is_white_space(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

int decimal_digit_value(char32_t c)
{
    // upper_bound finds the first zero above c, so the entry before it is the only run that can
    // hold c. For 0x39 that is 0x30, giving 9; for 0x3a the distance is 10, giving -1.
    const auto after = std::upper_bound(digit_zeros.begin(), digit_zeros.end(), c);
    // Below the first zero there is no entry before it to step back to.
    if (after == digit_zeros.begin())
        return -1;
    const char32_t zero = *std::prev(after);
    return c - zero < 10 ? static_cast<int>(c - zero) : -1;
}

std::u32string code_points(std::u16string_view text)
{
    std::u32string out;
    out.reserve(text.size());
    for_each_code_point(text, [&](char32_t c, bool valid) { out.push_back(valid ? c : 0xfffd); });
    return out;
}

std::string to_utf8(std::u16string_view text, char32_t lone_surrogate)
{
    std::string out;
    // A unit of the Basic Multilingual Plane needs at most three bytes, and a surrogate pair needs
    // four for its two units.
    out.reserve(text.size() * 3);
    for_each_code_point(text, [&](char32_t c, bool valid) {
        if (!valid)
            c = lone_surrogate;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    });
    return out;
}

std::uint64_t read_tile_size(std::u16string_view text)
{
    // White space is not skipped here: " 5" throws, so the text has to be trimmed beforehand.
    const std::u32string points = code_points(text);
    std::size_t at = 0;
    bool negative = false;
    if (at < points.size() && (points[at] == '+' || points[at] == '-')) {
        negative = points[at] == '-';
        ++at;
    }
    constexpr std::uint64_t cap = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t magnitude = 0;
    bool seen_digit = false;
    bool after_underscore = false;
    for (; at < points.size(); ++at) {
        const char32_t c = points[at];
        if (c == '_') {
            // Rejects "_1", "+_1" and "1__0"; an underscore at the end shows up only after the
            // loop.
            if (!seen_digit || after_underscore)
                throw unreadable(text);
            after_underscore = true;
            continue;
        }
        const int digit = decimal_digit_value(c);
        if (digit < 0)
            throw unreadable(text);
        seen_digit = true;
        after_underscore = false;
        const auto value = static_cast<std::uint64_t>(digit);
        // Compares before multiplying, so nothing wraps. From 1844674407370955161 a digit 5 still
        // fits exactly, while 6 gives the cap. Once capped, the value stays there, yet later
        // characters are still checked.
        magnitude = magnitude > (cap - value) / 10 ? cap : magnitude * 10 + value;
    }
    if (!seen_digit || after_underscore)
        throw unreadable(text);
    // Tested after the syntax, so "-5", "0" and "-0" get this message, but "-x" is reported as
    // unreadable.
    if (negative || magnitude == 0)
        throw NumberFormatError("分割大小必须大于0");
    return magnitude;
}

}  // namespace korvel
