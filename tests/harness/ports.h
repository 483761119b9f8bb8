// The TCP ports the tests listen on. VEK_TEST_PORTS=LOW-HIGH keeps every one
// inside that range, so that test runs side by side on one machine (or on a
// shared runner) each keep to a range of their own. Plain POSIX with no test
// framework, so that the layer's tests link it too.
#pragma once

namespace e2e {

// A port free on 127.0.0.1 a moment ago, below the range of outgoing
// connections, and chosen by no other test program running on this machine.
// With VEK_TEST_PORTS, one inside that range; -1 when the range has none free.
int freePort();

// The port a test's own listening socket binds: 0 (the system's choice) as
// before, or freePort() when VEK_TEST_PORTS names a range.
int portToBind();

// The range VEK_TEST_PORTS names: true and its bounds, false when it is not
// set. A value that is no range ends the program with a message, since every
// port taken after it would be unbounded.
bool testPortRange(int* low, int* high);

} // namespace e2e
