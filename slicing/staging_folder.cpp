#include "slicing/staging_folder.h"

#include "raster/file.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace korvel {
namespace {

constexpr std::uint64_t tiles_per_batch = 1024;

std::uint64_t batch_of(std::uint64_t index)
{
    return (index - 1) / tiles_per_batch;
}

unsigned long process_id()
{
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

[[noreturn]] void throw_folder_error(const std::filesystem::path& folder, const std::error_code& ec)
{
    throw std::filesystem::filesystem_error("making a staging folder", folder, ec);
}

void hide(const std::filesystem::path& folder)
{
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_HIDDEN))
        SetFileAttributesW(folder.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN);
#else
    (void)folder;  // the leading dot hides it
#endif
}

}  // namespace

StagingFolder::StagingFolder(std::filesystem::path output_folder) : output_folder_(std::move(output_folder)) {}

StagingFolder::~StagingFolder()
{
    remove(1, 0, 1);
}

std::filesystem::path StagingFolder::folder() const
{
    std::lock_guard lock(mutex_);
    return folder_;
}

void StagingFolder::make_folder()
{
    const std::filesystem::path root = output_folder_ / staging_root_name;
    const std::filesystem::path folder =
        root / (staging_run_prefix + std::to_string(process_id()) + "-" + raster::new_run_stamp());
    // Another run that ends may remove the root between the two steps, when
    // it finds it empty: then it is made again.
    std::error_code ec;
    for (int attempt = 0; attempt < 3; ++attempt) {
        ec.clear();
        std::filesystem::create_directory(root, ec);
        if (ec)
            throw_folder_error(root, ec);
        hide(root);
        if (std::filesystem::create_directory(folder, ec) || !ec)
            break;
    }
    if (ec)
        throw_folder_error(folder, ec);
    try {
        lock_ = std::make_unique<RunLock>(folder / staging_lock_name);
    } catch (const std::system_error& error) {
        std::filesystem::remove(folder, ec);
        throw_folder_error(folder, error.code());
    }
    folder_ = folder;
}

std::filesystem::path StagingFolder::batch_folder(std::uint64_t batch) const
{
    return folder_ / std::to_string(batch);
}

void StagingFolder::make_batch(std::uint64_t batch)
{
    if (batch < batch_made_.size() && batch_made_[batch])
        return;
    const std::filesystem::path folder = batch_folder(batch);
    std::error_code ec;
    std::filesystem::create_directory(folder, ec);
    if (ec)
        throw_folder_error(folder, ec);
    if (batch >= batch_made_.size())
        batch_made_.resize(batch + 1);
    batch_made_[batch] = true;
}

std::filesystem::path StagingFolder::file_for(std::uint64_t index)
{
    std::lock_guard lock(mutex_);
    if (folder_.empty())
        make_folder();
    const std::uint64_t batch = batch_of(index);
    make_batch(batch);
    return batch_folder(batch) / (std::to_string(index) + ".tmp");
}

void StagingFolder::remove(std::uint64_t first, std::uint64_t last, unsigned threads,
                           std::chrono::steady_clock::time_point deadline)
{
    std::lock_guard lock(mutex_);
    if (folder_.empty())
        return;
    std::vector<std::uint64_t> batches;
    for (std::uint64_t batch = 0; batch < batch_made_.size(); ++batch)
        if (batch_made_[batch])
            batches.push_back(batch);

    // Each thread empties whole batches, the files it knows by name first;
    // a folder that still holds something then (nothing should) is emptied
    // by listing it.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> out_of_time{false};
    auto empty_batches = [&] {
        for (std::size_t i = next++; i < batches.size(); i = next++) {
            const std::uint64_t batch = batches[i];
            const std::filesystem::path folder = batch_folder(batch);
            const std::uint64_t from = std::max(first, batch * tiles_per_batch + 1);
            const std::uint64_t to = std::min(last, (batch + 1) * tiles_per_batch);
            std::error_code ignored;
            for (std::uint64_t index = from; index <= to; ++index) {
                if (index % 64 == 0 && std::chrono::steady_clock::now() >= deadline)
                    out_of_time = true;
                if (out_of_time)
                    return;
                std::filesystem::remove(folder / (std::to_string(index) + ".tmp"), ignored);
            }
            if (!std::filesystem::remove(folder, ignored))
                std::filesystem::remove_all(folder, ignored);
        }
    };
    // The calling thread is one of them.
    const std::size_t helpers = std::min<std::size_t>(std::max(1u, threads), std::max<std::size_t>(1, batches.size())) - 1;
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < helpers; ++i) {
        try {
            workers.emplace_back(empty_batches);
        } catch (const std::system_error&) {
            break;  // no more threads: the others do the work
        }
    }
    empty_batches();
    for (std::thread& worker : workers)
        worker.join();
    batch_made_.clear();
    if (out_of_time) {
        lock_->abandon();
        lock_.reset();
        folder_.clear();
        return;
    }

    lock_->release();
    lock_.reset();
    std::error_code ignored;
    if (!std::filesystem::remove(folder_, ignored))
        std::filesystem::remove_all(folder_, ignored);
    // The root goes with the last run that uses it; another run's folder
    // keeps it.
    std::filesystem::remove(folder_.parent_path(), ignored);
    folder_.clear();
}

}  // namespace korvel
