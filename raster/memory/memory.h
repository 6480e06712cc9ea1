#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace raster {

// Bytes the system could still give this process: the least of what the
// machine has free (swap included) and of the room under each limit set on
// the process, which would end it rather than fail an allocation: its
// control group's and its address-space and data rlimits on Linux, its job
// object's on Windows. Nothing when the platform does not say.
std::optional<std::uint64_t> available_memory();

// A cap on this process's resident memory that the system does not know of
// and that ends the process when passed (a fuzzer's RSS limit): from then
// on available_memory() is at most the room under it too. 0 lifts it.
void set_resident_limit(std::uint64_t bytes);

// Throws Error(too_large) when `bytes` for a width x height image cannot be
// had. Asking first matters: with overcommitting kernels a huge allocation
// succeeds and the process is killed later, when the pages are touched.
void reserve_check(std::uint64_t bytes, std::int64_t width, std::int64_t height);

// The same for width x height pixels of `bytes_per_pixel` bytes, for any
// header's numbers: a size beyond 64 bits is refused as more than the
// machine has, never wrapped round. `source` (e.g. "PNG 'name'") opens the
// message when given. Every caller passes the decoded layout's real bytes
// per pixel where it knows that layout before reading the pixels, and
// limits::most_bytes_per_pixel where it does not.
void reserve_pixels(std::int64_t width, std::int64_t height, std::uint64_t bytes_per_pixel,
                    const std::string& source = {});

// The same for pixels that go into an Image's samples, which a run may keep
// in a memory-mapped file when memory is short (see BufferFolders): refused
// only when neither the memory nor a buffer folder's disk has room, with a
// message saying how much each would need.
void reserve_samples(std::int64_t width, std::int64_t height, std::uint64_t bytes_per_pixel,
                     const std::string& source = {});
// The same for `bytes` of samples that a width x height image needs.
void reserve_sample_bytes(std::uint64_t bytes, std::int64_t width, std::int64_t height,
                          const std::string& source = {});

// The room left under a limit on this process's address space, which
// memory-mapped files take from as memory does. Nothing when none is set.
std::optional<std::uint64_t> address_space_room();

// Asks the system to back a large, not yet touched buffer with huge pages:
// filling an image of hundreds of megabytes otherwise takes a page fault per
// 4 KiB, which costs as much as decoding it. A hint only; elsewhere a no-op.
void prefer_huge_pages(void* data, std::size_t size);

// Has the system back a large buffer just allocated with pages on threads
// of their own, while the caller fills it from the front: each fresh page is
// cleared by the system on its first touch, which for a band of tens of
// megabytes costs the filling thread (the one decoding) as much time as a
// third of its decoding, more where the machine is virtual. The contents
// are not touched, so the threads may work on the same pages. The threads
// are joined on destruction. Linux only; elsewhere, for a buffer
// backed by a file, or when no thread can be had, nothing is done.
class PagesFaultedAhead {
public:
    PagesFaultedAhead(void* data, std::size_t size);
    ~PagesFaultedAhead();
    PagesFaultedAhead(const PagesFaultedAhead&) = delete;
    PagesFaultedAhead& operator=(const PagesFaultedAhead&) = delete;

private:
    std::atomic<std::size_t> next_step_{0};
    std::vector<std::thread> threads_;
};

}  // namespace raster
