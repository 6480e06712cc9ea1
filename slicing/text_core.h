#pragma once

// The form's text rules on UTF-16 text, with no Qt, so that they build and
// are tested with any C++ toolchain (the Windows check cross-compiles them).

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvel {

// The tile size text could not be read, or is not positive. what() is the
// description shown after the fixed message (UTF-8).
class NumberFormatError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Text with leading and trailing white space removed, white space being a
// fixed Unicode set (not QString::trimmed's idea of it); inner white space
// stays. The result is a part of `text`.
std::u16string_view trimmed_text(std::u16string_view text);

// Reads a tile size: an optional ASCII sign, then decimal digits of any
// script, with single underscores allowed between two digits. Sizes beyond
// 64 bits are capped at the largest 64-bit value, which behaves the same as
// the exact size would, since no image side comes near it.
// Throws NumberFormatError when the text is no whole number or not above 0.
std::uint64_t read_tile_size(std::u16string_view text);

// The value of a decimal digit (Unicode category Nd) of any script, or -1.
int decimal_digit_value(char32_t c);

// The code points of UTF-16 text; a surrogate without its partner becomes
// U+FFFD.
std::u32string code_points(std::u16string_view text);

// UTF-8 of UTF-16 text, a surrogate without its partner written as
// `lone_surrogate` ('?' as in QString::toUtf8, U+FFFD as in its
// toLocal8Bit on Unix).
std::string to_utf8(std::u16string_view text, char32_t lone_surrogate = U'?');

}  // namespace korvel
