// A paced serial line for trying a gateway by hand: prints the path of the side a
// gateway opens and the path of the side a device opens, then relays both ways at
// one byte per character time until it is interrupted.
//
//   build/bin/PacingRelay [baud]      (default 9600)
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bench/PacedLine.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  int baud = argc > 1 ? atoi(argv[1]) : 9600;
  CPacedLine line(baud);
  printf("gateway side: %s\ndevice side:  %s\n", line.gatewayPath().c_str(), line.devicePath().c_str());
  fflush(stdout);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  while (!g_stop) pause();
  return 0;
}
