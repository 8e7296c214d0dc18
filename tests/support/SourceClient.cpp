/*
 * Makes a TCP connection whose source address the test chooses, and exchanges bytes over it. The
 * constructor does the whole connecting, and connected() tells whether it worked. The reading
 * methods wait in short polls until their own deadline and return what came so far, and after
 * Close they return at once with nothing.
 */
#include "tests/support/SourceClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace testsupport {

// The pointer `from` is kept, not its text, so the text must outlive the object. The local port
// stays 0, which lets the kernel choose one, and bind must come before connect to fix the source
// address.
SourceClient::SourceClient(const char* from, int port, const char* to) : m_from(from) {
  m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in local, remote;
  memset(&local, 0, sizeof local);
  memset(&remote, 0, sizeof remote);
  local.sin_family = remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  m_connected = m_fd >= 0 && inet_pton(AF_INET, from, &local.sin_addr) == 1 &&
                inet_pton(AF_INET, to, &remote.sin_addr) == 1 &&
                bind(m_fd, reinterpret_cast<struct sockaddr*>(&local), sizeof local) == 0 &&
                connect(m_fd, reinterpret_cast<struct sockaddr*>(&remote), sizeof remote) == 0;
}

SourceClient::~SourceClient() { Close(); }

void SourceClient::Close() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

bool SourceClient::Send(const std::string& bytes) {
  // The bytes go out in one call, and a partial send counts as a failure.
  return m_fd >= 0 && send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string SourceClient::Read(size_t count, Millis deadline) {
  std::string got;
  const auto end = Clock::now() + deadline;
  while (m_fd >= 0 && got.size() < count && Clock::now() < end) {
    struct pollfd p = {m_fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[512];
    // No more than the missing bytes are taken, so that what follows stays in the socket for the
    // next Read.
    ssize_t n = recv(m_fd, buf, std::min(sizeof buf, count - got.size()), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string SourceClient::ReadFrame(Millis deadline) {
  std::string head = Read(6, deadline);
  if (head.size() < 6) return head;
  // The length is big-endian and counts the bytes after itself: 00 06 means 6 more, a frame of 12.
  // The second Read has the full deadline again.
  const size_t length = (static_cast<uint8_t>(head[4]) << 8) | static_cast<uint8_t>(head[5]);
  return head + Read(length, deadline);
}

bool SourceClient::ClosedByPeer(Millis deadline) {
  const auto end = Clock::now() + deadline;
  while (m_fd >= 0 && Clock::now() < end) {
    struct pollfd p = {m_fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[512];
    ssize_t n = recv(m_fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
  return false;
}

}  // namespace testsupport
