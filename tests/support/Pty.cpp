#include "tests/support/Pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "tests/support/Descriptors.h"

namespace testsupport {

Pty::Pty() {
  if (openpty(&m_master, &m_slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  // A daemon started later must not inherit the test's ends of the line.
  fcntl(m_master, F_SETFD, FD_CLOEXEC);
  fcntl(m_slave, F_SETFD, FD_CLOEXEC);
  struct termios tio;
  tcgetattr(m_slave, &tio);
  cfmakeraw(&tio);
  tcsetattr(m_slave, TCSANOW, &tio);
  m_slavePath = ttyname(m_slave);
}

Pty::~Pty() {
  if (m_master >= 0) close(m_master);
  if (m_slave >= 0) close(m_slave);
}

void Pty::Write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(m_master, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("pty write failed");
    done += static_cast<size_t>(n);
  }
}

std::string Pty::Read(size_t count, Millis deadline) { return ReadWithDeadline(m_master, count, deadline); }

std::string Pty::ReadUntil(const std::string& text, Millis deadline) {
  std::string got;
  const auto end = Clock::now() + deadline;
  while (got.find(text) == std::string::npos && Clock::now() < end) {
    struct pollfd p = {m_master, POLLIN, 0};
    if (poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
      char buf[512];
      ssize_t n = read(m_master, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
  }
  return got;
}

}  // namespace testsupport
