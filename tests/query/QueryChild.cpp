/*
 * Runs the client as a child process, with its standard output on a pipe and its standard error in
 * a file of the object's own folder. ReadSome does the reading of the pipe and collects it in
 * m_out; the line readers and Wait differ in when they stop calling it. Once Wait has reaped the
 * child, m_ended keeps Signal and the destructor from sending to a pid that may belong to another
 * process by then.
 */
#include "tests/query/QueryChild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "tests/support/Files.h"
#include "tests/support/Programs.h"
#include "tests/support/QueryRun.h"

namespace testsupport {

QueryChild::QueryChild(const std::vector<std::string>& args) {
  std::vector<std::string> words = ProgramCommand(QueryPath());
  words.insert(words.end(), args.begin(), args.end());
  const std::string errPath = m_dir / "stderr.txt";
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  m_pid = fork();
  if (m_pid == 0) {
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A descriptor made by dup2 does not inherit O_CLOEXEC, so standard output survives the exec
    // while both original pipe ends close.
    dup2(out[1], STDOUT_FILENO);
    if (err >= 0) dup2(err, STDERR_FILENO);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());  // the emulator, when the words begin with it, is found on PATH
    _exit(127);
  }
  // As long as the parent held a write end too, read would not report the end of the output after
  // the child's exit.
  close(out[1]);
  m_stdout = out[0];
}

QueryChild::~QueryChild() {
  if (m_pid > 0 && !m_ended) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  if (m_stdout >= 0) close(m_stdout);
}

bool QueryChild::ReadSome(Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(until - Clock::now()).count();
    if (left <= 0 || m_stdout < 0) return false;
    struct pollfd p = {m_stdout, POLLIN, 0};
    // A poll that ran out or was interrupted goes round again; the time left, computed anew, ends
    // the loop.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = read(m_stdout, buf, sizeof buf);
    if (n <= 0) return false;  // the end of the output
    m_out.append(buf, static_cast<size_t>(n));
    return true;
  }
}

std::vector<std::string> QueryChild::WholeLines() const {
  const size_t end = m_out.rfind('\n');
  return end == std::string::npos ? std::vector<std::string>() : Lines(m_out.substr(0, end + 1));
}

std::vector<std::string> QueryChild::LinesUntil(size_t lines, Millis deadline) {
  const auto until = Clock::now() + deadline;
  while (WholeLines().size() < lines && ReadSome(until)) {
  }
  return WholeLines();
}

std::vector<std::string> QueryChild::LinesWithin(Millis quiet) {
  const size_t before = WholeLines().size();
  const auto until = Clock::now() + quiet;
  while (ReadSome(until)) {
  }
  // A line begun before the call and completed during it counts as new, because only whole lines
  // were counted before.
  std::vector<std::string> all = WholeLines();
  return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
}

void QueryChild::Signal(int signal) {
  if (m_pid > 0 && !m_ended) kill(m_pid, signal);
}

int QueryChild::Wait(Millis deadline) {
  const auto until = Clock::now() + deadline;
  // Draining first keeps a child with much to print from blocking on a full pipe. A child ended by
  // a signal gives -1, like one that is late.
  while (ReadSome(until)) {
  }
  for (;;) {
    int status = 0;
    pid_t got = waitpid(m_pid, &status, WNOHANG);
    if (got == m_pid) {
      m_ended = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (got < 0 || Clock::now() >= until) return -1;
    poll(nullptr, 0, 20);
  }
}

std::string QueryChild::err() const { return ReadFile(m_dir / "stderr.txt"); }

}  // namespace testsupport
