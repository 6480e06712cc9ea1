/*
 * Deletes abandoned staging folders in the background: the thread started by the constructor first
 * collects them under the staging root, then removes them tree by tree. The destructor sets stop_,
 * which is polled between removals, and joins; done_ turns true once the sweep returns, stopped or
 * not. Removal errors are ignored, so what cannot be deleted stays.
 */
#include "slicing/leftover_sweep.h"

#include "slicing/run_lock.h"
#include "slicing/staging_folder.h"

#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace korvel {
namespace {

bool is_abandoned(const std::filesystem::path& folder)
{
    switch (lock_holder(folder / staging_lock_name)) {
    case LockHolder::alive:
        return false;
    case LockHolder::gone:
        return true;
    case LockHolder::missing:
        break;
    }
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(folder, ec);
    // An unreadable time counts as not abandoned, and so does a recent one: written 40 seconds
    // ago, the folder stays.
    return !ec && std::filesystem::file_time_type::clock::now() - written > std::chrono::minutes(1);
}

// Removes the folder's tree a file at a time, so that a stop takes effect
// at once; false when stopped before the end.
bool remove_tree(const std::filesystem::path& folder, const std::atomic<bool>& stop)
{
    std::error_code ec;
    std::vector<std::filesystem::path> folders;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (stop)
            return false;
        std::error_code ignored;
        // A symbolic link to a folder is removed as a link, so nothing outside the tree is
        // entered. Real subfolders wait until the loop has closed its iterator.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            folders.push_back(it->path());
        else
            std::filesystem::remove(it->path(), ignored);
    }
    for (const std::filesystem::path& inner : folders)
        if (!remove_tree(inner, stop))
            return false;
    std::error_code ignored;
    // Removes only an empty folder; one with an undeletable file inside stays.
    std::filesystem::remove(folder, ignored);
    return true;
}

}  // namespace

LeftoverSweep::LeftoverSweep(std::filesystem::path output_folder)
{
    try {
        thread_ = std::thread([this, folder = std::move(output_folder)] {
            sweep(folder, stop_);
            done_ = true;
        });
    } catch (const std::system_error&) {
        done_ = true;  // no thread to spare: a later run clears them
    }
}

LeftoverSweep::~LeftoverSweep()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

void LeftoverSweep::sweep(const std::filesystem::path& output_folder, const std::atomic<bool>& stop)
{
    const std::filesystem::path root = output_folder / staging_root_name;
    std::vector<std::filesystem::path> abandoned;
    std::error_code ec;
    // Without a staging root the iterator sets ec and the loop is skipped.
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::u8string name = it->path().filename().u8string();
        std::error_code ignored;
        if (std::string_view(reinterpret_cast<const char*>(name.data()), name.size()).starts_with(staging_run_prefix) &&
            it->is_directory(ignored) && !it->is_symlink(ignored) &&
            is_abandoned(it->path()))
            abandoned.push_back(it->path());
    }
    // Deletion starts after the listing ends, so the root does not change while it is iterated.
    for (const std::filesystem::path& folder : abandoned)
        if (stop || !remove_tree(folder, stop))
            return;
    std::error_code ignored;
    std::filesystem::remove(root, ignored);  // only if nothing is left in it
}

}  // namespace korvel
