#include "slicing/tiles_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

#ifdef __linux__
#include <sys/resource.h>
#include <unistd.h>
#endif

using korvel::TilesAhead;

namespace {

TilesAhead::Limits limits(unsigned threads, std::uint64_t most_tiles, std::uint64_t most_bytes = 1 << 20)
{
    TilesAhead::Limits limits;
    limits.threads = threads;
    limits.most_tiles = most_tiles;
    limits.most_bytes = most_bytes;
    return limits;
}

}  // namespace

TEST(TilesAhead, DeliversEveryTileInOrderWithBoundedLookAhead)
{
    std::atomic<std::uint64_t> taken{0};
    std::atomic<bool> overran{false};
    const std::uint64_t most = 4;
    TilesAhead ahead(
        [&](std::uint64_t index) {
            // `taken` lags the consumer by at most the tile being taken, and
            // the workers may be busy with one tile each beyond the budget.
            if (index > taken + most + 3)
                overran = true;
            return TilesAhead::Bytes{static_cast<std::uint8_t>(index % 251)};
        },
        1000, limits(3, most));
    for (std::uint64_t index = 1; index <= 1000; ++index) {
        EXPECT_EQ(ahead.take(index), TilesAhead::Bytes{static_cast<std::uint8_t>(index % 251)});
        taken = index;
    }
    EXPECT_FALSE(overran);
}

TEST(TilesAhead, AFailedTileIsDeliveredInItsPlaceAndEndsProduction)
{
    std::atomic<std::uint64_t> highest{0};
    TilesAhead ahead(
        [&](std::uint64_t index) {
            std::uint64_t seen = highest;
            while (index > seen && !highest.compare_exchange_weak(seen, index)) {
            }
            if (index == 7)
                throw std::runtime_error("tile 7 broke");
            return TilesAhead::Bytes{1};
        },
        100000, limits(2, 8));
    for (std::uint64_t index = 1; index < 7; ++index)
        EXPECT_NO_THROW(ahead.take(index));
    EXPECT_THROW(ahead.take(7), std::runtime_error);
    EXPECT_LE(highest, 7u + 8u + 2u);  // no more than the budget past the failure
    EXPECT_THROW(ahead.take(8), std::logic_error);
}

TEST(TilesAhead, ProducesOnlyFedTilesAndHandsNothingOutBeforeFeedingEnds)
{
    std::atomic<std::uint64_t> fed{0};
    std::atomic<bool> too_early{false};
    std::uint64_t feeds = 0;
    TilesAhead ahead(
        [&](std::uint64_t index) {
            if (index > fed)
                too_early = true;
            return TilesAhead::Bytes{static_cast<std::uint8_t>(index)};
        },
        40, limits(2, 100),
        [&]() -> std::uint64_t {
            ++feeds;
            fed = std::min<std::uint64_t>(40, fed + 10);
            return fed;
        });
    EXPECT_EQ(ahead.take(1), TilesAhead::Bytes{1});
    EXPECT_EQ(feeds, 4u);  // every band was decoded before tile 1 came out
    for (std::uint64_t index = 2; index <= 40; ++index)
        EXPECT_EQ(ahead.take(index), TilesAhead::Bytes{static_cast<std::uint8_t>(index)});
    EXPECT_FALSE(too_early);
}

// A band is fed only once every tile of the bands before the last one is
// produced, so that a caller holds at most two bands; with no bound on the
// finished tiles, nothing stalls although none is taken until the end.
TEST(TilesAhead, StaysOneBandAheadOfProduction)
{
    constexpr std::uint64_t band = 10, total = 60;
    std::atomic<std::uint64_t> produced{0};
    std::atomic<bool> too_far_ahead{false};
    std::uint64_t fed = 0;
    TilesAhead::Limits bounded = limits(2, ~std::uint64_t{0}, ~std::uint64_t{0});
    bounded.bands_ahead = 1;
    TilesAhead ahead(
        [&](std::uint64_t index) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            ++produced;
            return TilesAhead::Bytes{static_cast<std::uint8_t>(index)};
        },
        total, bounded,
        [&]() -> std::uint64_t {
            // The band before the last one fed is all produced.
            if (fed >= 2 * band && produced < fed - band)
                too_far_ahead = true;
            fed += band;
            return fed;
        });
    for (std::uint64_t index = 1; index <= total; ++index)
        EXPECT_EQ(ahead.take(index), TilesAhead::Bytes{static_cast<std::uint8_t>(index)});
    EXPECT_FALSE(too_far_ahead);
}

