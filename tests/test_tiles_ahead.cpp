#include "slicing/tiles_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

using korvel::TilesAhead;

TEST(TilesAhead, DeliversEveryTileInOrderWithBoundedLookAhead)
{
    std::atomic<std::uint64_t> started{0};
    std::atomic<std::uint64_t> taken{0};
    std::atomic<bool> overran{false};
    const unsigned window = 4;
    TilesAhead ahead(
        [&](std::uint64_t index) {
            ++started;
            // `taken` lags the real consumer by at most the one tile being taken.
            if (index > taken + window + 1)
                overran = true;
            return TilesAhead::Bytes{static_cast<std::uint8_t>(index % 251)};
        },
        1000, 3, window);
    for (std::uint64_t index = 1; index <= 1000; ++index) {
        EXPECT_EQ(ahead.take(index), TilesAhead::Bytes{static_cast<std::uint8_t>(index % 251)});
        taken = index;
    }
    EXPECT_EQ(started, 1000u);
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
        100000, 2, 8);
    for (std::uint64_t index = 1; index < 7; ++index)
        EXPECT_NO_THROW(ahead.take(index));
    EXPECT_THROW(ahead.take(7), std::runtime_error);
    EXPECT_LE(highest, 7u + 8u);  // no more than one window past the failure
    EXPECT_THROW(ahead.take(8), std::logic_error);
}
