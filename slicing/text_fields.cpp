#include "slicing/text_fields.h"

#include <QChar>
#include <QList>

#include <limits>

namespace korvel {
namespace {

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || (c >= 0x1c && c <= 0x1f) || c == 0x85 || c == 0xa0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

NumberFormatError unreadable(const QString& text)
{
    return NumberFormatError(QStringLiteral("无法将 '%1' 读作十进制整数").arg(text).toStdString());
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
    const QList<uint> code_points = text.toUcs4();
    qsizetype at = 0;
    bool negative = false;
    if (at < code_points.size() && (code_points[at] == '+' || code_points[at] == '-')) {
        negative = code_points[at] == '-';
        ++at;
    }
    constexpr std::uint64_t cap = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t magnitude = 0;
    bool seen_digit = false;
    bool after_underscore = false;
    for (; at < code_points.size(); ++at) {
        const char32_t c = code_points[at];
        if (c == '_') {
            if (!seen_digit || after_underscore)
                throw unreadable(text);
            after_underscore = true;
            continue;
        }
        const int digit = QChar::category(c) == QChar::Number_DecimalDigit ? QChar::digitValue(c) : -1;
        if (digit < 0)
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
