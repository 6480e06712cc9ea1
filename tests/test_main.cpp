#include <QApplication>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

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

} // namespace

int main(int argc, char** argv)
{
    mark_started();
    // The widgets run for real, on a platform that needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
