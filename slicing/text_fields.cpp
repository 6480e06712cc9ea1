#include "slicing/text_fields.h"

#include <QChar>
#include <QList>

#include <limits>

namespace korvel {
namespace {

bool is_white_space(char16_t c)
{
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || (c >= 0x1c && c <= 0x1f) || c == 0x85 || c == 0xa0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

NumberFormatError unreadable(const QString& text)
{
    return NumberFormatError(("无法将 '" + text + "' 读作十进制整数").toStdString());
}

}  // namespace

QString trimmed_text(const QString& text)
{
    // Every character of the set lies in the Basic Multilingual Plane, so a
    // surrogate never matches and the UTF-16 units can be tested one by one.
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && is_white_space(text[begin].unicode()))
        ++begin;
    while (end > begin && is_white_space(text[end - 1].unicode()))
        --end;
    return text.mid(begin, end - begin);
}

std::uint64_t read_tile_size(const QString& text)
{
    // Code points, so that digits beyond the Basic Multilingual Plane count;
    // a surrogate without its partner becomes U+FFFD, which is no digit.
    const QList<uint> points = text.toUcs4();
    qsizetype at = 0;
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
            if (!seen_digit || after_underscore)
                throw unreadable(text);
            after_underscore = true;
            continue;
        }
        const int digit = QChar::digitValue(c);
        if (digit < 0 || QChar::category(c) != QChar::Number_DecimalDigit)
            throw unreadable(text);
        seen_digit = true;
        after_underscore = false;
        const auto value = static_cast<std::uint64_t>(digit);
        magnitude = magnitude > (cap - value) / 10 ? cap : magnitude * 10 + value;
    }
    if (!seen_digit || after_underscore)
        throw unreadable(text);
    if (negative || magnitude == 0)
        throw NumberFormatError("分割大小必须大于0");
    return magnitude;
}

}  // namespace korvel
