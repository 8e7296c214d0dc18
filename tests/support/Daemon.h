#ifndef TESTS_SUPPORT_DAEMON_H
#define TESTS_SUPPORT_DAEMON_H

// The real daemon run as a child process of the test, in a scratch folder of its own,
// and the checks of what it left: its trace log, its standard output and error.
// What its child may do before the program starts: tests/support/ChildSetup.h.
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/Constants.h"
#include "tests/support/Files.h"

namespace testsupport {

// Starts the daemon as a child in `dir` with TELVOR_FLASH_ROOT set to `dir`/flash (its
// tmp/ folder made), standard output and error in dir/stdout.txt and dir/stderr.txt,
// `env` set on top of the test's environment. `inChild`, when given, runs in the
// child just before the exec. Returns the child's pid.
pid_t SpawnDaemon(const std::string& dir, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env,
                  const std::function<void()>& inChild = nullptr);

// The real daemon as a child process, started by SpawnDaemon.
class Daemon {
public:
  explicit Daemon(const std::string& dir, std::vector<std::string> args = {},
                  std::map<std::string, std::string> env = {},
                  const std::function<void()>& inChild = nullptr);
  ~Daemon();  // kills the child if it still runs
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return m_pid; }
  // Waits for the child to end; returns its exit status, -1 when it was killed
  // by a signal, or -2 when it still runs at the deadline.
  int Wait(Millis deadline);
  bool Running();
  void Kill(int sig = 9);
  // What a failure message says of a child that ended: its exit status or signal,
  // what the machine refused it (see RefusedInChild) and its standard error.
  // "it still runs" while it does.
  std::string Ending();
  // What the machine refused the child, when it ended for that; "" otherwise.
  std::string Refusal();

  std::string flashRoot() const { return m_dir + "/flash"; }
  std::string logPath() const { return m_dir + "/flash/tmp/zqtelvor.log.ini"; }
  std::string Log() const { return ReadFile(logPath()); }
  std::string Stdout() const { return ReadFile(m_dir + "/stdout.txt"); }
  std::string Stderr() const { return ReadFile(m_dir + "/stderr.txt"); }
  // Waits until the trace log holds `text`.
  bool WaitForLog(const std::string& text, Millis deadline = Millis(5000)) const;
  // Number of times `text` occurs in the trace log.
  int CountInLog(const std::string& text) const;

private:
  std::string m_dir;
  pid_t m_pid = -1;
  int m_status = 0;
  bool m_reaped = false;
};

// True when a sanitizer wrote a report into `text` (a child's standard error).
bool HasSanitizerReport(const std::string& text);

// Checks of a daemon at the end of a case: it still runs, and its standard error
// holds no sanitizer report.
#define EXPECT_DAEMON_RUNS(d) EXPECT_TRUE((d).Running()) << "the daemon ended during the test: " << (d).Ending()
#define EXPECT_NO_SANITIZER_REPORT(d) \
  EXPECT_FALSE(::testsupport::HasSanitizerReport((d).Stderr())) << (d).Stderr()

}  // namespace testsupport

#endif
