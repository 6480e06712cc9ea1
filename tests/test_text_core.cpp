// The Qt-free text and path rules. These tests build with any toolchain:
// they run in the main suite and, cross-compiled, under Wine
// (scripts/windows-check), where the Windows path rules apply.

#include "slicing/path_core.h"
#include "slicing/text_core.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace {

std::string utf8(std::u16string_view text)
{
    return korvel::to_utf8(text);
}

TEST(TextCore, TrimsExactlyTheWhiteSpaceSet)
{
    const struct {
        std::u16string_view text, trimmed;
    } cases[] = {
        {u" \t\n\r\v\f\u001c\u001f\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000a  b\u3000 ",
         u"a  b"},
        {u"\u200bx\ufeff", u"\u200bx\ufeff"},  // zero-width space and BOM are kept
        {u"\u3000\u3000", u""},
        {u"", u""},
        {u" \U0001d7ce ", u"\U0001d7ce"},
        {u"\xd800 ", u"\xd800"},  // a lone surrogate is text like any other
    };
    for (const auto& c : cases) {
        const std::u16string_view trimmed = korvel::trimmed_text(c.text);
        EXPECT_EQ(trimmed, c.trimmed) << utf8(c.text);
        // The result is a view into the text, never a copy.
        EXPECT_TRUE(trimmed.empty() || (trimmed.data() >= c.text.data() &&
                                        trimmed.data() + trimmed.size() <= c.text.data() + c.text.size()));
    }
}

TEST(TextCore, ReadsTileSizesInEveryScript)
{
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    const struct {
        std::u16string_view text;
        std::optional<std::uint64_t> size;  // nothing: rejected
        const char* description;
    } cases[] = {
        {u"256", 256, nullptr},
        {u"+0_256", 256, nullptr},
        {u"\uff12\uff15\uff16", 256, nullptr},            // full-width
        {u"\u0968\u096b\u096c", 256, nullptr},            // Devanagari
        {u"\U0001d7d0\U0001d7d3\U0001d7d4", 256, nullptr},  // mathematical bold, beyond the BMP
        {u"\U0001fbf2\u0665\u0f26", 256, nullptr},        // scripts mixed
        {u"99999999999999999999999", max, nullptr},
        {u"0", std::nullopt, "分割大小必须大于0"},
        {u"-7", std::nullopt, "分割大小必须大于0"},
        {u"二五六", std::nullopt, "无法将 '二五六' 读作十进制整数"},  // Han numerals are no Nd digits
        {u"\u2462", std::nullopt, "无法将 '\u2462' 读作十进制整数"},  // circled digit: No, not Nd
        {u"12.5", std::nullopt, "无法将 '12.5' 读作十进制整数"},
        {u"2__5", std::nullopt, "无法将 '2__5' 读作十进制整数"},
        {u"_5", std::nullopt, "无法将 '_5' 读作十进制整数"},
        {u"\uff0b5", std::nullopt, "无法将 '\uff0b5' 读作十进制整数"},
        {u"", std::nullopt, "无法将 '' 读作十进制整数"},
        // A lone surrogate is no digit, and shows as '?' like QString::toUtf8.
        {u"1\xd835", std::nullopt, "无法将 '1?' 读作十进制整数"},
        {u"\xdfce", std::nullopt, "无法将 '?' 读作十进制整数"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8(c.text));
        try {
            const std::uint64_t size = korvel::read_tile_size(c.text);
            EXPECT_EQ(std::optional(size), c.size);
        } catch (const korvel::NumberFormatError& error) {
            EXPECT_FALSE(c.size) << error.what();
            if (c.description) {
                EXPECT_STREQ(error.what(), c.description);
            }
        }
    }
}

TEST(TextCore, DigitTableEdges)
{
    const struct {
        char32_t c;
        int value;
    } cases[] = {
        {U'0', 0},      {U'9', 9},      {U'/', -1},     {U':', -1},     {0, -1},        {0xff10, 0},
        {0xff19, 9},    {0xff1a, -1},   {0x1d7ce, 0},   {0x1d7ff, 9},   {0x1d800, -1},  {0x1fbf9, 9},
        {0x1fbfa, -1},  {0x3007, -1},   {0x10ffff, -1}, {0x110000, -1}, {0xffffffff, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(korvel::decimal_digit_value(c.c), c.value) << std::hex << std::uint32_t(c.c);
}

TEST(PathCore, TextRoundTripsThroughPaths)
{
    for (const std::u16string_view text :
         {std::u16string_view(u"输出 目录"), std::u16string_view(u"切片_0.png"), std::u16string_view(u"\U0001f5bc图")}) {
        const std::filesystem::path path = korvel::path_from_utf16(text);
        EXPECT_EQ(korvel::utf16_from_path(path), text);
        const std::u8string path_utf8 = path.u8string();
        EXPECT_EQ(std::string(path_utf8.begin(), path_utf8.end()), utf8(text));
    }
#ifdef _WIN32
    // The units go in as they are: no code page, and lone surrogates survive.
    const std::u16string odd = u"a\xd800" u"b\xdc00";
    EXPECT_EQ(korvel::path_from_utf16(odd).native(), std::wstring(L"a\xd800" L"b\xdc00"));
    EXPECT_EQ(korvel::utf16_from_path(korvel::path_from_utf16(odd)), odd);
#else
    EXPECT_EQ(korvel::path_from_utf16(u"a\xd800").native(), "a\xef\xbf\xbd");
    EXPECT_EQ(korvel::utf16_from_path(std::filesystem::path("a\xff\xe4\xb8")), u"a\ufffd\ufffd\ufffd");
    EXPECT_EQ(korvel::utf16_from_path(std::filesystem::path("\xc0\xaf\xed\xa0\x80")),
              u"\ufffd\ufffd\ufffd\ufffd\ufffd");  // overlong and surrogate forms
#endif
}

TEST(PathCore, JoinsANameToAFolderByThePlatformRule)
{
    const struct {
        std::u16string_view folder, name, joined;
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
    for (const auto& c : cases)
        EXPECT_EQ(korvel::join_path(c.folder, c.name), c.joined)
            << utf8(c.folder) << " + " << utf8(c.name) << " -> " << utf8(korvel::join_path(c.folder, c.name));
}

bool valid_utf8(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xc2 && lead < 0xe0 ? 2 : lead >= 0xe0 && lead < 0xf0 ? 3
                                                                   : lead >= 0xf0 && lead < 0xf5 ? 4
                                                                                                 : 0;
        if (length == 0 || at + length > text.size())
            return false;
        for (std::size_t i = 1; i < length; ++i)
            if ((static_cast<unsigned char>(text[at + i]) & 0xc0) != 0x80)
                return false;
        at += length;
    }
    return true;
}

TEST(PathCore, SystemErrorsAreDescribedInUtf8)
{
    const std::error_code errors[] = {
        std::make_error_code(std::errc::no_such_file_or_directory),
        std::error_code(3, std::system_category()),  // ERROR_PATH_NOT_FOUND on Windows, ESRCH elsewhere
        std::error_code(5, std::system_category()),  // ERROR_ACCESS_DENIED, EIO
    };
    for (const std::error_code& error : errors) {
        const std::string message = korvel::error_message(error);
        EXPECT_FALSE(message.empty());
        EXPECT_TRUE(valid_utf8(message)) << message;
        EXPECT_NE(message.back(), '\n');
#ifndef _WIN32
        EXPECT_EQ(message, error.message());
#endif
    }
}

}  // namespace
