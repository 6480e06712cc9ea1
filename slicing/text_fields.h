#pragma once

#include <QString>

#include <cstdint>
#include <stdexcept>

namespace korvel {

// The tile size text could not be read, or is not positive. what() is the
// description shown after the fixed message (UTF-8).
class NumberFormatError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Text with leading and trailing white space removed, white space being a
// fixed Unicode set (not QString::trimmed's idea of it); inner white space
// stays.
QString trimmed_text(const QString& text);

// Reads a tile size: an optional ASCII sign, then decimal digits of any
// script (Unicode category Nd), with single underscores allowed between two
// digits. Sizes beyond 64 bits are capped at the largest 64-bit value, which
// behaves the same as the exact size would, since no image side comes near
// it. Throws NumberFormatError when the text is no whole number or not above 0.
std::uint64_t read_tile_size(const QString& text);

}  // namespace korvel
