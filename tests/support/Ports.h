#ifndef TESTS_SUPPORT_PORTS_H
#define TESTS_SUPPORT_PORTS_H

// Ports of 127.0.0.1 for the channels under test (one held taken: HeldPort.h).
#include <cstddef>
#include <vector>

namespace testsupport {

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int FreePort();
// n such ports, all different.
std::vector<int> FreePorts(size_t n);

}  // namespace testsupport

#endif
