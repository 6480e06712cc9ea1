// Closing the window while a run is still writing: the program itself
// (korvel_close_probe, the real start-up and window) is run as a separate
// process, closed part way, and judged from outside: its exit status, its
// standard error, and the output folder.

#include "tests/app_harness.h"
#include "tests/support.h"

#include "slicing/staging_folder.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QImageWriter>
#include <QProcess>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace korvel_test {
namespace {

namespace fs = std::filesystem;

QString probe_program()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath("korvel_close_probe");
}

// Starts the probe with `arguments` (SOURCE OUTPUT_DIR TILE_SIZE WHEN);
// false when it did not start.
bool start_probe(QProcess& probe, const TempDir& dir, const QStringList& arguments)
{
    // Qt's own warnings would go to standard error.
    fs::create_directories(dir / "runtime");
    fs::permissions(dir / "runtime", fs::perms::owner_all);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_RUNTIME_DIR", qpath(dir / "runtime"));
    probe.setProcessEnvironment(environment);
    probe.start(probe_program(), arguments);
    return probe.waitForStarted(static_cast<int>(wait_bound.count()));
}

// The tiles of the runs that are closed or killed while their tiles wait,
// cut from 6144 x 4096 noise: incompressible tiles from a source read in
// bands, which takes long enough to decode (some tenths of a second) that
// lines show meanwhile. Putting them under their names must take several
// times the longest pause between two passes of the event loop during a
// run (a tenth of a second), so that the close comes before the last: on
// Linux up to 5200 took their names in that time on a busy machine, so
// 24576 tiles of 32 px; under Wine some 30 did, so 6144 of 64 px keep the
// margin there without the minute and a half that writing 24576 would take.
#ifdef _WIN32
constexpr int waiting_tile = 64;
#else
constexpr int waiting_tile = 32;
#endif

