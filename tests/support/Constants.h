#ifndef TESTS_SUPPORT_CONSTANTS_H
#define TESTS_SUPPORT_CONSTANTS_H

// What the tests wait for and how long: the deadlines of waits on the daemon, and
// the lines of its trace log that tell a test where it is.
#include <chrono>

namespace testsupport {

using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A wait on the daemon. Generous: the sanitizer builds on a loaded machine are slow.
constexpr Millis kDeadline{15000};
// How long a repaired fault may take to be noticed.
constexpr Millis kRecovery{8000};

// The start is over: every channel has been started.
constexpr char kStartEnd[] = "CAppDummy::start: end\n";
// A channel took a client (the client's address follows).
constexpr char kAccepted[] = "OK: Server has got connect from ";
// A channel let its client go.
constexpr char kDisconnected[] = "socket disconnected\n";
// The data server received a block (its size follows).
constexpr char kRecvSize[] = "[CModbusDat0::run] recv data size: ";
// The data server started without a sensor catalogue.
constexpr char kNoCatalogue[] = "[CModbusDat0::start] Error: Can not load sm items!";

}  // namespace testsupport

#endif
