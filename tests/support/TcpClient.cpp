/*
 * Acts as a TCP peer on loopback, with one descriptor owned by the object. Connecting first closes
 * any earlier connection and then stores the new descriptor, which sending and reading use until
 * it is closed. The free function hands its socket to the caller instead.
 */
#include "tests/support/TcpClient.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/Descriptors.h"
#include "tests/support/LoopbackAddress.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {

TcpClient::~TcpClient() { Close(); }

bool TcpClient::Connect(int port, Millis deadline) {
  Close();
  return WaitUntil(
      [&] {
        // Close-on-exec: a daemon started later must not keep this connection open.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr = Address(INADDR_LOOPBACK, port);
        if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0) {
          m_fd = fd;
          return true;
        }
        // The failed socket is given up, and the next poll tries with a new one.
        close(fd);
        return false;
      },
      deadline);
}

void TcpClient::Close() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

void TcpClient::Reset() {
  if (m_fd < 0) return;
  // Linger on with zero seconds makes close() drop unsent data and send RST, so it must be set
  // before Close().
  struct linger lg = {1, 0};
  setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  Close();
}

bool TcpClient::Send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a vanished peer an EPIPE error; SIGPIPE would end the test program. A
    // partial send continues from done.
    ssize_t n = send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string TcpClient::Read(size_t count, Millis deadline) { return ReadWithDeadline(m_fd, count, deadline); }

int ConnectWithTinyWindow(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int tiny = 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);  // before connect: the window stays small
  const int segment = 536;
  // Also before connect, since the SYN announces the segment size.
  setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace testsupport
