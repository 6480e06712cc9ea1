// Where a run's tiles wait before they take their names: one hidden folder
// of the run's own, gone with the run; what a killed run left there goes
// with the next run into the same folder, a living run's folder never.

#include "tests/app_harness.h"
#include "tests/support.h"

#include "slicing/leftover_sweep.h"
#include "slicing/paths.h"
#include "slicing/run_lock.h"
#include "slicing/staging_folder.h"

#include <QImage>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace korvel_test {
namespace {

namespace fs = std::filesystem;

// The names in a folder, its subfolders' with a "/" after them. A folder
// that cannot be read gives "(unreadable)" among them: Wine refuses to list
// a folder now and then while a subfolder in it is being removed, which a
// test waiting for the removal to end takes as not yet.
std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        names.insert(it->path().filename().string() + (it->is_directory(ignored) ? "/" : ""));
    }
    if (ec)
        names.insert("(unreadable)");
    return names;
}

void write_small_file(const fs::path& path)
{
    fs::create_directories(path.parent_path());
    write_bytes(path, {1, 2, 3});
}

// Makes a folder look as old as `age`.
void age_folder(const fs::path& folder, std::chrono::minutes age)
{
#ifdef _WIN32
    // std::filesystem cannot set a folder's time here: it opens no folder.
    HANDLE handle = CreateFileW(folder.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER time{{now.dwLowDateTime, now.dwHighDateTime}};
    time.QuadPart -= static_cast<ULONGLONG>(age.count()) * 60 * 10000000;
    const FILETIME then{time.LowPart, time.HighPart};
    EXPECT_TRUE(SetFileTime(handle, nullptr, nullptr, &then));
    CloseHandle(handle);
#else
    fs::last_write_time(folder, fs::file_time_type::clock::now() - age);
#endif
}

// Whether `holds` comes true within the wait bound.
bool eventually(const std::function<bool()>& holds)
{
    const auto give_up = std::chrono::steady_clock::now() + wait_bound;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool is_hidden(const fs::path& folder)
{
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN);
#else
    return folder.filename().string().starts_with(".");
#endif
}

}  // namespace

TEST(Staging, TheRunsFilesWaitInOneHiddenFolderOfItsOwnThatGoesWithIt)
{
    TempDir dir;
    const fs::path staging_root = dir / korvel::staging_root_name;
    {
        korvel::StagingFolder staging(dir.path());
        EXPECT_FALSE(fs::exists(staging_root)) << "made before the first file";
        // Tiles of three batches, out of order as the workers write them.
        for (const std::uint64_t index : {1u, 1025u, 2u, 3000u})
            write_small_file(staging.file_for(index));
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{std::string(korvel::staging_root_name) + "/"});
        EXPECT_TRUE(is_hidden(staging_root));
        const fs::path folder = staging.folder();
        EXPECT_EQ(folder.parent_path(), staging_root);
        EXPECT_EQ(names_in(folder), (std::set<std::string>{"0/", "1/", "2/", korvel::staging_lock_name}));
        EXPECT_EQ(staging.file_for(1025), folder / "1" / "1025.tmp");
        // Tile 1 was taken already; the others go, and the folder with them.
        fs::remove(staging.file_for(1));
        staging.remove(2, 3000, 4);
        EXPECT_FALSE(fs::exists(staging_root));
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A closed run removes its files for a few seconds at most; what is left
// then is the next run's to remove, as after a kill.
TEST(Staging, WhatARemovalOutOfTimeLeavesGoesWithTheNextSweep)
{
    TempDir dir;
    korvel::StagingFolder staging(dir.path());
    for (std::uint64_t index = 1; index <= 3000; ++index)
        write_small_file(staging.file_for(index));
    const fs::path folder = staging.folder();
    staging.remove(1, 3000, 2, std::chrono::steady_clock::now());
    EXPECT_TRUE(fs::exists(folder / korvel::staging_lock_name));
    EXPECT_GT(count_files_under(folder), 2000u);
    EXPECT_EQ(korvel::lock_holder(folder / korvel::staging_lock_name), korvel::LockHolder::gone);
    const korvel::LeftoverSweep sweep(dir.path());
    EXPECT_TRUE(eventually([&] { return sweep.done(); }));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The folders that earlier runs left in an output folder, and what a run
// into it does with each: it removes only those whose process is gone.
TEST(Staging, ARunClearsTheFoldersOfRunsThatEndedWithoutCleaningUpAndNoOther)
{
    TempDir dir;
    const fs::path out = dir / "out";
    const fs::path root = out / korvel::staging_root_name;
    const QImage source = pattern_image(130, 70, QImage::Format_RGB888);
    ASSERT_TRUE(source.save(qpath(dir / "source.png"), "PNG"));

    // A run that still lives, here in this process: it holds its lock.
    fs::create_directories(out);
    korvel::StagingFolder living(out);
    write_small_file(living.file_for(7));
    // A killed run: its lock file, which nobody holds any more, and tiles.
    write_small_file(root / "run-1-killed" / korvel::staging_lock_name);
    write_small_file(root / "run-1-killed" / "0" / "5.tmp");
    write_small_file(root / "run-1-killed" / "3" / "3100.tmp");
    // A run that has made its folder and not yet its lock, and one killed
    // in that moment a while ago.
    write_small_file(root / "run-2-starting" / "0" / "1.tmp");
    fs::create_directories(root / "run-3-killed-starting");
    age_folder(root / "run-3-killed-starting", std::chrono::minutes(5));
    // Not a run's folder: left alone.
    write_small_file(root / "notes.txt");

    AppHarness harness;
    harness.run(qpath(dir / "source.png"), qpath(out), "64");
    EXPECT_EQ(harness.only_box().title, "完成");
    // The removal goes on after the run where it takes longer.
    const std::set<std::string> left{living.folder().filename().string() + "/", "notes.txt", "run-2-starting/"};
    EXPECT_TRUE(eventually([&] { return names_in(root) == left; })) << names_in(root).size() << " left";
    EXPECT_EQ(count_files_under(living.folder()), 2u) << "its lock and its tile";
    EXPECT_EQ(harness.listed().size(), 6);
    expect_listed_tiles_match(harness, source, 64);
}

}  // namespace korvel_test
