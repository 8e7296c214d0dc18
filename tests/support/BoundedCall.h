#ifndef TESTS_SUPPORT_BOUNDEDCALL_H
#define TESTS_SUPPORT_BOUNDEDCALL_H

// A call of the code under test that could wait for ever (an open of a FIFO) or
// read without end (a device), run in a forked child so that it cannot hold up the
// test: the text the call returns, or kStillRunning when it had not returned at the
// deadline (the child is then killed by its pid).
#include <functional>
#include <string>

#include "tests/support/Constants.h"

namespace testsupport {

constexpr char kStillRunning[] = "<still running at the deadline>";

std::string CallInChild(const std::function<std::string()>& call, Millis deadline = kDeadline);

}  // namespace testsupport

#endif
