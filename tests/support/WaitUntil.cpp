/*
 * Polls a condition, testing it before the clock, so even a zero deadline gives one try.
 */
#include "tests/support/WaitUntil.h"

#include <thread>

namespace testsupport {

bool WaitUntil(const std::function<bool()>& pred, Millis deadline) {
  auto end = Clock::now() + deadline;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(Millis(5));
  }
}

}  // namespace testsupport
