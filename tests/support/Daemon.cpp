// The real daemon as a child process: its start, its end and what it left behind.
#include "tests/support/Daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "tests/support/ChildSetup.h"
#include "tests/support/Programs.h"
#include "tests/support/Text.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {

// The paths and argv are built before the fork; argv points into command and args, whose copies
// the child keeps until the exec. The child's exit status names the step that failed: 120 the
// folder, 121 the output files, 122 the exec, and kRefusedStatus when inChild calls
// RefusedInChild.
pid_t SpawnDaemon(const std::string& dir, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, const std::function<void()>& inChild) {
  mkdir((dir + "/flash").c_str(), 0755);
  mkdir((dir + "/flash/tmp").c_str(), 0755);
  std::vector<std::string> command = ProgramCommand(DaemonPath());
  std::string out = dir + "/stdout.txt";
  std::string err = dir + "/stderr.txt";
  std::string root = dir + "/flash";
  std::vector<char*> argv;
  for (auto& w : command) argv.push_back(const_cast<char*>(w.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid > 0) return pid;

  if (chdir(dir.c_str()) != 0) _exit(120);
  int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (o < 0 || e < 0) _exit(121);
  dup2(o, 1);
  dup2(e, 2);
  close(o);
  close(e);
  setenv("TELVOR_FLASH_ROOT", root.c_str(), 1);
  // An empty value removes TELVOR_FLASH_ROOT, but sets another variable to the empty string.
  for (const auto& kv : env) {
    if (kv.second.empty() && kv.first == "TELVOR_FLASH_ROOT") {
      unsetenv(kv.first.c_str());
    } else {
      setenv(kv.first.c_str(), kv.second.c_str(), 1);
    }
  }
  // Runs after the redirection, so that a refusal lands in stderr.txt, where Refusal looks for it.
  if (inChild) inChild();
  execvp(argv[0], argv.data());
  SayInChild("the daemon could not be run: ");
  SayInChild(argv[0]);
  SayInChild("\n");
  _exit(122);
}

Daemon::Daemon(const std::string& dir, std::vector<std::string> args, std::map<std::string, std::string> env,
               const std::function<void()>& inChild)
    : m_dir(dir), m_pid(SpawnDaemon(dir, args, env, inChild)) {}

Daemon::~Daemon() {
  // A reaped pid may already belong to another process, so only an unreaped child is signalled.
  if (!m_reaped && m_pid > 0) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, &m_status, 0);
    m_reaped = true;
  }
}

int Daemon::Wait(Millis deadline) {
  if (!m_reaped) {
    bool ended = WaitUntil(
        [&] {
          // waitpid gives 0 while the child runs. It can collect the ending only once, so m_status
          // and m_reaped keep it for later calls.
          pid_t r = waitpid(m_pid, &m_status, WNOHANG);
          return r == m_pid;
        },
        deadline);
    if (!ended) return -2;
    m_reaped = true;
  }
  if (WIFEXITED(m_status)) return WEXITSTATUS(m_status);
  return -1;
}

// Also reaps a child that has ended, after which Kill does nothing.
bool Daemon::Running() { return Wait(Millis(0)) == -2; }

void Daemon::Kill(int sig) {
  if (!m_reaped && m_pid > 0) kill(m_pid, sig);
}

std::string Daemon::Ending() {
  const int status = Wait(Millis(0));
  if (status == -2) return "it still runs";
  // Wait folds every signal into -1, so the signal's number is read from m_status.
  std::string text = status == -1 ? "killed by signal " + std::to_string(WTERMSIG(m_status))
                                  : "exit status " + std::to_string(status);
  const std::string why = Refusal();
  if (!why.empty()) text += " (" + why + ")";
  const std::string err = Stderr();
  return text + (err.empty() ? ", nothing on standard error" : ", standard error:\n" + err);
}

std::string Daemon::Refusal() {
  if (Wait(Millis(0)) != kRefusedStatus) return "";
  const std::string err = Stderr();
  const size_t at = err.find(kRefusalHead);
  if (at == std::string::npos) return "";
  const size_t end = err.find('\n', at);
  // Cuts from the head to the end of its line: "the machine refuses a seccomp filter: Invalid
  // argument" comes back without its newline and without what follows.
  return err.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

bool Daemon::WaitForLog(const std::string& text, Millis deadline) const {
  return WaitUntil([&] { return Contains(Log(), text); }, deadline);
}

int Daemon::CountInLog(const std::string& text) const { return CountOf(Log(), text); }

// The undefined behaviour sanitizer marks its findings with "runtime error:" and may print no
// sanitizer name.
bool HasSanitizerReport(const std::string& text) {
  return text.find("Sanitizer") != std::string::npos || text.find("runtime error:") != std::string::npos;
}

}  // namespace testsupport
