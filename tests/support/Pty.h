#ifndef TESTS_SUPPORT_PTY_H
#define TESTS_SUPPORT_PTY_H

// A serial line the test holds both ends of.
#include <cstddef>
#include <string>

#include "tests/support/Constants.h"

namespace testsupport {

// A pseudo-terminal: the code under test opens slavePath(), the test reads and
// writes master(). The slave starts in raw mode and the test keeps one slave
// descriptor open, so bytes written early wait in the terminal.
class Pty {
public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  int master() const { return m_master; }
  int slave() const { return m_slave; }
  const std::string& slavePath() const { return m_slavePath; }
  void Write(const std::string& bytes);
  // Reads what arrives on the master until `count` bytes came or the deadline passed.
  std::string Read(size_t count, Millis deadline);
  // Reads what arrives on the master until it holds `text` or the deadline passed.
  std::string ReadUntil(const std::string& text, Millis deadline);

private:
  int m_master = -1;
  int m_slave = -1;
  std::string m_slavePath;
};

}  // namespace testsupport

#endif
