#include "tests/app_harness.h"
#include "tests/support.h"
#include "slicing/paths.h"

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QApplication>
#include <QBuffer>
#include <QCursor>
#include <QDir>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace fs = std::filesystem;
using namespace korvel_test;

namespace {

const QString done_title = "完成";
const QString error_title = "错误";

fs::path make_png(const fs::path& path, int width, int height, QImage::Format format = QImage::Format_RGB888)
{
    EXPECT_TRUE(pattern_image(width, height, format).save(qpath(path), "PNG"));
    return path;
}

QString completion_text(int tiles, const QString& folder)
{
    return "图像分割完成！\n共生成 " + QString::number(tiles) + " 个图像块\n保存路径: " + folder;
}

}  // namespace

TEST(SlicingRun, CutsThe900By700ExampleIntoFourExactTiles)
{
    TempDir dir;
    const fs::path source = make_png(dir / "source.png", 900, 700);
    const QString out = qpath(dir / "out");
    AppHarness harness;
    harness.run(qpath(source), out);

    const ShownBox& box = harness.only_box();
    EXPECT_EQ(box.kind, "information");
    EXPECT_EQ(box.title, done_title);
    EXPECT_EQ(box.text, completion_text(4, out));

    const QImage original = decode_independently(source);
    const struct {
        const char* name;
        QRect box;
    } tiles[] = {{"slice_0.png", {0, 0, 512, 512}},
                 {"slice_1.png", {512, 0, 388, 512}},
                 {"slice_2.png", {0, 512, 512, 188}},
                 {"slice_3.png", {512, 512, 388, 188}}};
    QStringList expected_list;
    for (const auto& tile : tiles) {
        const fs::path path = dir / "out" / tile.name;
        expected_list << out + QDir::separator() + tile.name;  // C:\...\out\slice_0.png on Windows
        const auto difference = compare_with_box(decode_independently(path), original, tile.box);
        EXPECT_FALSE(difference) << tile.name << ": " << *difference;
    }
    EXPECT_EQ(harness.listed(), expected_list);
    EXPECT_EQ(harness.app.slice_size, 512u);
}

