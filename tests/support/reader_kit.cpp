#include "tests/support/reader_kit.h"

#include "raster/source.h"
#include "tests/support.h"

namespace korvel_test {

raster::Image read_image(const std::filesystem::path& path, const ReadWay& way)
{
    if (way.first_rows == 0)
        return raster::SourceImage(path).pixels();
    return read_in_bands(path, way.first_rows);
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
            ADD_FAILURE() << "decoded";
        } catch (const raster::Error& error) {
            const std::string what = error.what();
            const bool memory_or_data = damage.kind == raster::ErrorKind::too_large &&
                                        (error.kind() == raster::ErrorKind::truncated ||
                                         error.kind() == raster::ErrorKind::corrupt);
            EXPECT_TRUE(error.kind() == damage.kind || memory_or_data) << what;
            EXPECT_NE(what.find(damage.words), std::string::npos) << what;
            EXPECT_NE(what.find("damaged-image"), std::string::npos) << what;
        }
    }
}

}  // namespace korvel_test
