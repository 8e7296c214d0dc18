#include "gateway/StatusSignal.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>

namespace {

// Set by the handler, cleared by the main thread, which is the only thread the
// signal is delivered to: a volatile sig_atomic_t is all that a handler may touch.
volatile sig_atomic_t s_requested = 0;

void on_status_signal(int) { s_requested = 1; }

sigset_t status_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  return set;
}

}  // namespace

int status_signal_install() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_status_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigset_t set = status_set();
  // Blocked first: until status_signal_unblock a signal waits, pending.
  int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return sigaction(SIGUSR1, &action, nullptr);
}

void status_signal_unblock() {
  sigset_t set = status_set();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool status_signal_taken() {
  if (s_requested == 0) return false;
  s_requested = 0;
  return true;
}