TEST(SlicingRun, ChecksItsInputsInOrderAndStopsAtTheFirstFailure)
{
    TempDir dir;
    const QString source = qpath(make_png(dir / "source.png", 20, 10));
    const QString missing = qpath(dir / "missing.png");
    const QString out = qpath(dir / "out");
    write_bytes(dir / "a_file", {1, 2, 3});
    const struct {
        const char* name;
        QString size, source, output;
        QString text;  // exact, or the start of it when it ends in ": "
    } cases[] = {
        {"zero size, source not checked", "0", "", out, "分割大小设置错误: 分割大小必须大于0"},
        {"negative size", "-5", source, out, "分割大小设置错误: 分割大小必须大于0"},
        {"unreadable size", "12.5", source, out, "分割大小设置错误: 无法将 '12.5' 读作十进制整数"},
        {"empty size", "", source, out, "分割大小设置错误: 无法将 '' 读作十进制整数"},
        {"empty source", "512", "  ", out, "请选择源图像"},
        {"quoted empty source", "512", " \"\" ", out, "请选择源图像"},
        {"missing source", "512", missing, out, "源图像文件不存在"},
        {"empty output", "512", source, QString::fromUtf16(u" \u3000"), "无法创建输出目录: "},
        {"quoted empty output", "512", source, "\"\"", "无法创建输出目录: "},
        {"output below a file", "512", source, qpath(dir / "a_file" / "sub"), "无法创建输出目录: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarness harness;
        const QString earlier_run = harness.list_an_earlier_run();
        harness.run(c.source, c.output, c.size);
        const ShownBox& box = harness.only_box();
        EXPECT_EQ(box.kind, "error");
        EXPECT_EQ(box.title, error_title);
        if (c.text.endsWith(": "))
            EXPECT_TRUE(box.text.startsWith(c.text) && box.text.size() > c.text.size()) << box.text.toStdString();
        else
            EXPECT_EQ(box.text, c.text);
        EXPECT_EQ(harness.listed(), QStringList{earlier_run});
        EXPECT_TRUE(harness.trace().empty());
    }
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(SlicingRun, ReadsEveryFieldTrimmed)
{
    TempDir dir;
    const fs::path source = make_png(dir / "source.png", 30, 30);
    const QString blanks = QString::fromUtf16(u" \t\u3000\u00a0");
    AppHarness harness;
    harness.run(blanks + qpath(source) + blanks, blanks + qpath(dir / "out") + blanks,
                blanks + QString::fromUtf16(u"\uff11\uff16") + blanks, blanks + "pre" + blanks, blanks + "post\u2003");
    EXPECT_EQ(harness.only_box().kind, "information");
    EXPECT_EQ(harness.app.source_image_path, qpath(source));
    EXPECT_EQ(harness.app.output_dir, qpath(dir / "out"));
    EXPECT_EQ(harness.app.slice_size, 16u);
    EXPECT_EQ(harness.listed().size(), 4);
    EXPECT_TRUE(fs::exists(dir / "out" / "pre_3_post.png"));
}

// As Windows Explorer's "copy as path" gives them; the fields keep what was
// pasted, and the run, its list and its box use the path between the quotes.
TEST(SlicingRun, ReadsAQuotedSourceAndOutputAsThePathsBetweenTheQuotes)
{
    TempDir dir;
    const fs::path source = make_png(dir / korvel::to_path(QString::fromUtf8("源 图.png")), 30, 30);
    const QString out = qpath(dir / korvel::to_path(QString::fromUtf8("输出 目录")));
    fs::create_directory(dir / "current");
    const CurrentFolder current(dir / "current");
    const QString typed_source = " \"" + qpath(source) + "\" ";
    const QString typed_output = "\"" + out + "\"";
    AppHarness harness;
    harness.run(typed_source, typed_output, "16");

    EXPECT_EQ(harness.only_box().text, completion_text(4, out));
    EXPECT_EQ(harness.app.source_entry->text(), typed_source);
    EXPECT_EQ(harness.app.output_entry->text(), typed_output);
    EXPECT_EQ(harness.app.source_image_path, qpath(source));
    EXPECT_EQ(harness.app.output_dir, out);
    ASSERT_EQ(harness.listed().size(), 4);
    EXPECT_EQ(harness.listed()[3], out + QDir::separator() + "slice_3.png");
    EXPECT_TRUE(fs::exists(dir / korvel::to_path(QString::fromUtf8("输出 目录")) / "slice_3.png"));
    EXPECT_TRUE(fs::is_empty(dir / "current"));  // no folder named after the quoted text
}

#ifndef _WIN32
// Where a name may hold quotes, a file or folder so named is what the text
// as typed names.
TEST(SlicingRun, TakesQuotesAsPartOfANameThatExists)
{
    TempDir dir;
    const CurrentFolder current(dir.path());
    make_png(dir / "\"q.png\"", 20, 20);
    fs::create_directory(dir / "\"out\"");
    AppHarness harness;
    harness.run("\"q.png\"", "\"out\"", "16");

    EXPECT_EQ(harness.only_box().text, completion_text(4, "\"out\""));
    EXPECT_EQ(harness.app.source_image_path, "\"q.png\"");
    EXPECT_EQ(harness.app.output_dir, "\"out\"");
    ASSERT_EQ(harness.listed().size(), 4);
    EXPECT_EQ(harness.listed()[3], "\"out\"/slice_3.png");
    EXPECT_TRUE(fs::exists(dir / "\"out\"" / "slice_3.png"));
    EXPECT_FALSE(fs::exists(dir / "out"));
}
#endif

TEST(SlicingRun, SizesAtLeastAsLargeAsTheImageGiveOneWholeTile)
{
    TempDir dir;
    const fs::path source = make_png(dir / "source.png", 70, 40);
    for (const QString& size : {QString("70"), QString("71"), QString("9223372036854775808"), QString(400, '7')}) {
        SCOPED_TRACE(size.left(20).toStdString());
        AppHarness harness;
        harness.run(qpath(source), qpath(dir / "out"), size);
        EXPECT_EQ(harness.only_box().text, completion_text(1, qpath(dir / "out")));
        EXPECT_EQ(harness.listed(), QStringList{qpath(dir / "out" / "slice_0.png")});
        EXPECT_EQ(decode_independently(dir / "out" / "slice_0.png").size(), QSize(70, 40));
    }
}

TEST(SlicingRun, NamesTilesFromPrefixNumberAndSuffix)
{
    TempDir dir;
    const fs::path source = make_png(dir / "source.png", 3, 2);
    fs::create_directories(dir / "out" / "sub");
    const struct {
        QString prefix, suffix, format;
        const char* fourth;  // the file of tile number 3, relative to the output folder
    } cases[] = {
        {"slice", "", "png", "slice_3.png"},
        {"slice", "hd", "jpg", "slice_3_hd.jpg"},
        {"", "", "png", "3.png"},
        {"", "hd", "png", "3_hd.png"},
        {QString::fromUtf8("切片 图"), QString::fromUtf8("高清"), "png", "切片 图_3_高清.png"},
        {"sub/t", "", "png", "sub/t_3.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fourth);
        AppHarness harness;
        harness.run(qpath(source), qpath(dir / "out"), "1", c.prefix, c.suffix, c.format);
        EXPECT_EQ(harness.only_box().kind, "information");
        ASSERT_EQ(harness.listed().size(), 6);
        EXPECT_EQ(harness.listed()[3], qpath(dir / "out") + QDir::separator() + QString::fromUtf8(c.fourth));
        EXPECT_TRUE(fs::is_regular_file(dir / "out" / korvel::to_path(QString::fromUtf8(c.fourth))));
    }
}

TEST(SlicingRun, CreatesAMissingOutputFolderWithItsParentsEvenIfTheSourceFails)
{
    TempDir dir;
    write_bytes(dir / "not_an_image.png", {'h', 'e', 'l', 'l', 'o'});
    AppHarness harness;
    const fs::path deep = dir / "a" / "b" / "c";
    harness.run(qpath(dir / "not_an_image.png"), qpath(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(harness.only_box().text.startsWith("分割图像时出错: "));
}

TEST(SlicingRun, FailuresBeforeTheFirstTileKeepTheEarlierListAndLaterOnesEmptyIt)
{
    TempDir dir;
    const fs::path good = make_png(dir / "good.png", 8, 8);
    const std::vector<std::uint8_t> bytes = read_bytes(good);
    write_bytes(dir / "truncated.png", {bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 2)});
    write_bytes(dir / "text.png", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
    fs::create_directories(dir / "folder.png");
    write_bytes(dir / "file_as_output", {0});
    const struct {
        const char* name;
        fs::path source, output;
        bool list_emptied;
    } cases[] = {
        {"folder as source", dir / "folder.png", dir / "out", false},
        {"unrecognised content", dir / "text.png", dir / "out", false},
        {"truncated pixel data", dir / "truncated.png", dir / "out", true},
        {"output names a file", good, dir / "file_as_output", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarness harness;
        const QString earlier_run = harness.list_an_earlier_run();
        harness.run(qpath(c.source), qpath(c.output), "4");
        const ShownBox& box = harness.only_box();
        EXPECT_EQ(box.title, error_title);
        EXPECT_TRUE(box.text.startsWith("分割图像时出错: ")) << box.text.toStdString();
        EXPECT_GT(box.text.size(), QString("分割图像时出错: ").size() + 4);
        EXPECT_EQ(harness.listed(), c.list_emptied ? QStringList{} : QStringList{earlier_run});
        // The trace comes after the box, and names the failure's kind and context.
        EXPECT_TRUE(box.trace_so_far.empty());
        EXPECT_NE(harness.trace().find("Korvel: slicing failed"), std::string::npos) << harness.trace();
        const char* context = c.list_emptied ? "while cutting tile 1 of 4 (column 0, row 0)" : "while opening";
        EXPECT_NE(harness.trace().find(context), std::string::npos) << harness.trace();
    }
    EXPECT_FALSE(fs::exists(dir / "out" / "slice_0.png"));
}

// A BMP with a 40-byte header, 32 bits a pixel and bit masks (compression
// 3), followed by `pixel_bytes` bytes of 0x7f.
std::vector<std::uint8_t> masked_bmp(std::int32_t width, std::int32_t height, std::uint32_t green_mask,
                                     std::size_t pixel_bytes)
{
    std::vector<std::uint8_t> out;
    auto le = [&out](std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    out = {'B', 'M'};
    le(66 + pixel_bytes, 4);
    le(0, 4);
    le(66, 4);  // where the pixels start
    le(40, 4);
    le(static_cast<std::uint32_t>(width), 4);
    le(static_cast<std::uint32_t>(height), 4);
    le(1, 2);
    le(32, 2);
    le(3, 4);
    out.resize(out.size() + 20, 0);  // image size, resolution, palette counts
    le(0x00ff0000, 4);
    le(green_mask, 4);
    le(0x000000ff, 4);
    out.resize(out.size() + pixel_bytes, 0x7f);
    return out;
}

// Damage that the header check or the reader finds when the file is opened
// still lets the run start: the list is emptied, then the first tile fails
// and nothing is written. A header the reader cannot take at all is still
// refused while opening, before the list is touched.
namespace {

struct Damage {
    const char* file;
    const char* reason;
    bool list_emptied = true;
};

const Damage damages[] = {
    {"short.bmp", "pixels need"},
    {"colourless.bmp", "bit masks"},
    {"huge.bmp", "MB 内存"},
    {"short.icns", "short.icns"},
    {"no-planes.bmp", "no-planes.bmp", false},
};

void PrintTo(const Damage& damage, std::ostream* out)
{
    *out << damage.file;
}

class DamageFoundWhileOpening : public testing::TestWithParam<Damage> {};

}  // namespace

TEST_P(DamageFoundWhileOpening, FailsAtTheFirstTile)
{
    const Damage& c = GetParam();
    const std::string file = c.file;
    TempDir dir;
    const fs::path good = make_png(dir / "good.png", 8, 8);
    const fs::path plain_bmp = dir / "plain.bmp";
    ASSERT_TRUE(pattern_image(8, 6, QImage::Format_RGB888).save(qpath(plain_bmp), "BMP"));
    const std::vector<std::uint8_t> bmp = read_bytes(plain_bmp);
    if (file == "short.bmp") {
        write_bytes(dir / file, {bmp.begin(), bmp.end() - 20});
    } else if (file == "colourless.bmp") {
        write_bytes(dir / file, masked_bmp(4, 2, 0, 32));
    } else if (file == "huge.bmp") {
        // Over 4 EB of RLE8 pixels, which are decoded whole: more than any
        // machine has.
        std::vector<std::uint8_t> rle = masked_bmp(0x7fffffff, -0x7fffffff, 0, 64);
        rle[28] = 8;  // bits a pixel
        rle[30] = 1;  // BI_RLE8
        write_bytes(dir / file, rle);
    } else if (file == "short.icns") {
        // Qt's ICNS reader finds the size only by reading the image. Its
        // plugin is one of Qt's image formats module, which not every Qt has.
        KORVEL_REQUIRE_QT_WRITERS("icns");
        QByteArray icns;
        QBuffer buffer(&icns);
        ASSERT_TRUE(buffer.open(QIODevice::WriteOnly));
        ASSERT_TRUE(pattern_image(32, 32, QImage::Format_ARGB32).save(&buffer, "ICNS"));
        write_bytes(dir / file, {icns.begin(), icns.begin() + icns.size() / 2});
    } else if (file == "no-planes.bmp") {
        std::vector<std::uint8_t> no_planes = bmp;
        no_planes[26] = 0;
        write_bytes(dir / file, no_planes);
    } else {
        FAIL() << "no fixture for " << file;
    }

    AppHarness harness;
    harness.run(qpath(good), qpath(dir / "good-out"), "4");
    ASSERT_EQ(harness.listed().size(), 4);
    harness.run(qpath(dir / file), qpath(dir / "out"), "4");
    ASSERT_EQ(harness.boxes.size(), 2u);
    const ShownBox& box = harness.boxes.back();
    EXPECT_EQ(box.title, error_title);
    EXPECT_TRUE(box.text.startsWith("分割图像时出错: ")) << box.text.toStdString();
    EXPECT_TRUE(box.text.contains(QString::fromUtf8(c.reason))) << box.text.toStdString();
    EXPECT_EQ(harness.listed().isEmpty(), c.list_emptied);
    const char* context = c.list_emptied ? "while cutting tile 1 of" : "while opening";
    EXPECT_NE(harness.trace().find(context), std::string::npos) << harness.trace();
    EXPECT_TRUE(fs::is_empty(dir / "out"));
}

INSTANTIATE_TEST_SUITE_P(SlicingRun, DamageFoundWhileOpening, testing::ValuesIn(damages),
                         [](const testing::TestParamInfo<Damage>& info) { return case_name(info.param.file); });

// Counts the paints of one widget while `counting` holds.
class PaintCounter : public QObject {
public:
    PaintCounter(QWidget* widget, std::function<bool()> counting) : counting_(std::move(counting))
    {
        widget->installEventFilter(this);
    }
    int paints = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && counting_())
            ++paints;
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<bool()> counting_;
};

// During a run the window keeps painting and its queue is pumped, but the
// input that comes meanwhile to the form (a click on the execute button, a
// key in a field, a dropped file) is swallowed: not handled during the run
// and not replayed after it. The list shows the tiles as they are written
// and is never scrolled; the busy cursor stays throughout. (What the list
// itself takes: ListDuringRun.)
TEST(SlicingRun, TheWindowRepaintsDuringARunButTheFormTakesNoInput)
{
    TempDir dir;
    ASSERT_TRUE(noise_image(2048, 2048).save(qpath(dir / "noise.png"), "PNG"));
    // Tiles of 16 px, incompressible: a run long enough to watch, and a list
    // that takes several frames to fill even where every tile was encoded
    // ahead on many cores (a 15-core machine under load wrote up to 3,300
    // tiles between the first two pumps).
    const int total = 16384;

    AppHarness harness;
    harness.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&harness.window));
    QListView* list = harness.app.result_list;
    QPushButton* execute = nullptr;
    for (QPushButton* button : harness.window.findChildren<QPushButton*>())
        if (button->text() == "执行分割")
            execute = button;
    ASSERT_TRUE(execute);

    bool running = false;
    const auto record_box = harness.app.dialogs.show_information;
    harness.app.dialogs.show_information = [&](const QString& title, const QString& text) {
        running = false;
        record_box(title, text);
    };
    PaintCounter list_paints(list->viewport(), [&] { return running && list->model()->rowCount() > 0; });
    struct Seen {
        int listed;
        int scrolled;
        bool busy;
    };
    std::vector<Seen> pumps;
    QMimeData dropped;
    dropped.setUrls({QUrl::fromLocalFile(qpath(dir / "noise.png"))});
    std::function<void()> watch = [&] {
        if (!running)
            return;
        pumps.push_back({list->model()->rowCount(), list->verticalScrollBar()->value(),
                         harness.window.cursor().shape() == Qt::BusyCursor});
        if (pumps.size() == 1) {
            const QPointF inside(5, 5);
            for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
                QCoreApplication::postEvent(execute, new QMouseEvent(type, inside, execute->mapToGlobal(inside),
                                                                     Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
            QCoreApplication::postEvent(harness.app.size_entry,
                                        new QKeyEvent(QEvent::KeyPress, Qt::Key_7, Qt::NoModifier, "7"));
            QCoreApplication::postEvent(harness.app.output_entry,
                                        new QDropEvent(QPointF(5, 5), Qt::CopyAction, &dropped, Qt::LeftButton,
                                                       Qt::NoModifier));
        }
        // Again at the next pump; tied to the window, so that a call still
        // queued when the test ends is dropped with it.
        QTimer::singleShot(0, &harness.window, [&] { watch(); });
    };
    running = true;
    QTimer::singleShot(0, &harness.window, [&] { watch(); });
    harness.run(qpath(dir / "noise.png"), qpath(dir / "out"), "16");
    running = false;
    // Whatever input was still queued would come now.
    QApplication::processEvents();
    QApplication::processEvents();

    ASSERT_EQ(harness.boxes.size(), 1u) << "the click ran the slicing again";
    EXPECT_EQ(harness.boxes[0].kind, "information");
    EXPECT_EQ(harness.listed().size(), total);
    EXPECT_EQ(harness.app.size_entry->text(), "16");
    EXPECT_EQ(harness.app.output_entry->text(), qpath(dir / "out"));
    ASSERT_FALSE(pumps.empty()) << "no event was processed during the run";
    bool seen_growing = false;
    for (const Seen& seen : pumps) {
        EXPECT_TRUE(seen.busy);
        EXPECT_EQ(seen.scrolled, 0);
        seen_growing |= seen.listed > 0 && seen.listed < total;
    }
    EXPECT_TRUE(seen_growing) << pumps.size() << " pumps, none while tiles were being listed";
    EXPECT_GT(list_paints.paints, 0);
}

TEST(SlicingRun, AFailedTileEndsTheRunAndKeepsTheTilesBeforeIt)
{
    TempDir dir;
    const fs::path source = make_png(dir / "source.png", 4, 2);
    fs::create_directories(dir / "out" / "slice_2.png");  // a folder where tile 2 should go
    AppHarness harness;
    harness.run(qpath(source), qpath(dir / "out"), "1");
    EXPECT_EQ(harness.listed(),
              (QStringList{qpath(dir / "out" / "slice_0.png"), qpath(dir / "out" / "slice_1.png")}));
    const ShownBox& box = harness.only_box();
    EXPECT_TRUE(box.text.startsWith("分割图像时出错: ")) << box.text.toStdString();
    EXPECT_TRUE(box.text.contains("slice_2.png")) << box.text.toStdString();
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / "slice_1.png"));
    EXPECT_FALSE(fs::exists(dir / "out" / "slice_3.png"));
    // The tiles after it, written ahead, are removed with the run.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 3);
    EXPECT_NE(harness.trace().find("while cutting tile 3 of 8 (column 2, row 0)"), std::string::npos)
        << harness.trace();
    EXPECT_NE(harness.trace().find("raster::Error [i/o]"), std::string::npos) << harness.trace();
}

// Damage near the end of the data is found only after the bands above it
// were decoded and their tiles written ahead to temporary files: the run
// still fails at the first tile and leaves nothing in the folder. The list,
// which showed the tiles as they were written, is emptied before the box.
TEST(SlicingRun, DamageInTheLastBandLeavesNoFileBehind)
{
    TempDir dir;
    ASSERT_TRUE(pattern_image(300, 300, QImage::Format_RGB888).save(qpath(dir / "cut.png")));
    ASSERT_TRUE(pattern_image(300, 300, QImage::Format_RGB888).save(qpath(dir / "cut.jpg")));
    // Noise takes some tenths of a second to decode: lines show before the
    // damage is reached.
    ASSERT_TRUE(noise_image(4096, 2048).save(qpath(dir / "cut-noise.png")));
    const struct {
        const char* name;
        const char* tile_size;
        bool lines_shown_first;
    } cases[] = {{"cut.png", "16", false}, {"cut.jpg", "16", false}, {"cut-noise.png", "64", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = dir / c.name;
        std::vector<std::uint8_t> bytes = read_bytes(source);
        bytes.resize(bytes.size() - bytes.size() / 50);
        write_bytes(source, bytes);
        const fs::path out = dir / (std::string(c.name) + "-tiles");
        AppHarness harness;
        int most_lines = 0;
        QObject::connect(harness.app.result_list->model(), &QAbstractItemModel::rowsInserted, &harness.window,
                         [&] { most_lines = std::max(most_lines, harness.app.result_list->model()->rowCount()); });
        int lines_at_box = -1;
        const auto record_box = harness.app.dialogs.show_error;
        harness.app.dialogs.show_error = [&](const QString& title, const QString& text) {
            lines_at_box = harness.app.result_list->model()->rowCount();
            record_box(title, text);
        };
        harness.run(qpath(source), qpath(out), c.tile_size);
        EXPECT_EQ(harness.only_box().title, error_title);
        EXPECT_EQ(lines_at_box, 0);
        EXPECT_TRUE(harness.listed().isEmpty());
        EXPECT_TRUE(fs::is_empty(out));
        if (c.lines_shown_first) {
            EXPECT_GT(most_lines, 0) << "no line was shown while the source decoded";
        }
    }
}

TEST(SlicingRun, RunningAgainOverwritesAndLeavesUnreachedTiles)
{
    TempDir dir;
    const fs::path source = make_png(dir / "source.png", 4, 4);
    AppHarness harness;
    harness.run(qpath(source), qpath(dir / "out"), "2");
    make_png(source, 2, 2, QImage::Format_Grayscale8);
    harness.boxes.clear();
    harness.press_execute();
    EXPECT_EQ(harness.only_box().text, completion_text(1, qpath(dir / "out")));
    EXPECT_EQ(harness.listed().size(), 1);
    EXPECT_EQ(decode_independently(dir / "out" / "slice_0.png").format(), QImage::Format_Grayscale8);
    EXPECT_TRUE(fs::exists(dir / "out" / "slice_3.png"));
}

TEST(SlicingRun, ShowsThePlatformsOwnBoxes)
{
    // The dialogs as the program has them, answered as a user would.
    QMainWindow window;
    KorvelApp app(&window);
    QString seen_title, seen_text, seen_button;
    app.source_entry->clear();
    answer_box<QMessageBox>("error box", [&] { app.slice_image(); }, [&](QMessageBox* box) {
        seen_title = box->windowTitle();
        seen_text = box->text();
        EXPECT_EQ(box->icon(), QMessageBox::Critical);
        // One button, worded like the rest of the window.
        ASSERT_EQ(box->buttons().size(), 1);
        seen_button = box->buttons().front()->text();
        box->accept();
    });
    EXPECT_EQ(seen_title, error_title);
    EXPECT_EQ(seen_text, "请选择源图像");
    EXPECT_EQ(seen_button, "确定");
}
