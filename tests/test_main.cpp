#include "tests/session_bus.h"
#include "tests/support.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// scripts/windows-wine-run names a file in KORVEL_TEST_STARTED and takes its
// existence as proof that Wine did start this program: created before
// anything else can fail, so that a test failure is never mistaken for a
// failed start (and retried).
void mark_started()
{
#ifdef _WIN32
    if (const wchar_t* marker = _wgetenv(L"KORVEL_TEST_STARTED")) {
        if (FILE* file = _wfopen(marker, L"wb")) {
            std::fclose(file);
        }
    }
#else
    if (const char* marker = std::getenv("KORVEL_TEST_STARTED")) {
        if (FILE* file = std::fopen(marker, "wb")) {
            std::fclose(file);
        }
    }
#endif
}

// Run by a death test (the "threadsafe" style starts the program again for
// the test's statement).
bool is_death_test_child(int argc, char** argv)
{
    return std::any_of(argv, argv + argc, [](const char* argument) {
        return std::string_view(argument).starts_with("--gtest_internal_run_death_test");
    });
}

} // namespace

int main(int argc, char** argv)
{
    mark_started();
    const bool child = is_death_test_child(argc, argv);
    korvel_test::name_run_folders(child);
    // The widgets run for real, on a platform that needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    korvel_test::leave_the_session_bus_unreachable();
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    if (!child)
        korvel_test::remove_folders_children_left();
    return failed;
}
