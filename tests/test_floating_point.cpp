// Sources of floating-point samples are recognised and refused by name:
// PNG and JPEG tiles cannot hold such samples.

#include "raster/error.h"
#include "raster/floating_point.h"
#include "raster/source.h"
#include "tests/support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Each header goes into a file in its own temporary folder, and constructing the SourceImage must
// already throw; pixels() is never asked for.
TEST(FloatingPoint, OpenExrRadianceAndPfmAreRefusedByName)
{
    const struct {
        std::string format;
        // A std::string, because the OpenEXR head holds zero bytes: built without its explicit
        // length it would end after five.
        std::string head;
    } cases[] = {
        {"OpenEXR", std::string("v/1\x01\x02\0\0\0channels\0", 18)},
        {"Radiance HDR", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 2\n"},
        {"Radiance HDR", "#?RGBE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 2\n"},
        {"PFM", "PF\n2 2\n-1.0\n"},
        {"PFM", "Pf\n2 2\n-1.0\n"},
    };
    for (const auto& c : cases) {
        // Six characters tell the two Radiance heads apart: "#?RADI" and "#?RGBE".
        SCOPED_TRACE(c.head.substr(0, 6));
        korvel_test::TempDir dir;
        std::vector<std::uint8_t> bytes(c.head.begin(), c.head.end());
        bytes.resize(bytes.size() + 64, 0);  // samples of no interest
        // The name has no extension, so only the bytes can give the format away.
        korvel_test::write_bytes(dir / "image", bytes);
        try {
            raster::SourceImage source(dir / "image");
            // Not fatal, so the remaining heads are still tried.
            ADD_FAILURE() << "opened";
        } catch (const raster::Error& error) {
            EXPECT_EQ(error.kind(), raster::ErrorKind::unsupported) << error.what();
            const std::string what = error.what();
            EXPECT_NE(what.find(c.format + " '"), std::string::npos) << what;
            EXPECT_NE(what.find(raster::floating_point_refusal), std::string::npos) << what;
        }
    }
}

}  // namespace
