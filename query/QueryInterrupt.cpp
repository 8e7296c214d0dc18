#include "query/QueryInterrupt.h"

#include <poll.h>
#include <signal.h>
#include <string.h>

#include <chrono>

namespace query {

namespace {

volatile sig_atomic_t g_interrupted = 0;  // written by the handler only

void OnInterrupt(int) { g_interrupted = 1; }

// The longest single sleep: a signal that comes just before a sleep begins waits
// at most this long to be seen.
constexpr int kSliceMs = 100;

}  // namespace

void CatchInterrupt() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
}

bool Interrupted() { return g_interrupted != 0; }

bool PauseUnlessInterrupted(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!Interrupted()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    poll(nullptr, 0, left.count() < kSliceMs ? static_cast<int>(left.count()) : kSliceMs);
  }
  return false;
}

}  // namespace query
