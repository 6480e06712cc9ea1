#pragma once

// What every reader's tests do the same way: read a file whole and in
// bands, and refuse a damaged file by the kind of its damage.

#include "raster/error.h"
#include "raster/image.h"
#include "tests/support/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

namespace korvel_test {

// One way a slicing run may read a source: whole (pixels()), or band by
// band from `first_rows` rows, then twice as many (read_in_bands).
struct ReadWay {
    const char* name;
    std::int64_t first_rows;  // 0: whole
};
inline constexpr ReadWay read_ways[] = {{"whole", 0}, {"in bands from one row", 1}, {"in bands from three rows", 3}};

raster::Image read_image(const std::filesystem::path& path, const ReadWay& way);

// While it lives, the memory checks find no memory left (the limit is below
// what is resident already): a source then needs room only for its bands.
class NoMemoryLeft {
public:
    NoMemoryLeft();
    ~NoMemoryLeft();
    NoMemoryLeft(const NoMemoryLeft&) = delete;
    NoMemoryLeft& operator=(const NoMemoryLeft&) = delete;
};

// The rows a band holds, from its `top`.
std::int64_t rows_held(const raster::Image& band);

// Reads `path` band by band, `band_rows` at a time, as a run does, each band
// starting where the one before ended, and hands each to `check_band`
// (which may hold assertions); a failure of the reader fails the test.
// Returns the rows read, for the caller to set beside the height.
std::int64_t read_band_by_band(const std::filesystem::path& path, std::int64_t band_rows,
                               const std::function<void(const raster::Image& band)>& check_band);

// A damaged or unsupported file and what must be said of it: its kind, and
// words the message holds where they matter.
struct Damage {
    const char* name;
    Bytes file;
    raster::ErrorKind kind;
    std::string words = {};
};
void PrintTo(const Damage& damage, std::ostream* out);
std::string damage_name(const testing::TestParamInfo<Damage>& info);

// A reader's table of damage is instantiated on this fixture:
//   INSTANTIATE_TEST_SUITE_P(Bmp, ReaderDamage, testing::Values(Damage{...}, ...), damage_name);
// Each file is refused read every way, with an Error of its kind that names
// the file. Where the machine's memory would hold the huge image a header
// claims, a file too short for it is what is wrong, so a case of too_large
// may also come out as truncated or corrupt.
class ReaderDamage : public testing::TestWithParam<Damage> {};

}  // namespace korvel_test
