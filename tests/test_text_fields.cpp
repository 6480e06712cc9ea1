/*
 * Checks, through QString, how text typed into a field becomes a trimmed string, a file path or a
 * tile size, and how an image is then cut into numbered boxes. Most tests run a table of inputs
 * with their expected results, so a new rule is usually a new row. Path expectations differ
 * between Windows and other systems and are chosen at compile time. The quoted-path test also
 * depends on the disk, because what exists in the current folder decides whether quotes are part
 * of a name.
 */
#include "tests/support.h"
#include "slicing/field_path.h"
#include "slicing/paths.h"
#include "slicing/text_fields.h"
#include "slicing/tile_grid.h"

#include <QDir>

#include <filesystem>

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <tuple>
#include <utility>

using korvel::read_tile_size;
using korvel::trimmed_text;

TEST(TrimmedText, RemovesExactlyTheUnicodeWhiteSpaceSet)
{
    // The same run of blanks goes before and after the text, so both ends are tested against the
    // whole list, while the two spaces inside "a  b" must survive.
    const QString every_space = QString::fromUtf16(
        u"\u0020\t\n\r\v\f\u001c\u001d\u001e\u001f\u0085\u00a0\u1680\u2000\u2005\u200a\u2028\u2029\u202f\u205f"
        u"\u3000");
    EXPECT_EQ(trimmed_text(every_space + "a  b" + every_space), "a  b");
    // Characters outside the set stay, even where other libraries strip them.
    for (const char16_t kept : {u'\u200b', u'\ufeff', u'\u180e', u'\u0000'}) {
        // Built from QChar rather than from a literal, so that U+0000 becomes a real character of
        // the string and does not end it.
        const QString text = QString(QChar(kept)) + "x" + QChar(kept);
        // The kept characters are mostly invisible, so a failure prints the code unit as a number.
        EXPECT_EQ(trimmed_text(text), text) << int(kept);
    }
    EXPECT_EQ(trimmed_text(QString()), QString());
}

TEST(FieldPath, TakesThePathBetweenQuotesUnlessTheTextAsTypedNamesSomething)
{
    korvel_test::TempDir dir;
    // Relative names in the cases are looked up from the current folder, so it has to be one whose
    // contents the test controls. Declared after the folder object, this one is destroyed before
    // it.
    const korvel_test::CurrentFolder inside(dir.path());
    const struct {
        const char16_t* text;
        const char16_t* path;
    } cases[] = {
        {u"\"C:\\Users\\me\\图片\\地图.png\"", u"C:\\Users\\me\\图片\\地图.png"},  // Explorer's "copy as path"
        {u"\"/home/me/图片/地图.png\"", u"/home/me/图片/地图.png"},
        {u" \t\"a.png\"\u3000", u"a.png"},  // blanks outside the quotes are trimmed first
        {u"\"  my maps/a b.png \"", u"  my maps/a b.png "},  // inside them, kept
        {u" a.png ", u"a.png"},
        {u"\"a\"b.png\"", u"\"a\"b.png\""},  // a quote inside: not a quoted path
        {u"\"a.png", u"\"a.png"},
        {u"a.png\"", u"a.png\""},
        {u"\"", u"\""},
        {u"\"\"", u""},
        {u" \"\" ", u""},
        {u"", u""},
    };
    // This loop must run while the folder is still empty: a file whose name included the quotes
    // would change the expected result.
    for (const auto& c : cases) {
        const QString text = QString::fromUtf16(c.text);
        EXPECT_EQ(korvel::field_path(text), QString::fromUtf16(c.path)) << text.toStdString();
    }
#ifndef _WIN32
    // Elsewhere a name may hold quotes: what exists under the text as typed
    // is what the text names, a dangling symbolic link too.
    namespace fs = std::filesystem;
    korvel_test::write_bytes(dir / "\"file.png\"", {1});
    fs::create_directory(dir / "\"folder\"");
    // The target is never created, so a check that follows the link would report nothing there.
    // Only looking at the link itself finds it.
    fs::create_symlink(dir / "gone", dir / "\"link\"");
    // The opening quote belongs to this folder's name and the closing one to the file inside it.
    // The typed text "a/b.png" with its quotes therefore looks like a quoted path, yet names a
    // real file as it stands.
    fs::create_directory(dir / "\"a");
    korvel_test::write_bytes(dir / "\"a" / "b.png\"", {1});
    for (const char* typed : {"\"file.png\"", " \"folder\" ", "\"link\"", "\"a/b.png\""})
        EXPECT_EQ(korvel::field_path(typed), trimmed_text(typed)) << typed;
    // Nothing exists under this name with its quotes, so they are removed, although quoted names
    // lie beside it in the folder.
    EXPECT_EQ(korvel::field_path("\"other.png\""), "other.png");
#endif
}

