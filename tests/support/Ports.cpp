#include "tests/support/Ports.h"

#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

#include "tests/support/Constants.h"
#include "tests/support/LoopbackAddress.h"

namespace testsupport {

// Ports are drawn below the kernel's ephemeral range (32768 and up here), so that
// the local ports of client connections and of bind(0) sockets made by tests
// running at the same time can never take a port handed out for a daemon.
int FreePort() {
  static std::mt19937 pick(static_cast<unsigned>(getpid()) ^
                           static_cast<unsigned>(Clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> range(20000, 32000);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int port = range(pick);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = Address(INADDR_ANY, port);
    bool free = fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free port");
}

std::vector<int> FreePorts(size_t n) {
  std::vector<int> ports;
  while (ports.size() < n) {
    const int p = FreePort();
    bool seen = false;
    for (int q : ports) seen = seen || q == p;
    if (!seen) ports.push_back(p);
  }
  return ports;
}

}  // namespace testsupport
