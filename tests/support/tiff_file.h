#pragma once

#include <filesystem>

#include <tiffio.h>

namespace korvel_test {

// A new TIFF at `path`, open for writing through libtiff (by its wide name
// on Windows), or null.
inline TIFF* create_tiff(const std::filesystem::path& path)
{
#ifdef _WIN32
    return TIFFOpenW(path.c_str(), "w");
#else
    return TIFFOpen(path.c_str(), "w");
#endif
}

}  // namespace korvel_test
