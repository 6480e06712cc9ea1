// The file I/O under the codecs, on folder and file names in Chinese. On
// Windows (and under Wine) every name must go through UTF-16.

#include "raster/error.h"
#include "raster/file.h"
#include "raster/image.h"
#include "raster/limits.h"
#include "raster/memory/memory.h"
#include "slicing/paths.h"

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using korvel::join_path;
using korvel::to_path;
using korvel::to_qstring;

namespace {

// A fresh folder under the system's temporary folder, itself with a Chinese
// name, removed afterwards.
class ChineseTempDir {
public:
    ChineseTempDir()
    {
        // ctest runs tests side by side, each in a process of its own.
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        const std::string digits = std::to_string(stamp) + "-" + std::to_string(std::random_device{}());
        text_ = join_path(to_qstring(fs::temp_directory_path()), "korvel 测试 " + QString::fromStdString(digits));
        fs::create_directories(to_path(text_));
    }
    ~ChineseTempDir()
    {
        std::error_code ec;
        fs::remove_all(to_path(text_), ec);
    }
    const QString& text() const { return text_; }

private:
    QString text_;
};

std::vector<std::uint8_t> read_all(const fs::path& path)
{
    raster::File file = raster::open_for_reading(path);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(raster::bytes_left(file.get())));
    raster::ReadOutcome outcome;
    EXPECT_EQ(raster::read_some(file.get(), bytes.data(), bytes.size(), outcome), bytes.size());
    std::uint8_t extra = 0;
    EXPECT_EQ(raster::read_some(file.get(), &extra, 1, outcome), 0u);
    EXPECT_TRUE(outcome.hit_eof);
    EXPECT_FALSE(outcome.io_failed);
    return bytes;
}

TEST(FileIo, WritesAndReadsUnderChineseNamesInEveryFolderForm)
{
    ChineseTempDir temp;
    const QString& base = temp.text();
    // Each folder is written to the way the form's text names it.
    const struct {
        QString folder;
        QString name;
    } cases[] = {
        {base + "/输出目录", "切片_0.png"},
        {base + "/输出 目录/子目录/", "前缀_1_后缀.jpg"},
        {base + "/\U0001f5bc 图片", "slice_2.png"},
#ifdef _WIN32
        {base + "\\反斜杠结尾\\", "切片_3.png"},  // the folder text ends in a backslash
        {"\\\\?\\" + base + "\\长路径前缀", "切片_4.png"},
        {base + "\\..\\" + to_qstring(to_path(base).filename()) + "\\上一级", "切片_5.png"},
#endif
    };
    std::uint8_t seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE((c.folder + " + " + c.name).toStdString());
        const fs::path folder = to_path(c.folder);
        fs::create_directories(folder);
        const fs::path file = to_path(join_path(c.folder, c.name));
        const std::vector<std::uint8_t> bytes(1000 + seed, seed);
        raster::write_file(file, bytes);
        EXPECT_EQ(read_all(file), bytes);
        EXPECT_EQ(fs::file_size(file), bytes.size());
        // The folder lists the name exactly: no code page stood in between.
        QStringList listed;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
            listed.push_back(to_qstring(entry.path().filename()));
        EXPECT_EQ(listed, QStringList{c.name});
        ++seed;
    }
#ifdef _WIN32
    // The temporary folder lies on a drive: the names above went through
    // drive-letter paths.
    const QString drive = to_qstring(to_path(base).root_name());
    ASSERT_EQ(drive.size(), 2) << base.toStdString();
    EXPECT_EQ(drive[1], ':');
    const std::vector<std::uint8_t> small{1, 2, 3};
    raster::write_file(to_path(drive + "\\" + to_qstring(to_path(base).relative_path()) + "\\盘符.bin"), small);
    EXPECT_EQ(read_all(to_path(base + "/盘符.bin")), small);
#endif
}