TEST(CloseDuringRun, StopsTheRunExitsWithSuccessAndLeavesOnlyWholeTiles)
{
    TempDir dir;
    constexpr int width = 6144, height = 4096, columns = width / waiting_tile;
    constexpr int total = columns * (height / waiting_tile);
    const QImage source = noise_image(width, height);
    ASSERT_TRUE(source.save(qpath(dir / "noise.png"), "PNG"));
    const struct {
        const char* when;
        bool some_in_place;
    } cases[] = {
        // While the source still decodes: no tile has its name yet.
        {"first-line", false},
        // Every tile written, while the run puts them under their names.
        {"first-tile", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        const fs::path out = dir / c.when;
        QProcess korvel;
        const QStringList arguments{qpath(dir / "noise.png"), qpath(out), QString::number(waiting_tile), c.when};
        ASSERT_TRUE(start_probe(korvel, dir, arguments))
            << korvel.errorString().toStdString();
        // A whole run under a sanitizer or Wine takes several times as long.
        ASSERT_TRUE(korvel.waitForFinished(static_cast<int>(4 * wait_bound.count()))) << "the closed window stayed";
        EXPECT_EQ(korvel.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(korvel.exitCode(), 0);
        EXPECT_EQ(korvel.readAllStandardError().toStdString(), "");
        EXPECT_EQ(korvel.readAllStandardOutput().toStdString(), "") << "a box came up";

        int in_place = 0;
        const std::regex tile_name("slice_([0-9]+)\\.png");
        for (const fs::directory_entry& entry : fs::directory_iterator(out)) {
            const std::string name = entry.path().filename().string();
            // The removal of the staged files has half a second, which
            // under Wine leaves some of thousands: they wait in the staging
            // folder for the next run, as a killed run's do (below).
            if (name == korvel::staging_root_name && entry.is_directory())
                continue;
            std::smatch number;
            ASSERT_TRUE(std::regex_match(name, number, tile_name)) << name << " left behind";
            const int index = std::stoi(number[1]);
            const QRect box((index % columns) * waiting_tile, (index / columns) * waiting_tile, waiting_tile,
                            waiting_tile);
            const auto mismatch = compare_with_box(decode_independently(entry.path()), source.copy(box),
                                                   QRect(0, 0, waiting_tile, waiting_tile));
            EXPECT_FALSE(mismatch) << name << ": " << *mismatch;
            ++in_place;
        }
        EXPECT_LT(in_place, total) << "the run went on to its end";
        if (c.some_in_place) {
            EXPECT_GT(in_place, 0);
        } else {
            EXPECT_EQ(in_place, 0);
        }
    }
}

// Closed while its source still decodes whole, the program ends with
// status 0 and leaves nothing in the output folder, without waiting for the
// decode: libheif, which cannot stop, is left to finish alone (and still
// runs as the program ends, the way main() ends it then); a progressive
// JPEG stops among the scans it absorbs before its first row.
TEST(CloseDuringRun, AWholeDecodeUnderWayIsNotWaitedFor)
{
    TempDir dir;
    QImageWriter writer(qpath(dir / "noise.jpg"), "jpeg");
    writer.setProgressiveScanWrite(true);
    // Seconds of decoding either, on a fast core.
    ASSERT_TRUE(writer.write(noise_image(8000, 6000))) << writer.errorString().toStdString();
    const bool heif = write_noise_heic(dir / "noise.heic", 4096, 4096);
    const struct {
        const char* source;
        const char* left_running;
    } cases[] = {
        {"noise.heic", "decodes_running 1\n"},
        {"noise.jpg", "decodes_running 0\n"},
    };
    for (const auto& c : cases) {
        if (!heif && std::string(c.source) == "noise.heic")
            continue;
        SCOPED_TRACE(c.source);
        const fs::path out = dir / (std::string(c.source) + "-tiles");
        QProcess korvel;
        // Closed a fraction of a second into the decode.
        ASSERT_TRUE(start_probe(korvel, dir, {qpath(dir / c.source), qpath(out), "256", "after:0.3"}))
            << korvel.errorString().toStdString();
        ASSERT_TRUE(korvel.waitForFinished(static_cast<int>(wait_bound.count()))) << "the closed window stayed";
        EXPECT_EQ(korvel.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(korvel.exitCode(), 0);
        EXPECT_EQ(korvel.readAllStandardOutput().toStdString(), "") << "a box came up";
        std::string error = korvel.readAllStandardError().toStdString();
        std::erase(error, '\r');  // Windows' text mode
        EXPECT_TRUE(error.ends_with(c.left_running)) << error;
        EXPECT_EQ(count_files_under(out), 0u) << "files left behind";
    }
    if (!heif)
        GTEST_SKIP() << "this build's libheif has no HEVC encoder to make a HEIF source";
}

// The program killed during a run (Task Manager, a logoff, a power cut)
// leaves its staging folder and nothing else; the next run into the same
// folder removes it.
TEST(CloseDuringRun, AKilledRunLeavesOneStagingFolderThatTheNextRunRemoves)
{
    TempDir dir;
    // Long enough to be caught while its tiles wait, as above.
    const QImage source = noise_image(6144, 4096);
    ASSERT_TRUE(source.save(qpath(dir / "noise.png"), "PNG"));
    const fs::path out = dir / "out";
    QProcess korvel;
    const QStringList arguments{qpath(dir / "noise.png"), qpath(out), QString::number(waiting_tile), "after:3600"};
    ASSERT_TRUE(start_probe(korvel, dir, arguments))
        << korvel.errorString().toStdString();
    const fs::path root = out / korvel::staging_root_name;
    const auto give_up = std::chrono::steady_clock::now() + 4 * wait_bound;
    while (count_files_under(root) < 100 && korvel.state() == QProcess::Running && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(korvel.state(), QProcess::Running) << "the run ended before it could be killed";
    korvel.kill();
    ASSERT_TRUE(korvel.waitForFinished(static_cast<int>(wait_bound.count())));

    // Nothing loose in the output folder: one run's folder holds it all.
    ASSERT_EQ(std::vector<fs::path>(fs::directory_iterator(out), fs::directory_iterator()), std::vector<fs::path>{root});
    ASSERT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
    EXPECT_GE(count_files_under(root), 100u);

    // The next run, a small one, in a process of its own too (a run in
    // this process after a QProcess start is not one ThreadSanitizer can
    // follow), closed a few seconds after its start: the removal may go
    // on after the run, and it ends with the program.
    const QImage small = pattern_image(100, 60, QImage::Format_RGB888);
    ASSERT_TRUE(small.save(qpath(dir / "small.png"), "PNG"));
    QProcess next;
    ASSERT_TRUE(start_probe(next, dir, {qpath(dir / "small.png"), qpath(out), "50", "after:3"}))
        << next.errorString().toStdString();
    ASSERT_TRUE(next.waitForFinished(static_cast<int>(4 * wait_bound.count())));
    EXPECT_EQ(next.exitCode(), 0);
    EXPECT_TRUE(next.readAllStandardOutput().startsWith("box: 完成"));
    EXPECT_FALSE(fs::exists(root));
    for (int n = 0; n < 4; ++n) {
        const QRect box(n % 2 * 50, n / 2 * 50, 50, 50);
        const auto mismatch = compare_with_box(decode_independently(out / ("slice_" + std::to_string(n) + ".png")),
                                               small, box.intersected(small.rect()));
        EXPECT_FALSE(mismatch) << n << ": " << *mismatch;
    }
}

}  // namespace
}  // namespace korvel_test
