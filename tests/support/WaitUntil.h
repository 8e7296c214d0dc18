#ifndef TESTS_SUPPORT_WAITUNTIL_H
#define TESTS_SUPPORT_WAITUNTIL_H

// The one way the tests wait for something to happen: polling, with a deadline.
#include <functional>

#include "tests/support/Constants.h"

namespace testsupport {

// Polls pred every 5 ms until it holds or the deadline passes.
bool WaitUntil(const std::function<bool()>& pred, Millis deadline);

}  // namespace testsupport

#endif
