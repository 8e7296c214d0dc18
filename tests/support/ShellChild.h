#ifndef TESTS_SUPPORT_SHELLCHILD_H
#define TESTS_SUPPORT_SHELLCHILD_H

// A peer program run through the shell in the background for as long as the test
// holds it, ended by its pid (never by name).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace testsupport {

class ShellChild {
public:
  explicit ShellChild(const std::string& command) {
    m_pid = fork();
    if (m_pid == 0) {
      execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~ShellChild() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
  }
  ShellChild(const ShellChild&) = delete;
  ShellChild& operator=(const ShellChild&) = delete;

private:
  pid_t m_pid = -1;
};

}  // namespace testsupport

#endif
