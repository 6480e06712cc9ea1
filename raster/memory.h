#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace raster {

// Bytes the system could still give this process without swapping the
// machine to death, or nothing when the platform does not say.
std::optional<std::uint64_t> available_memory();

// Throws Error(too_large) when `bytes` for a width x height image cannot be
// had. Asking first matters: with overcommitting kernels a huge allocation
// succeeds and the process is killed later, when the pages are touched.
void reserve_check(std::uint64_t bytes, std::int64_t width, std::int64_t height);

}  // namespace raster
