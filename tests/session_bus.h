#pragma once

namespace korvel_test {

// Leaves the test program, and the programs it starts, without a D-Bus
// session bus, whatever the machine has: called in main() before the
// application object exists. A test that needs a bus starts its own and
// names it in DBUS_SESSION_BUS_ADDRESS for itself.
void leave_the_session_bus_unreachable();

} // namespace korvel_test
