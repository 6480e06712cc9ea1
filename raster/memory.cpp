/*
 * Estimates how much memory the process can still get and refuses an image that needs more, before
 * its pixels are allocated. Both reserve functions go through check(), which takes a fresh
 * available_memory() reading and has refuse() throw; a byte count beyond 64 bits goes to refuse()
 * directly. Nothing is set aside, so two requests checked in a row may count on the same free
 * bytes. prefer_huge_pages() stands apart and only advises the kernel about an existing buffer.
 */
#include "raster/memory.h"

#include "raster/error.h"
#include "raster/limits.h"

#include <algorithm>
#include <limits>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>

#include <fstream>
#include <sstream>
#endif

namespace raster {

std::optional<std::uint64_t> available_memory()
{
#ifdef _WIN32
    MEMORYSTATUSEX status{};
    // The call fails unless dwLength holds the structure's size beforehand.
    status.dwLength = sizeof(status);
    if (!GlobalMemoryStatusEx(&status))
        return std::nullopt;
    return std::min<std::uint64_t>(status.ullAvailPageFile, status.ullAvailVirtual);
#else
    // MemAvailable counts free memory plus what the kernel can reclaim.
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    std::optional<std::uint64_t> available;
    std::uint64_t swap_free = 0;
    while (std::getline(meminfo, line)) {
        std::istringstream fields(line);
        std::string key;
        std::uint64_t kib = 0;
        fields >> key >> kib;
        if (key == "MemAvailable:")
            available = kib * 1024;
        else if (key == "SwapFree:")
            swap_free = kib * 1024;
    }
    // Without a MemAvailable line the result stays empty, even if swap was found, and check() then
    // grants the request.
    if (available)
        *available += swap_free;
    return available;
#endif
}

namespace {

constexpr std::uint64_t mib = 1024 * 1024;

[[noreturn]] void refuse(std::uint64_t needed_mib, std::int64_t width, std::int64_t height,
                         std::optional<std::uint64_t> available, const std::string& source = {})
{
    std::string text = (source.empty() ? "" : source + ": ") + std::to_string(width) + " x " + std::to_string(height) + " 像素的图像需要 " +
                       std::to_string(needed_mib) + " MB 内存";
    if (available)
        text += "，本机只有 " + std::to_string(*available / mib) + " MB 可用";
    throw Error(ErrorKind::too_large, text);
}

void check(std::uint64_t bytes, std::int64_t width, std::int64_t height, const std::string& source)
{
    // Small images are always granted; this keeps tiles free of the lookup.
    if (bytes < limits::memory_check_from)
        return;
    const std::optional<std::uint64_t> available = available_memory();
    // The need is rounded up to whole MiB: 64 MiB plus one byte is reported as 65.
    if (available && bytes > *available)
        refuse(bytes / mib + (bytes % mib != 0), width, height, available, source);
}

}  // namespace

void reserve_check(std::uint64_t bytes, std::int64_t width, std::int64_t height)
{
    check(bytes, width, height, {});
}

void reserve_pixels(std::int64_t width, std::int64_t height, std::uint64_t bytes_per_pixel, const std::string& source)
{
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const auto w = static_cast<std::uint64_t>(std::max<std::int64_t>(width, 0));
    const auto h = static_cast<std::uint64_t>(std::max<std::int64_t>(height, 0));
    // Division tests each product before it is formed, as a wrapped one could look small enough to
    // grant. For 2^31 x 2^31 pixels of 8 bytes, the row of 2^34 bytes passes, but exceeds max / h
    // = 2^33 - 1, so the image is refused.
    if ((w == 0 || bytes_per_pixel <= max / w) && (h == 0 || w * bytes_per_pixel <= max / h)) {
        check(w * bytes_per_pixel * h, width, height, source);
        return;
    }
    // Beyond 2^64 bytes: the figure for the message only.
    const long double bytes = static_cast<long double>(w) * static_cast<long double>(h) * bytes_per_pixel;
    refuse(static_cast<std::uint64_t>(std::min<long double>(bytes / mib, static_cast<long double>(max))), width,
           height, available_memory(), source);
}

void prefer_huge_pages(void* data, std::size_t size)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    // Start rounds up and end rounds down, so only whole 2 MiB pages inside the buffer are
    // advised: addresses 1 to 6 MiB give 2 to 6 MiB.
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(huge - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

}  // namespace raster
