/*
 * Holds a listening socket open until destruction, and learns its port number from the kernel.
 */
#include "tests/support/HeldPort.h"

#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/LoopbackAddress.h"

namespace testsupport {

HeldPort::HeldPort(int port) {
  // Close-on-exec keeps a program started meanwhile from inheriting the socket and holding the
  // port after this object is gone.
  m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = Address(INADDR_LOOPBACK, port);
  socklen_t len = sizeof addr;
  if (m_fd >= 0 && bind(m_fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0 && listen(m_fd, 1) == 0 &&
      getsockname(m_fd, reinterpret_cast<struct sockaddr*>(&addr), &len) == 0) {
    m_port = ntohs(addr.sin_port);
  }
}

HeldPort::~HeldPort() {
  if (m_fd >= 0) close(m_fd);
}

}  // namespace testsupport
