#include "slicing/tile_grid.h"

namespace korvel {
namespace {

// [start, end) of tile `n` along a side; start < side for every tile that
// tiles_needed counts, so neither product nor sum can overflow.
std::pair<std::int64_t, std::int64_t> span(std::uint64_t n, std::int64_t side, std::uint64_t size)
{
    const auto length = static_cast<std::uint64_t>(side);
    const std::uint64_t start = n * size;
    const std::uint64_t end = size >= length - start ? length : start + size;
    return {static_cast<std::int64_t>(start), static_cast<std::int64_t>(end)};
}

}  // namespace

std::uint64_t tiles_needed(std::int64_t side, std::uint64_t size)
{
    const auto length = static_cast<std::uint64_t>(side);
    return length / size + (length % size != 0 ? 1 : 0);
}

raster::Box tile_box(std::uint64_t x, std::uint64_t y, std::int64_t width, std::int64_t height, std::uint64_t size)
{
    const auto [left, right] = span(x, width, size);
    const auto [top, bottom] = span(y, height, size);
    return {left, top, right, bottom};
}

TileGrid::TileGrid(std::int64_t width, std::int64_t height, std::uint64_t size)
    : width(width), height(height), size(size), columns(tiles_needed(width, size)), rows(tiles_needed(height, size))
{
}

raster::Box TileGrid::box(std::uint64_t index) const
{
    const std::uint64_t n = index - 1;
    return tile_box(n % columns, n / columns, width, height, size);
}

}  // namespace korvel
