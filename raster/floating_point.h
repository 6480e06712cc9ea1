#pragma once

#include <string>
#include <string_view>

namespace raster {

// Why a source of floating-point samples (OpenEXR, Radiance HDR, PFM, a
// float TIFF) is refused: PNG and JPEG tiles hold whole-number samples
// only, and any mapping of the floats onto them (exposure, tone curve)
// would be a choice of ours, not the image.
inline constexpr std::string_view floating_point_refusal =
    "floating-point samples, which PNG and JPEG tiles cannot hold";

}  // namespace raster
