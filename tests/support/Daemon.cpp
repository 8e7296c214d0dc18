// The real daemon as a child process, and what its child may do before the program
// starts: a network or queues of its own, a kernel without the connection-state
// query. Code between fork and exec makes only calls that are safe there.
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

// Shared by RefusedInChild(), which writes it, and Daemon::Refusal(), which looks for it in the
// child's standard error.
const char kRefusalHead[] = "the machine refuses ";

// Writes a text to the child's standard error.
void Say(const char* text) {
  for (size_t done = 0, size = strlen(text); done < size;) {
    // A write may take only part of the text, so the loop goes on from where it stopped; an error
    // ends it, as there is nowhere left to report it.
    const ssize_t n = write(2, text + done, size - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);  // n <= size - done
  }
}

}  // namespace

// Ends the child with a status and a line of text that Daemon::Refusal() recognises together, so a
// test can tell a machine that forbids something from a daemon that fails.
void RefusedInChild(const char* what) {
  // Saved first, because the writes below may change errno.
  const int err = errno;
  // The untranslated text: strerror may take locks that a fork left held.
  const char* why = strerrordesc_np(err);
  Say(kRefusalHead);
  Say(what);
  Say(": ");
  Say(why != nullptr ? why : "unknown error");
  Say("\n");
  // _exit runs no exit handlers and does not flush the stdio buffers that the child has copied
  // from the parent.
  _exit(kRefusedStatus);
}

// Returns the child's pid in the parent at once; whether the program could be run shows only
// later, in its exit status. The strings and argv are built before the fork, so the child finds
// them ready.
pid_t SpawnDaemon(const std::string& dir, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, const std::function<void()>& inChild) {
  mkdir((dir + "/flash").c_str(), 0755);
  mkdir((dir + "/flash/tmp").c_str(), 0755);
  std::vector<std::string> command = ProgramCommand(DaemonPath());
  std::string out = dir + "/stdout.txt";
  std::string err = dir + "/stderr.txt";
  std::string root = dir + "/flash";
  std::vector<char*> argv;
  // The pointers lead into command and args, so neither may change before execvp.
  for (auto& w : command) argv.push_back(const_cast<char*>(w.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid > 0) return pid;

  // The statuses 120, 121 and 122 tell which step failed: the directory, the output files or the
  // program itself.
  if (chdir(dir.c_str()) != 0) _exit(120);
  int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (o < 0 || e < 0) _exit(121);
  dup2(o, 1);
  dup2(e, 2);
  close(o);
  close(e);
  // Set before the entries of env, so that a test can override it. An empty value removes this one
  // variable; any other variable is set to the empty text.
  setenv("TELVOR_FLASH_ROOT", root.c_str(), 1);
  for (const auto& kv : env) {
    if (kv.second.empty() && kv.first == "TELVOR_FLASH_ROOT") {
      unsetenv(kv.first.c_str());
    } else {
      setenv(kv.first.c_str(), kv.second.c_str(), 1);
    }
  }
  // Runs after standard error has been redirected, so that a refusal lands in stderr.txt, and
  // before execvp, so that the daemon starts with what it has set up.
  if (inChild) inChild();
  execvp(argv[0], argv.data());
  Say("the daemon could not be run: ");
  Say(argv[0]);
  Say("\n");
  _exit(122);
}

// A new network namespace starts with its loopback down, so nothing could connect in it until the
// interface is brought up here.
void EnterPrivateNetwork() {
  if (unshare(CLONE_NEWNET | CLONE_NEWIPC) != 0) RefusedInChild("a network and queues of its own (unshare, needs root)");
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) RefusedInChild("a socket in its own network");
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) RefusedInChild("to read the flags of its own loopback");
  // The flags were read first, so that only IFF_UP is added and the others stay as they are.
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) RefusedInChild("to bring up its own loopback");
  close(s);
}

// Installs a filter under which getsockopt for TCP_INFO at level IPPROTO_TCP fails with
// ENOPROTOOPT, while other calls pass. The architecture is checked before the call number because
// numbers differ between architectures.
void RefuseConnectionStateQuery() {
#if defined(__x86_64__)
  const uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  const uint32_t arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
  const uint32_t arch = AUDIT_ARCH_ARM;
#else
  // RefusedInChild() takes its reason from errno, and no call has failed here to set it.
  errno = ENOSYS;
  RefusedInChild("a seccomp filter on this architecture (the test knows no audit number for it)");
#endif
  // Arguments are compared on their low 32 bits (little-endian machines).
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getsockopt, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_TCP, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TCP_INFO, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOPROTOOPT & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // Jumps count from the statement after them: a call other than getsockopt skips 5 from statement
  // 4 and lands on 10, the final allow. A statement added to the filter means counting the jumps
  // again.
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Without this the kernel takes a filter only from a process with CAP_SYS_ADMIN. Both settings
  // last through exec.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) RefusedInChild("to give up new privileges (PR_SET_NO_NEW_PRIVS)");
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) RefusedInChild("a seccomp filter");
}

void EnterPrivateQueues() {
  if (unshare(CLONE_NEWIPC) != 0) RefusedInChild("queues of its own (unshare CLONE_NEWIPC, needs root)");
}

Daemon::Daemon(const std::string& dir, std::vector<std::string> args, std::map<std::string, std::string> env,
               const std::function<void()>& inChild)
    : m_dir(dir), m_pid(SpawnDaemon(dir, args, env, inChild)) {}

Daemon::~Daemon() {
  // After the child has been reaped its pid may belong to another process, so it is signalled only
  // before that.
  if (!m_reaped && m_pid > 0) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, &m_status, 0);
    m_reaped = true;
  }
}

// Gives the exit status, -1 when a signal ended the daemon, or -2 when it still runs at the
// deadline. The status is kept in m_status, so later calls answer without waitpid.
int Daemon::Wait(Millis deadline) {
  if (!m_reaped) {
    bool ended = WaitUntil(
        [&] {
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

bool Daemon::Running() { return Wait(Millis(0)) == -2; }

void Daemon::Kill(int sig) {
  if (!m_reaped && m_pid > 0) kill(m_pid, sig);
}

std::string Daemon::Ending() {
  const int status = Wait(Millis(0));
  if (status == -2) return "it still runs";
  // -1 means a signal ended it, the one case in which WTERMSIG has a meaning.
  std::string text = status == -1 ? "killed by signal " + std::to_string(WTERMSIG(m_status))
                                  : "exit status " + std::to_string(status);
  const std::string why = Refusal();
  if (!why.empty()) text += " (" + why + ")";
  const std::string err = Stderr();
  return text + (err.empty() ? ", nothing on standard error" : ", standard error:\n" + err);
}

std::string Daemon::Refusal() {
  // The status alone is not enough, since the daemon could end with the same number; the text must
  // be there too.
  if (Wait(Millis(0)) != kRefusedStatus) return "";
  const std::string err = Stderr();
  const size_t at = err.find(kRefusalHead);
  if (at == std::string::npos) return "";
  const size_t end = err.find('\n', at);
  return err.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

bool Daemon::WaitForLog(const std::string& text, Millis deadline) const {
  return WaitUntil([&] { return Contains(Log(), text); }, deadline);
}

int Daemon::CountInLog(const std::string& text) const { return CountOf(Log(), text); }

bool HasSanitizerReport(const std::string& text) {
  // The second text catches the undefined behaviour sanitizer, whose messages say "runtime error:"
  // without naming a sanitizer.
  return text.find("Sanitizer") != std::string::npos || text.find("runtime error:") != std::string::npos;
}

}  // namespace testsupport
