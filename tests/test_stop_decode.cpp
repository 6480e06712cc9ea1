// A decode asked to stop from another thread, as when the window of its run
// closes: the call waiting for it throws Stopped at once, whether the
// reader stops (a progressive JPEG, between the rows of blocks of the scans
// it absorbs before its first row) or cannot and is left to finish alone
// on a thread of its own (libheif).

#include "tests/app_harness.h"
#include "tests/support.h"

#include "raster/decoders/decoder.h"
#include "raster/error.h"
#include "raster/file.h"
#include "raster/source.h"

#include <QImageWriter>

#include <png.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <thread>

namespace korvel_test {
namespace {

namespace fs = std::filesystem;

// Decodes `path` whole on another thread and asks for the stop once the
// decode is under way. True when pixels() threw Stopped; `left_running`
// is decodes_still_running() as it threw.
bool stopped_during_decode(const fs::path& path, std::size_t& left_running)
{
    raster::SourceImage source(path);
    std::exception_ptr outcome;
    std::size_t running = 0;
    std::thread decoding([&] {
        try {
            source.pixels();
        } catch (...) {
            outcome = std::current_exception();
            running = raster::decodes_still_running();
        }
    });
    // Far less than the decode takes, even on a fast machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    source.stop();
    decoding.join();
    left_running = running;
    try {
        if (outcome)
            std::rethrow_exception(outcome);
    } catch (const raster::Stopped&) {
        return true;
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    return false;
}

// The whole decode left to finish alone ends by itself: nothing of it is
// to run while the test program ends.
void wait_for_decodes_left_running()
{
    const auto give_up = std::chrono::steady_clock::now() + wait_bound;
    while (raster::decodes_still_running() != 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(raster::decodes_still_running(), 0u) << "a decode left to itself never ended";
}

// Asked before it begins, a progressive JPEG's reader stops inside begin(),
// which absorbs every scan (seconds for a large file), not after it.
TEST(StopDecode, AProgressiveJpegStopsWhileItReadsItsScans)
{
    TempDir dir;
    QImageWriter writer(qpath(dir / "noise.jpg"), "jpeg");
    writer.setProgressiveScanWrite(true);
    ASSERT_TRUE(writer.write(noise_image(256, 128))) << writer.errorString().toStdString();
    const std::unique_ptr<raster::Decoder> decoder =
        raster::open_by_content(raster::open_for_reading(dir / "noise.jpg"), "noise.jpg");
    decoder->listen_for_stop(std::make_shared<std::atomic<bool>>(true));
    auto* by_rows = dynamic_cast<raster::RowDecoder*>(decoder.get());
    ASSERT_NE(by_rows, nullptr);
    EXPECT_THROW(by_rows->begin(), raster::Stopped);
}

// The same file read in full through a source, told to stop as it decodes.
TEST(StopDecode, AProgressiveJpegStoppedAsItDecodesEndsWithoutAThreadLeft)
{
    TempDir dir;
    QImageWriter writer(qpath(dir / "noise.jpg"), "jpeg");
    writer.setProgressiveScanWrite(true);
    ASSERT_TRUE(writer.write(noise_image(6000, 4000))) << writer.errorString().toStdString();
    std::size_t left_running = 0;
    EXPECT_TRUE(stopped_during_decode(dir / "noise.jpg", left_running));
    EXPECT_EQ(left_running, 0u) << "libjpeg was left to run";
}

// An interlaced PNG's rows come complete only after its last pass, so its
// reader decodes the whole image as reading begins, in libpng, which
// cannot be told to stop: it is not waited for either.
TEST(StopDecode, AnInterlacedPngIsNotWaitedFor)
{
    TempDir dir;
    const QImage pixels = noise_image(6000, 4000).convertToFormat(QImage::Format_RGB888);
    raster::Image noise;
    noise.width = pixels.width();
    noise.height = pixels.height();
    noise.layout = raster::Layout::rgb;
    noise.depth = 8;
    noise.allocate_for_overwrite();
    for (std::int64_t y = 0; y < noise.height; ++y)
        std::memcpy(noise.row(y), pixels.constScanLine(static_cast<int>(y)), noise.row_bytes());
    // Over a second of libpng's decode on a fast core.
    write_bytes(dir / "noise.png", libpng_png(noise, PNG_COLOR_TYPE_RGB, PNG_FILTER_NONE, true));
    std::size_t left_running = 0;
    EXPECT_TRUE(stopped_during_decode(dir / "noise.png", left_running));
    EXPECT_EQ(left_running, 1u) << "the decode was waited for";
    wait_for_decodes_left_running();
}

TEST(StopDecode, AHeifDecodeIsNotWaitedFor)
{
    TempDir dir;
    // About a second and a half of libheif's decode on a fast core.
    if (!write_noise_heic(dir / "noise.heic", 4096, 4096))
        GTEST_SKIP() << "this build's libheif has no HEVC encoder to make the source";
    std::size_t left_running = 0;
    EXPECT_TRUE(stopped_during_decode(dir / "noise.heic", left_running));
    EXPECT_EQ(left_running, 1u) << "the decode was waited for";
    wait_for_decodes_left_running();
}

}  // namespace
}  // namespace korvel_test
