#include "raster/threads.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

namespace {

// A process pinned to one core (as taskset or a Windows job pins it) is
// given one thread of each kind, whatever the machine has.
TEST(UsableCores, FollowThePinningOfTheProcess)
{
    const unsigned before = raster::usable_cores();
    ASSERT_GE(before, 1u);
#ifdef _WIN32
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask));
    const DWORD_PTR lowest = process_mask & (~process_mask + 1);
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), lowest));
    const unsigned pinned = raster::usable_cores();
    SetProcessAffinityMask(GetCurrentProcess(), process_mask);
#else
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &mask)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned pinned = raster::usable_cores();
    sched_setaffinity(0, sizeof mask, &mask);
#endif
    EXPECT_EQ(pinned, 1u);
    EXPECT_EQ(raster::usable_cores(), before);
}

}  // namespace
