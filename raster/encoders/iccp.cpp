/*
 * Converts an ICC profile to and from the payload of a PNG iCCP chunk, using zlib in memory.
 * Packing throws when compression fails, while unpacking answers with an empty vector.
 */
#include "raster/encoders/iccp.h"

#include "raster/error.h"
#include "raster/limits.h"

#include <zlib.h>

#include <algorithm>
#include <string_view>

namespace raster {

std::vector<std::uint8_t> iccp_chunk_data(const std::vector<std::uint8_t>& profile)
{
    constexpr std::string_view name = "ICC Profile";
    std::vector<std::uint8_t> data(name.begin(), name.end());
    data.push_back(0);  // end of name
    data.push_back(0);  // compression method: zlib
    const std::size_t header = data.size();
    uLongf packed = compressBound(static_cast<uLong>(profile.size()));
    // Sized for zlib's worst case first; compress2 then lowers `packed` to the bytes written, and
    // the second resize cuts the tail.
    data.resize(header + packed);
    if (compress2(data.data() + header, &packed, profile.data(), static_cast<uLong>(profile.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
        throw Error(ErrorKind::too_large, about_tile("PNG") + ": the colour profile could not be compressed");
    data.resize(header + packed);
    return data;
}

std::vector<std::uint8_t> profile_in_iccp(const std::vector<std::uint8_t>& chunk)
{
    // Profile names are 1 to 79 bytes; then NUL and method 0.
    const std::uint8_t* const limit = chunk.data() + std::min<std::size_t>(chunk.size(), 80);
    const std::uint8_t* const end_of_name = std::find(chunk.data(), limit, 0);
    // The NUL must be among the first 80 bytes, so after a name of 79 at most. The size test comes
    // before the read of the method byte, which may be absent.
    if (end_of_name == limit || end_of_name + 2 > chunk.data() + chunk.size() || end_of_name[1] != 0)
        return {};
    constexpr std::size_t most = limits::most_profile_bytes;
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return {};
    std::vector<std::uint8_t> profile(std::min<std::size_t>(most, 1u << 16));
    stream.next_in = const_cast<Bytef*>(end_of_name + 2);
    stream.avail_in = static_cast<uInt>(chunk.data() + chunk.size() - (end_of_name + 2));
    int status = Z_OK;
    while (status == Z_OK) {
        // A full buffer doubles, 65536 to 131072 and so on up to `most`; there the loop leaves
        // with Z_OK, which counts as failure below.
        if (stream.total_out == profile.size()) {
            if (profile.size() == most)
                break;
            profile.resize(std::min(most, profile.size() * 2));
        }
        // Set anew each round, as resize may have moved the buffer.
        stream.next_out = profile.data() + stream.total_out;
        stream.avail_out = static_cast<uInt>(profile.size() - stream.total_out);
        // Truncated input ends the loop too: with nothing left to read, inflate returns
        // Z_BUF_ERROR.
        status = inflate(&stream, Z_NO_FLUSH);
    }
    profile.resize(stream.total_out);
    inflateEnd(&stream);
    return status == Z_STREAM_END ? profile : std::vector<std::uint8_t>{};
}

}  // namespace raster
