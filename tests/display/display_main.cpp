#include "tests/session_bus.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    // These tests are about what reaches a real X server, so they run on
    // Qt's xcb platform; ctest starts them under a virtual display.
    qputenv("QT_QPA_PLATFORM", "xcb");
    korvel_test::leave_the_session_bus_unreachable();
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "no X display: run these tests under xvfb-run\n");
        return EXIT_FAILURE;
    }
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
