#include "raster/image.h"
#include "raster/memory/memory.h"
#include "raster/source.h"
#include "tests/support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int width = 37;
constexpr int height = 100;

std::uint8_t sample(int x, int y, int channel)
{
    switch (channel) {
    case 0: return static_cast<std::uint8_t>(x * 7 + y);
    case 1: return static_cast<std::uint8_t>(y * 3);
    default: return static_cast<std::uint8_t>(x + y * 5);
    }
}

// A binary PPM whose every sample is known from its place.
std::vector<std::uint8_t> known_ppm()
{
    const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                bytes.push_back(sample(x, y, c));
    return bytes;
}

// The first row whose samples are not the known ones, or -1.
std::int64_t first_wrong_row(const raster::Image& band)
{
    const auto rows = static_cast<std::int64_t>(band.samples.size() / band.row_bytes());
    for (std::int64_t y = band.top; y < band.top + rows; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                if (band.row(y)[x * 3 + c] != sample(x, static_cast<int>(y), c))
                    return y;
    return -1;
}

struct HoldCase {
    const char* name;
    std::size_t held;  // bands kept while the next ones are read
    bool dropped_apart;  // let go on another thread, as the engine's workers do
};

// A source reuses the memory of the bands let go of for the next ones: a
// band still held must keep its rows however many are read after it, and
// every band must hold its own rows, whatever memory it got.
TEST(SourceBands, EveryBandKeepsItsOwnRowsWhateverIsHeldOrLetGo)
{
    korvel_test::TempDir dir;
    korvel_test::write_bytes(dir / "known.ppm", known_ppm());
    const HoldCase cases[] = {
        {"each let go before the next is read", 0, false},
        {"the one before held while the next is read", 1, false},
        {"two held, let go on another thread", 2, true},
        {"every band held to the end", 1000, false},
    };
    for (const HoldCase& c : cases) {
        SCOPED_TRACE(c.name);
        raster::SourceImage source(dir / "known.ppm");
        std::deque<std::shared_ptr<const raster::Image>> held;
        std::int64_t rows_seen = 0;
        auto let_go_of_oldest = [&] {
            std::shared_ptr<const raster::Image> oldest = std::move(held.front());
            held.pop_front();
            EXPECT_EQ(first_wrong_row(*oldest), -1) << "a held band from row " << oldest->top;
            if (c.dropped_apart)
                std::thread([band = std::move(oldest)]() mutable { band.reset(); }).join();
        };
        while (auto band = source.next_band(8)) {
            EXPECT_EQ(band->top, rows_seen);
            EXPECT_EQ(first_wrong_row(*band), -1) << "the band from row " << band->top;
            rows_seen += static_cast<std::int64_t>(band->samples.size() / band->row_bytes());
            held.push_back(std::move(band));
            while (held.size() > c.held)
                let_go_of_oldest();
        }
        EXPECT_EQ(rows_seen, height);
        while (!held.empty())
            let_go_of_oldest();
    }
}

// The pages of a fresh band are faulted in on another thread while the
// decoder writes its first rows: what the decoder wrote must stay, whether
// it came before the pages' turn or after.
TEST(SourceBands, FaultingPagesInAheadLeavesWhatTheWriterWrote)
{
    const std::size_t size = (std::size_t{24} << 20) + 4321;  // past a whole number of pages
    raster::Samples buffer;
    buffer.resize(size);
    raster::prefer_huge_pages(buffer.data(), buffer.size());
    {
        const raster::PagesFaultedAhead ahead(buffer.data(), buffer.size());
        for (std::size_t at = 0; at < size; ++at)
            buffer[at] = static_cast<std::uint8_t>(at * 31 + (at >> 12));
    }
    std::size_t wrong = 0;
    for (std::size_t at = 0; at < size; ++at)
        wrong += buffer[at] != static_cast<std::uint8_t>(at * 31 + (at >> 12));
    EXPECT_EQ(wrong, 0u);
}

}  // namespace