// What is produced in order is known while the source still decodes,
// before anything is taken; it stops short of a failed tile. Tiles that
// keep their result elsewhere (no bytes) are counted, not held.
TEST(TilesAhead, CountsWhatIsProducedInOrderWhileFeedingGoesOn)
{
    for (const std::uint64_t failing : {std::uint64_t{0}, std::uint64_t{17}}) {
        SCOPED_TRACE(failing);
        std::mutex mutex;
        std::condition_variable released;
        bool last_band_may_come = false;
        std::uint64_t fed = 0;
        TilesAhead ahead(
            [&](std::uint64_t index) {
                if (index == failing)
                    throw std::runtime_error("tile broke");
                return TilesAhead::Bytes{};
            },
            40, limits(2, ~std::uint64_t{0}, ~std::uint64_t{0}),
            [&]() -> std::uint64_t {
                if (fed == 30) {
                    std::unique_lock lock(mutex);
                    released.wait(lock, [&] { return last_band_may_come; });
                }
                fed += 10;
                return fed;
            });
        const std::uint64_t expected = failing ? failing - 1 : 30;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (ahead.produced_in_order() < expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(ahead.produced_in_order(), expected) << "before the last band was fed";
        {
            std::lock_guard lock(mutex);
            last_band_may_come = true;
        }
        released.notify_all();
        for (std::uint64_t index = 1; index < (failing ? failing : 41); ++index)
            EXPECT_EQ(ahead.take(index), TilesAhead::Bytes{});
        if (failing) {
            EXPECT_THROW(ahead.take(failing), std::runtime_error);
        }
        EXPECT_EQ(ahead.produced_in_order(), failing ? failing - 1 : 40);
    }
}

TEST(TilesAhead, AFeedingFailureComesOutOfTheFirstTake)
{
    std::atomic<int> produced{0};
    TilesAhead ahead(
        [&](std::uint64_t) {
            ++produced;
            return TilesAhead::Bytes{1};
        },
        40, limits(2, 100), []() -> std::uint64_t { throw std::runtime_error("truncated at row 12"); });
    EXPECT_THROW(ahead.take(1), std::runtime_error);
    EXPECT_EQ(produced, 0);
}

// While take() waits it keeps calling `idle` on the taking thread, which is
// how the window stays painted during a run.
TEST(TilesAhead, TakeCallsIdleOnItsOwnThreadWhileItWaits)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool idled = false;
    std::thread::id idle_thread;
    TilesAhead ahead(
        [&](std::uint64_t index) {
            // The tile is ready only once idle has run, or after 10 s at most.
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return idled; });
            return TilesAhead::Bytes{static_cast<std::uint8_t>(index)};
        },
        1, limits(1, 1), {},
        [&] {
            {
                std::lock_guard lock(mutex);
                idled = true;
                idle_thread = std::this_thread::get_id();
            }
            changed.notify_all();
        });
    EXPECT_EQ(ahead.take(1), TilesAhead::Bytes{1});
    std::lock_guard lock(mutex);
    EXPECT_TRUE(idled);
    EXPECT_EQ(idle_thread, std::this_thread::get_id());
}

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {

// Caps the address space `room` above what the process uses, then asks for
// 64 workers. Exits 0 when the tiles come out in order from fewer workers
// (`expect_tiles`) or when the constructor reports the thread that could not
// start; 5 when every thread started, so the cap was too loose to show
// anything.
[[noreturn]] void start_workers_with_room_for(std::uint64_t room, bool expect_tiles)
{
    long pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm || std::fscanf(statm, "%ld", &pages) != 1)
        std::_Exit(3);
    std::fclose(statm);
    rlimit cap{};
    cap.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + room;
    cap.rlim_max = RLIM_INFINITY;
    if (setrlimit(RLIMIT_AS, &cap) != 0)
        std::_Exit(4);
    try {
        std::mutex mutex;
        std::set<std::thread::id> producers;
        TilesAhead ahead(
            [&](std::uint64_t index) {
                std::lock_guard lock(mutex);
                producers.insert(std::this_thread::get_id());
                return TilesAhead::Bytes{static_cast<std::uint8_t>(index % 251)};
            },
            1000, limits(64, 4));
        for (std::uint64_t index = 1; index <= 1000; ++index)
            if (ahead.take(index) != TilesAhead::Bytes{static_cast<std::uint8_t>(index % 251)})
                std::_Exit(6);
        std::lock_guard lock(mutex);
        std::_Exit(expect_tiles && producers.size() < 64 ? 0 : 5);
    } catch (const std::system_error&) {
        std::_Exit(expect_tiles ? 7 : 0);
    }
}

}  // namespace

// The system may start fewer threads than asked for (a cap on the address
// space their stacks take, or on threads): the run goes on with the workers
// that started. Only when not even one starts does the constructor fail,
// and then cleanly: a std::thread still running when it throws would end
// the program.
TEST(TilesAheadDeathTest, RunsWithTheThreadsTheSystemGivesAndFailsCleanlyWithNone)
{
    EXPECT_EXIT(start_workers_with_room_for(std::uint64_t{24} << 20, true), testing::ExitedWithCode(0),
                "") << "room for a few stacks";
    EXPECT_EXIT(start_workers_with_room_for(std::uint64_t{2} << 20, false), testing::ExitedWithCode(0),
                "") << "room for no stack";
}
#endif
