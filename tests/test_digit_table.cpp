// The Qt-free rules against Qt's own: the digit table against QChar for
// every code point, so the two cannot drift apart, and the text and path
// conversions against what the QString faces use.

#include "slicing/path_core.h"
#include "slicing/paths.h"
#include "slicing/text_core.h"
#include "slicing/text_fields.h"

#include <QChar>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(DigitTable, MatchesQtForEveryCodePoint)
{
    int digits = 0;
    for (char32_t c = 0; c <= 0x10ffff; ++c) {
        const int expected = QChar::category(c) == QChar::Number_DecimalDigit ? QChar::digitValue(c) : -1;
        ASSERT_EQ(korvel::decimal_digit_value(c), expected) << std::hex << std::uint32_t(c);
        digits += expected >= 0;
    }
    EXPECT_EQ(digits, 660);
}

// Random UTF-16 text biased towards what goes wrong: surrogates (paired or
// not), non-ASCII and supplementary characters.
QString random_text(std::mt19937& random)
{
    static constexpr char16_t pieces[] = {u'a', u'5', u'_', u' ', u'\u3000', u'\u0665', u'\uff15', u'中',
                                          u'\xd835', u'\xdfce', u'\xd800', u'\xdc00', u'\ufffd', u'\u0080'};
    QString text;
    const int length = int(random() % 8);
    for (int i = 0; i < length; ++i)
        text.append(QChar(pieces[random() % std::size(pieces)]));
    return text;
}

TEST(CoreAgainstQt, ConversionsAgreeOnAnyText)
{
    std::mt19937 random(7);
    for (int i = 0; i < 20000; ++i) {
        const QString text = random_text(random);
        const std::u16string_view view = korvel::utf16_view(text);
        ASSERT_EQ(korvel::to_utf8(view), text.toStdString());
        const QList<uint> qt_points = text.toUcs4();
        ASSERT_EQ(korvel::code_points(view), std::u32string(qt_points.begin(), qt_points.end()));
        // The core path is Qt's own encoding of file names on this system.
        const std::filesystem::path path = korvel::path_from_utf16(view);
        ASSERT_EQ(path.native(), korvel::to_path(text).native());
        // Back from a path, the two agree on anything that was valid text.
        if (!text.isValidUtf16())
            continue;
        ASSERT_EQ(korvel::utf16_from_path(path), korvel::utf16_view(korvel::to_qstring(path)));
        ASSERT_EQ(korvel::join_path(view, u"切片_0.png"),
                  korvel::utf16_view(korvel::join_path(text, QString::fromUtf8("切片_0.png"))));
    }
}

}  // namespace
