#include "tests/session_bus.h"

#include <QByteArray>
#include <QtGlobal>

namespace korvel_test {

void leave_the_session_bus_unreachable()
{
#ifndef _WIN32
    // On the xcb platform Qt's accessibility bridge asks for the session bus
    // as the window comes up. Without an address libdbus autolaunches one
    // where dbus-x11 is installed and the display is set, and its threads,
    // which ThreadSanitizer cannot see into, then race under it; with an
    // address that can never exist, the bridge gives up at once, on every
    // machine alike. A path under /dev/null is one no one can create.
    qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArrayLiteral("unix:path=/dev/null/no-session-bus"));
    // The accessibility bus named directly, and accessibility forced on,
    // would bring the bridge up without the session bus.
    qunsetenv("AT_SPI_BUS_ADDRESS");
    qunsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
    qunsetenv("QT_ACCESSIBILITY");
#endif
}

} // namespace korvel_test
