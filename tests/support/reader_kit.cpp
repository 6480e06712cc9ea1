/*
 * Runs raster::SourceImage the ways the readers' tests need and reports through gtest. read_image
 * picks a whole or a banded read from first_rows; ReaderDamage writes its bytes to a file once,
 * then calls read_image on it for each of read_ways, expecting a raster::Error. read_band_by_band
 * instead turns such an error into a test failure.
 */
#include "tests/support/reader_kit.h"

#include "raster/memory/memory.h"
#include "raster/source.h"
#include "tests/support.h"

namespace korvel_test {

raster::Image read_image(const std::filesystem::path& path, const ReadWay& way)
{
    if (way.first_rows == 0)
        return raster::SourceImage(path).pixels();
    return read_in_bands(path, way.first_rows);
}

NoMemoryLeft::NoMemoryLeft()
{
    raster::set_resident_limit(1);
}

NoMemoryLeft::~NoMemoryLeft()
{
    raster::set_resident_limit(0);
}

std::int64_t rows_held(const raster::Image& band)
{
    // Worked out from the samples, so a last band shorter than the rows asked for counts only what
    // it holds.
    return static_cast<std::int64_t>(band.samples.size() / band.row_bytes());
}

std::int64_t read_band_by_band(const std::filesystem::path& path, std::int64_t band_rows,
                               const std::function<void(const raster::Image& band)>& check_band)
{
    std::int64_t rows = 0;
    try {
        raster::SourceImage source(path);
        while (const auto band = source.next_band(band_rows)) {
            EXPECT_EQ(band->top, rows);
            check_band(*band);
            // A fatal assertion in check_band returns from that callback alone, so the loop has to
            // stop itself; the failing band is not counted in the rows returned.
            if (testing::Test::HasFatalFailure())
                break;
            rows += rows_held(*band);
        }
    } catch (const raster::Error& error) {
        ADD_FAILURE() << error.what();
    }
    return rows;
}

void PrintTo(const Damage& damage, std::ostream* out)
{
    *out << damage.name;
}

std::string damage_name(const testing::TestParamInfo<Damage>& info)
{
    return info.param.name;
}

// Instantiated by the readers' test files, which a build for
// ThreadSanitizer leaves out.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ReaderDamage);

TEST_P(ReaderDamage, IsToldByItsKind)
{
    const Damage& damage = GetParam();
    TempDir dir;
    const std::filesystem::path file = dir / "damaged-image";
    write_bytes(file, damage.file);
    for (const ReadWay& way : read_ways) {
        SCOPED_TRACE(way.name);
        try {
            read_image(file, way);
            // Does not leave the test, so the remaining ways are still tried.
            ADD_FAILURE() << "decoded";
        } catch (const raster::Error& error) {
            const std::string what = error.what();
            // This works one way only: a case of truncated or corrupt that comes out as too_large
            // still fails.
            const bool memory_or_data = damage.kind == raster::ErrorKind::too_large &&
                                        (error.kind() == raster::ErrorKind::truncated ||
                                         error.kind() == raster::ErrorKind::corrupt);
            EXPECT_TRUE(error.kind() == damage.kind || memory_or_data) << what;
            // Damage that gives no words passes here, since an empty string is found at position
            // 0.
            EXPECT_NE(what.find(damage.words), std::string::npos) << what;
            EXPECT_NE(what.find("damaged-image"), std::string::npos) << what;
        }
    }
}

}  // namespace korvel_test
