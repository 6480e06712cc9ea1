#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>

namespace raster {

// Positions `file` at byte `position` from its start, past 2 GB too: fseek
// takes a long, 32 bits on Windows. False where the stream refuses.
inline bool seek_absolute(std::FILE* file, std::uint64_t position)
{
    if (position > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return false;
#ifdef _WIN32
    return _fseeki64(file, static_cast<__int64>(position), SEEK_SET) == 0;
#else
    return fseeko(file, static_cast<off_t>(position), SEEK_SET) == 0;
#endif
}

}  // namespace raster