TEST(FileIo, FailuresNameThePathInUtf8AndLeaveNothing)
{
    ChineseTempDir temp;
    const QString missing = join_path(temp.text(), "不存在.png");
    const QString folder = join_path(temp.text(), "文件夹");
    fs::create_directory(to_path(folder));
    const QString unwritable = join_path(join_path(temp.text(), "没有此目录"), "切片_0.png");
    const struct {
        QString path;
        bool write;
        const char* opening;
    } cases[] = {
        {missing, false, "文件读写失败: 无法打开文件 '"},
        {folder, false, "文件读写失败: 无法打开文件 '"},
        {unwritable, true, "文件读写失败: 无法写入文件 '"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const fs::path path = to_path(c.path);
        try {
            if (c.write)
                raster::write_file(path, std::vector<std::uint8_t>{1});
            else
                raster::open_for_reading(path);
            ADD_FAILURE() << "no error";
        } catch (const raster::Error& error) {
            EXPECT_EQ(error.kind(), raster::ErrorKind::io);
            EXPECT_EQ(std::string(error.what()).rfind(c.opening + c.path.toStdString() + "': ", 0), 0u) << error.what();
            EXPECT_EQ(raster::display_path(path), c.path.toStdString());
        }
        EXPECT_EQ(fs::exists(path), !c.write && c.path == folder);
    }
}

TEST(FileIo, BytesLeftKeepsThePosition)
{
    ChineseTempDir temp;
    const fs::path path = to_path(join_path(temp.text(), "数据.bin"));
    std::vector<std::uint8_t> bytes(5000);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7);
    raster::write_file(path, bytes);
    {
        raster::File file = raster::open_for_reading(path);
        std::vector<std::uint8_t> head(1234);
        raster::ReadOutcome outcome;
        ASSERT_EQ(raster::read_some(file.get(), head.data(), head.size(), outcome), head.size());
        EXPECT_EQ(raster::bytes_left(file.get()), 5000 - 1234);
        std::uint8_t next = 0;
        ASSERT_EQ(raster::read_some(file.get(), &next, 1, outcome), 1u);
        EXPECT_EQ(next, bytes[1234]);
        EXPECT_FALSE(outcome.hit_eof || outcome.io_failed);
    }
    // An empty write still makes the file, emptied. (Closed first: Windows
    // will not rename over a file that is open.)
    raster::write_file(path, {});
    EXPECT_EQ(fs::file_size(path), 0u);
}

TEST(FileIo, SystemErrorsAreDescribedInUtf8)
{
    const std::error_code errors[] = {
        std::make_error_code(std::errc::no_such_file_or_directory),
        std::error_code(3, std::system_category()),  // ERROR_PATH_NOT_FOUND on Windows, ESRCH elsewhere
        std::error_code(5, std::system_category()),  // ERROR_ACCESS_DENIED, EIO
    };
    for (const std::error_code& error : errors) {
        const std::string message = raster::system_error_text(error);
        EXPECT_FALSE(message.empty());
        // Valid UTF-8 whatever the code page: no character is lost on the way.
        EXPECT_FALSE(QString::fromUtf8(message).contains(QChar::ReplacementCharacter)) << message;
        EXPECT_NE(message.back(), '\n');
#ifndef _WIN32
        EXPECT_EQ(message, error.message());
#endif
    }
}

TEST(Memory, AsksTheSystemBeforeHugeImages)
{
    const std::optional<std::uint64_t> available = raster::available_memory();
    ASSERT_TRUE(available);
    EXPECT_GT(*available, std::uint64_t{16} << 20);
    EXPECT_NO_THROW(raster::reserve_check(std::uint64_t{1} << 20, 512, 512));
    try {
        raster::reserve_check(std::uint64_t{1} << 62, 0x7fffffff, 0x7fffffff);
        ADD_FAILURE() << "no error";
    } catch (const raster::Error& error) {
        EXPECT_EQ(error.kind(), raster::ErrorKind::too_large);
        EXPECT_EQ(std::string(error.what()).rfind("图像过大，内存不足: 2147483647 x 2147483647 像素的图像需要 ", 0), 0u)
            << error.what();
    }
    std::vector<std::uint8_t> buffer(std::size_t{5} << 20);
    raster::prefer_huge_pages(buffer.data(), buffer.size());  // a hint; must not disturb the buffer
    EXPECT_EQ(buffer[buffer.size() - 1], 0);
}

// Readers that choose their layout while reading ask for the worst case; an
// image of a layout larger than that could pass the check and still not fit.
TEST(Memory, WorstCaseCoversEveryLayout)
{
    using raster::Layout;
    std::uint64_t largest = 0;
    for (const Layout layout :
         {Layout::grey, Layout::grey_alpha, Layout::palette, Layout::rgb, Layout::rgba, Layout::cmyk})
        for (const int depth : {1, 2, 4, 8, 16}) {
            raster::Image image;
            image.layout = layout;
            image.depth = depth;
            largest = std::max<std::uint64_t>(largest, image.bytes_per_pixel());
        }
    EXPECT_EQ(largest, raster::limits::most_bytes_per_pixel);
}

}  // namespace
