#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <ftw.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <cctype>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

long RemainingMs(Clock::time_point end) {
  auto left = std::chrono::duration_cast<Millis>(end - Clock::now()).count();
  return left > 0 ? left : 0;
}

// Reads from fd (with poll) until count bytes, end of stream or the deadline.
std::string ReadWithDeadline(int fd, size_t count, Millis deadline) {
  std::string out;
  auto end = Clock::now() + deadline;
  char buf[4096];
  while (out.size() < count) {
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(RemainingMs(end)));
    if (r <= 0) break;
    size_t want = count - out.size();
    ssize_t n = read(fd, buf, want < sizeof buf ? want : sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

bool WaitUntil(const std::function<bool()>& pred, Millis deadline) {
  auto end = Clock::now() + deadline;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(Millis(5));
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Bytes(const char* hex) {
  std::string out;
  std::istringstream in(hex);
  std::string byte;
  while (in >> byte) out += static_cast<char>(std::stoul(byte, nullptr, 16));
  return out;
}

std::string Hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    snprintf(b, sizeof b, out.empty() ? "%02X" : " %02X", c);
    out += b;
  }
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/telvor-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = tmpl;
}

TempDir::~TempDir() { nftw(m_path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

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
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
    struct pollfd p = {m_master, POLLIN, 0};
    if (poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
      char buf[512];
      ssize_t n = read(m_master, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
  }
  return got;
}

// Ports are drawn below the kernel's ephemeral range (32768 and up here), so that
// the local ports of client connections and of bind(0) sockets made by tests
// running at the same time can never take a port handed out for a daemon.
int FreePort() {
  static std::mt19937 pick(static_cast<unsigned>(getpid()) ^
                           static_cast<unsigned>(Clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> range(20000, 32000);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int port = range(pick);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool free = fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free port");
}

TcpClient::~TcpClient() { Close(); }

bool TcpClient::Connect(int port, Millis deadline) {
  Close();
  return WaitUntil(
      [&] {
        // Close-on-exec: a daemon started later must not keep this connection open.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr;
        memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0) {
          m_fd = fd;
          return true;
        }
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
  struct linger lg = {1, 0};
  setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  Close();
}

bool TcpClient::Send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string TcpClient::Read(size_t count, Millis deadline) { return ReadWithDeadline(m_fd, count, deadline); }

std::string DaemonPath() { return TELVOR_BIN; }

// TELVOR_EMULATOR: the build's emulator command as one '|'-separated list, empty
// for a native build.
static std::vector<std::string> EmulatorWords() {
  std::vector<std::string> words;
  std::string list = TELVOR_EMULATOR;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find('|', at);
    if (end == std::string::npos) end = list.size();
    if (end > at) words.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

bool UnderEmulator() { return !EmulatorWords().empty(); }

std::vector<std::string> ProgramCommand(const std::string& program) {
  std::vector<std::string> words = EmulatorWords();
  words.push_back(program);
  return words;
}

std::string ProgramShellCommand(const std::string& program) {
  std::string text;
  for (const auto& w : ProgramCommand(program)) {
    if (!text.empty()) text += ' ';
    text += "'" + w + "'";
  }
  return text;
}

std::string SourceDir() { return TELVOR_SOURCE_DIR; }

std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int rc = pclose(p);
  if (status != nullptr) *status = rc;
  return out;
}

std::string MakeUnit(const std::string& dir, const std::string& args) {
  int status = 0;
  std::string out =
      RunCommand("python3 '" + SourceDir() + "/scripts/make_unit.py' --root '" + dir + "' " + args, &status);
  return status == 0 ? out : std::string();
}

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
  for (const auto& kv : env) {
    if (kv.second.empty() && kv.first == "TELVOR_FLASH_ROOT") {
      unsetenv(kv.first.c_str());
    } else {
      setenv(kv.first.c_str(), kv.second.c_str(), 1);
    }
  }
  if (inChild) inChild();
  execvp(argv[0], argv.data());
  _exit(122);
}

void EnterPrivateNetwork() {
  if (unshare(CLONE_NEWNET | CLONE_NEWIPC) != 0) _exit(124);
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) _exit(124);
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) _exit(124);
  close(s);
}

void RefuseConnectionStateQuery() {
#if defined(__x86_64__)
  const uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  const uint32_t arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
  const uint32_t arch = AUDIT_ARCH_ARM;
#else
  _exit(125);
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
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(125);
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) _exit(125);
}

void EnterPrivateQueues() {
  if (unshare(CLONE_NEWIPC) != 0) _exit(124);
}

Daemon::Daemon(const std::string& dir, std::vector<std::string> args, std::map<std::string, std::string> env,
               const std::function<void()>& inChild)
    : m_dir(dir), m_pid(SpawnDaemon(dir, args, env, inChild)) {}

Daemon::~Daemon() {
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

bool Daemon::WaitForLog(const std::string& text, Millis deadline) const {
  return WaitUntil([&] { return Log().find(text) != std::string::npos; }, deadline);
}

int Daemon::CountInLog(const std::string& text) const {
  std::string log = Log();
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

bool HasSanitizerReport(const std::string& text) {
  return text.find("Sanitizer") != std::string::npos || text.find("runtime error:") != std::string::npos;
}

namespace {

// Matches "<digits>=[<tag>][YYYY-MM-DD hh:mm:ss] " at text[at]; fills e and
// returns the length of the prefix, or 0.
size_t MatchHead(const std::string& text, size_t at, LogEntry* e) {
  size_t i = at;
  while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == at || i >= text.size() || text[i] != '=' || i + 1 >= text.size() || text[i + 1] != '[') return 0;
  size_t tagEnd = text.find(']', i + 2);
  if (tagEnd == std::string::npos || tagEnd + 22 > text.size() || text[tagEnd + 1] != '[') return 0;
  static const char shape[] = "dddd-dd-dd dd:dd:dd";
  for (size_t k = 0; k < 19; ++k) {
    char c = text[tagEnd + 2 + k];
    if (shape[k] == 'd' ? !isdigit(static_cast<unsigned char>(c)) : c != shape[k]) return 0;
  }
  if (text[tagEnd + 21] != ']' || text[tagEnd + 22] != ' ') return 0;
  e->number = std::stol(text.substr(at, i - at));
  e->tag = text.substr(i + 2, tagEnd - i - 2);
  e->time = text.substr(tagEnd + 2, 19);
  return tagEnd + 23 - at;
}

}  // namespace

std::vector<LogEntry> ParseLog(const std::string& text) {
  std::vector<LogEntry> entries;
  std::vector<size_t> headAt, bodyAt;
  for (size_t at = 0; at < text.size(); ++at) {
    // An entry starts the file or follows the end of the one before it.
    if (at > 0 && isdigit(static_cast<unsigned char>(text[at - 1]))) continue;
    LogEntry e;
    size_t len = MatchHead(text, at, &e);
    if (len == 0) continue;
    entries.push_back(e);
    headAt.push_back(at);
    bodyAt.push_back(at + len);
    at += len - 1;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    size_t stop = i + 1 < entries.size() ? headAt[i + 1] : text.size();
    entries[i].message = text.substr(bodyAt[i], stop - bodyAt[i]);
  }
  return entries;
}

}  // namespace testsupport