TEST(TileSize, ReadsOrRejectsEveryFormOfText)
{
    // Sizes too large for 64 bits are held at this value, not rejected: 18446744073709551615 is
    // exactly it, and 400 nines give the same result.
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    const struct {
        QString text;
        std::optional<std::uint64_t> size;  // nothing: rejected
        // Rows without a reason leave this null, and the loop then only requires the message to
        // quote the rejected text.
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
        {QString::fromUtf16(u"\u0968\u096b\u096c"), 256},  // Devanagari
        {QString::fromUtf16(u"\U0001d7d0\U0001d7d3\U0001d7d4"), 256},  // mathematical bold, beyond the BMP
        {QString::fromUtf16(u"\U0001fbf2\u0665\u0f26"), 256},  // scripts mixed
        {QString::fromUtf16(u"\u4e8c\u4e94\u516d"), std::nullopt, "无法将 '二五六' 读作十进制整数"},  // Han numerals
        {QString::fromUtf16(u"\u2462"), std::nullopt, "无法将 '\u2462' 读作十进制整数"},  // circled digit: No, not Nd
        // A lone surrogate is no digit, and shows as '?' as QString::toUtf8 writes it.
        {QString::fromUtf16(u"1\xd835"), std::nullopt, "无法将 '1?' 读作十进制整数"},
    };
    for (const auto& c : cases) {
        // Cut to 20 characters, as some inputs have 400 digits.
        SCOPED_TRACE(c.text.left(20).toStdString());
        if (c.size) {
            EXPECT_EQ(read_tile_size(c.text), *c.size);
            continue;
        }
        try {
            read_tile_size(c.text);
            // Records the failure without leaving the test, so the remaining rows still run.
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
    // Rounding up as (length + size - 1) / size would wrap here: the sum becomes 0x7ffffffd and
    // the quotient 0 instead of 1.
    EXPECT_EQ(korvel::tiles_needed(0x7fffffff, max), 1u);
    EXPECT_EQ(korvel::tiles_needed(100000, 1), 100000u);

    // Column 1, row 1 starts at 512, 512. Its far edges would be at 1024 but are clipped to the
    // image, 900 by 700. Right and bottom lie one past the last pixel.
    const raster::Box last = korvel::tile_box(1, 1, 900, 700, 512);
    EXPECT_EQ(last.left, 512);
    EXPECT_EQ(last.top, 512);
    EXPECT_EQ(last.right, 900);
    EXPECT_EQ(last.bottom, 700);
    // The unclipped far edge is the largest unsigned 64-bit value, so it has to be clipped to the
    // image before it is narrowed to a signed coordinate.
    const raster::Box whole = korvel::tile_box(0, 0, 0x7fffffff, 3, max);
    EXPECT_EQ(whole.right, 0x7fffffff);
    EXPECT_EQ(whole.bottom, 3);
    // The last one-pixel column of the widest image: its right edge, 0x7ffffffe + 1, is just the
    // largest signed 32-bit value.
    const raster::Box edge = korvel::tile_box(0x7ffffffe, 0, 0x7fffffff, 1, 1);
    EXPECT_EQ(edge.left, 0x7ffffffe);
    EXPECT_EQ(edge.right, 0x7fffffff);
}

// The run counts tiles from 1, left to right, then top to bottom.
TEST(TileGrid, NumbersTilesInRowMajorOrderFromOne)
{
    const korvel::TileGrid grid(900, 700, 512);
    EXPECT_EQ(grid.columns, 2u);
    EXPECT_EQ(grid.rows, 2u);
    EXPECT_EQ(grid.count(), 4u);
    // Index 3 is the third tile: 3 - 1 = 2, which with two columns is row 1, column 0, hence left
    // 0 and top 512.
    const std::pair<std::uint64_t, raster::Box> boxes[] = {
        {1, {0, 0, 512, 512}}, {2, {512, 0, 900, 512}}, {3, {0, 512, 512, 700}}, {4, {512, 512, 900, 700}}};
    for (const auto& [index, box] : boxes) {
        SCOPED_TRACE(index);
        const raster::Box got = grid.box(index);
        // Ties the four edges into tuples, so one comparison covers the whole box.
        EXPECT_EQ(std::tie(got.left, got.top, got.right, got.bottom), std::tie(box.left, box.top, box.right, box.bottom));
    }
    const korvel::TileGrid one_column(1, 100000, 1);
    EXPECT_EQ(one_column.count(), 100000u);
    // The last valid index, equal to the count, falls in row 99999; with tiles one pixel high that
    // is also its top.
    EXPECT_EQ(one_column.box(100000).top, 99999);
}

TEST(Paths, JoinsANameToAFolderByThePlatformRule)
{
    // Separators already present stay as typed, and one is added only where it is needed: "out/"
    // gains none, and an empty folder leaves the name alone.
    const struct {
        const char16_t* folder;
        const char16_t* name;
        const char16_t* joined;
    } cases[] = {
#ifdef _WIN32
        {u"C:\\输出", u"切片_0.png", u"C:\\输出\\切片_0.png"},
        {u"C:\\输出\\", u"切片_0.png", u"C:\\输出\\切片_0.png"},  // a folder ending in a backslash
        {u"C:/输出/", u"切片_0.png", u"C:/输出/切片_0.png"},
        {u"C:/输出", u"切片_0.png", u"C:/输出\\切片_0.png"},
        {u"C:\\", u"a_0.png", u"C:\\a_0.png"},
        {u"C:", u"a_0.png", u"C:a_0.png"},  // relative to the drive's current folder
        {u"\\\\server\\share\\图片", u"a_0.png", u"\\\\server\\share\\图片\\a_0.png"},
        {u"\\\\server\\share\\", u"a_0.png", u"\\\\server\\share\\a_0.png"},
        {u"\\\\?\\C:\\长路径", u"a_0.png", u"\\\\?\\C:\\长路径\\a_0.png"},
        {u"\\\\?\\UNC\\server\\share", u"a_0.png", u"\\\\?\\UNC\\server\\share\\a_0.png"},
        {u"C:\\out", u"D:\\x_0.png", u"D:\\x_0.png"},  // another absolute name replaces the folder
        {u"C:\\out", u"D:x_0.png", u"D:x_0.png"},      // so does a name on another drive
        {u"C:\\out", u"\\x_0.png", u"C:\\x_0.png"},    // a rooted name keeps the drive
        {u"C:\\out", u"\\\\server\\share\\x_0.png", u"\\\\server\\share\\x_0.png"},
        {u"C:\\out", u"//server/share/x_0.png", u"//server/share/x_0.png"},
        {u"C:\\out", u"\\\\?\\D:\\x_0.png", u"\\\\?\\D:\\x_0.png"},
        {u"out", u"../up_0.png", u"out\\../up_0.png"},
        {u"", u"a_0.png", u"a_0.png"},
#else
        {u"out", u"slice_0.png", u"out/slice_0.png"},
        {u"out/", u"slice_0.png", u"out/slice_0.png"},
        {u"/输出/目录", u"切片_0.png", u"/输出/目录/切片_0.png"},
        {u"out", u"../up_0.png", u"out/../up_0.png"},
        {u"out", u"/abs/a_0.png", u"/abs/a_0.png"},
        {u"out\\", u"a_0.png", u"out\\/a_0.png"},  // a backslash is an ordinary character here
        {u"C:", u"a_0.png", u"C:/a_0.png"},
        {u"", u"a_0.png", u"a_0.png"},
#endif
    };
    for (const auto& c : cases) {
        const QString folder = QString::fromUtf16(c.folder);
        const QString name = QString::fromUtf16(c.name);
        EXPECT_EQ(korvel::join_path(folder, name), QString::fromUtf16(c.joined)) << folder.toStdString() << " + "
                                                                                 << name.toStdString();
    }
}

TEST(Paths, TextRoundTripsThroughPathsAndTheDefaultFolderIsNative)
{
    for (const char16_t* text : {u"输出 目录/切片_0.png", u"\U0001f5bc图"}) {
        const QString qtext = QString::fromUtf16(text);
        EXPECT_EQ(korvel::to_qstring(korvel::to_path(qtext)), qtext);
        // The round trip alone could hide two conversions that are wrong in opposite ways, so the
        // path's own UTF-8 is compared as well.
        const std::u8string path_utf8 = korvel::to_path(qtext).u8string();
        EXPECT_EQ(QString::fromUtf8(reinterpret_cast<const char*>(path_utf8.data()), path_utf8.size()), qtext);
    }
#ifdef _WIN32
    // The units go in as they are: no code page, and lone surrogates survive.
    const QString odd = QString::fromUtf16(u"a\xd800" u"b\xdc00");
    EXPECT_EQ(korvel::to_path(odd).native(), std::wstring(L"a\xd800" L"b\xdc00"));
    EXPECT_EQ(korvel::to_qstring(korvel::to_path(odd)), odd);
    // The home folder in backslashes, e.g. C:\users\<name>\Desktop\SlicedImages.
    EXPECT_EQ(korvel::default_output_dir(), QDir::toNativeSeparators(QDir::homePath()) + "\\Desktop\\SlicedImages");
    // QDir::homePath gives forward slashes on Windows too, so the home part needs converting as
    // much as the added folders.
    EXPECT_FALSE(korvel::default_output_dir().contains('/'));
#else
    EXPECT_EQ(korvel::default_output_dir(), QDir::homePath() + "/Desktop/SlicedImages");
#endif
}
