#include "slicing/paths.h"
#include "slicing/text_fields.h"
#include "slicing/tile_grid.h"

#include <QDir>

#include <gtest/gtest.h>

#include <limits>
#include <optional>

using korvel::read_tile_size;
using korvel::trimmed_text;

TEST(TrimmedText, RemovesExactlyTheUnicodeWhiteSpaceSet)
{
    const QString every_space = QString::fromUtf16(
        u"\u0020\t\n\r\v\f\u001c\u001d\u001e\u001f\u0085\u00a0\u1680\u2000\u2005\u200a\u2028\u2029\u202f\u205f"
        u"\u3000");
    EXPECT_EQ(trimmed_text(every_space + "a  b" + every_space), "a  b");
    // Characters outside the set stay, even where other libraries strip them.
    for (const char16_t kept : {u'\u200b', u'\ufeff', u'\u180e', u'\u0000'}) {
        const QString text = QString(QChar(kept)) + "x" + QChar(kept);
        EXPECT_EQ(trimmed_text(text), text) << int(kept);
    }
    EXPECT_EQ(trimmed_text(QString()), QString());
}

TEST(TileSize, ReadsOrRejectsEveryFormOfText)
{
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    const struct {
        QString text;
        std::optional<std::uint64_t> size;  // nothing: rejected
        const char* description = nullptr;  // the exact reason, where fixed
    } cases[] = {
        {"256", 256},
        {"+256", 256},
        {"000256", 256},
        {QString::fromUtf16(u"\uff12\uff15\uff16"), 256},  // full-width digits
        {QString::fromUtf16(u"\u0662\u0665\u0666"), 256},  // Arabic-Indic digits
        {"2_56", 256},
        {"1", 1},
        {"18446744073709551615", max},
        {QString(400, '9'), max},
        {"0", std::nullopt, "分割大小必须大于0"},
        {"-5", std::nullopt, "分割大小必须大于0"},
        {"-000", std::nullopt, "分割大小必须大于0"},
        {"-" + QString(400, '9'), std::nullopt, "分割大小必须大于0"},
        {"12.5", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"2__56", std::nullopt},
        {"_256", std::nullopt},
        {"256_", std::nullopt},
        {"+-5", std::nullopt},
        {"+", std::nullopt},
        {"2 56", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {QString::fromUtf16(u"\uff0b256"), std::nullopt},  // full-width plus is no sign
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.left(20).toStdString());
        if (c.size) {
            EXPECT_EQ(read_tile_size(c.text), *c.size);
            continue;
        }
        try {
            read_tile_size(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const korvel::NumberFormatError& error) {
            if (c.description)
                EXPECT_STREQ(error.what(), c.description);
            else
                EXPECT_NE(QString::fromUtf8(error.what()).indexOf("'" + c.text + "'"), -1) << error.what();
        }
    }
}

TEST(TileGrid, CountsAndBoxesNeverOverflow)
{
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(korvel::tiles_needed(900, 512), 2u);
    EXPECT_EQ(korvel::tiles_needed(512, 512), 1u);
    EXPECT_EQ(korvel::tiles_needed(513, 512), 2u);
    EXPECT_EQ(korvel::tiles_needed(1, max), 1u);
    EXPECT_EQ(korvel::tiles_needed(0x7fffffff, max), 1u);
    EXPECT_EQ(korvel::tiles_needed(100000, 1), 100000u);

    const raster::Box last = korvel::tile_box(1, 1, 900, 700, 512);
    EXPECT_EQ(last.left, 512);
    EXPECT_EQ(last.top, 512);
    EXPECT_EQ(last.right, 900);
    EXPECT_EQ(last.bottom, 700);
    const raster::Box whole = korvel::tile_box(0, 0, 0x7fffffff, 3, max);
    EXPECT_EQ(whole.right, 0x7fffffff);
    EXPECT_EQ(whole.bottom, 3);
    const raster::Box edge = korvel::tile_box(0x7ffffffe, 0, 0x7fffffff, 1, 1);
    EXPECT_EQ(edge.left, 0x7ffffffe);
    EXPECT_EQ(edge.right, 0x7fffffff);
}

TEST(Paths, JoinsAsThePlatformDoesAndRoundTripsUnicode)
{
    EXPECT_EQ(korvel::join_path("out", "slice_0.png"), "out/slice_0.png");
    EXPECT_EQ(korvel::join_path("out/", "slice_0.png"), "out/slice_0.png");
    EXPECT_EQ(korvel::join_path("out", "../up_0.png"), "out/../up_0.png");
    EXPECT_EQ(korvel::join_path("out", "/abs/a_0.png"), "/abs/a_0.png");
    EXPECT_EQ(korvel::join_path("", "a_0.png"), "a_0.png");
    const QString chinese = QString::fromUtf8("输出 目录/切片_0.png");
    EXPECT_EQ(korvel::to_qstring(korvel::to_path(chinese)), chinese);
    EXPECT_EQ(korvel::default_output_dir(), QDir::homePath() + "/Desktop/SlicedImages");
}
