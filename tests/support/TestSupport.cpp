/*
 * Gives the tests their common tools: files and directories, pseudo-terminals, ports, TCP
 * connections, child commands and configuration texts. Waiting is bounded by deadlines on Clock,
 * either by repeating a condition in WaitUntil or by polling a descriptor with the time that
 * remains. Objects that own a directory or a descriptor release it in their destructors. Programs
 * are started through ProgramCommand's words, which put the build's emulator, if it has one,
 * before the program.
 */
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

// remove deletes files and empty directories alike, so the walk must reach a directory after its
// contents.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// An IPv4 address (host order) and port, as the socket calls take them.
struct sockaddr_in Address(in_addr_t host, int port) {
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(host);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// The result stops at 0 because poll takes a negative timeout as waiting without end.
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
    // The timeout is computed anew in each round, so data that trickles in does not extend the
    // deadline.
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

// The condition is tested before the clock, so it runs at least once even with a deadline of 0,
// and once more after the last sleep.
bool WaitUntil(const std::function<bool()>& pred, Millis deadline) {
  auto end = Clock::now() + deadline;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(Millis(5));
  }
}

// A file that cannot be opened gives an empty text, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes hexadecimal numbers parted by white space: "01 0A FF" gives three bytes. A word that is no
// number makes std::stoul throw.
std::string Bytes(const char* hex) {
  std::string out;
  std::istringstream in(hex);
  std::string byte;
  while (in >> byte) out += static_cast<char>(std::stoul(byte, nullptr, 16));
  return out;
}

std::string Hex(const std::string& bytes) {
  std::string out;
  // Room for a space, two digits and the terminating zero.
  char b[4];
  for (unsigned char c : bytes) {
    snprintf(b, sizeof b, out.empty() ? "%02X" : " %02X", c);
    out += b;
  }
  return out;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A text shorter than head compares as different, so it needs no length check.
bool StartsWith(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

// Matches do not overlap, since the search goes on behind the last one: "aa" is found twice in
// "aaaa". The part must not be empty, or the search would not advance.
int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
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
  // mkdtemp writes the name it made over the X's, so this must be an array that can be changed.
  char tmpl[] = "/tmp/telvor-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = tmpl;
}

// FTW_DEPTH visits the contents before their directory, and FTW_PHYS keeps the walk from following
// symbolic links out of it.
TempDir::~TempDir() { nftw(m_path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

Pty::Pty() {
  if (openpty(&m_master, &m_slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  // A daemon started later must not inherit the test's ends of the line.
  fcntl(m_master, F_SETFD, FD_CLOEXEC);
  fcntl(m_slave, F_SETFD, FD_CLOEXEC);
  struct termios tio;
  tcgetattr(m_slave, &tio);
  // Raw mode turns off echo, line editing and the translation of line ends, so that binary frames
  // pass unchanged.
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
  // A write may take only a part of the bytes, so the rest is offered again; an interrupted call
  // is repeated.
  while (done < bytes.size()) {
    ssize_t n = write(m_master, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("pty write failed");
    done += static_cast<size_t>(n);
  }
}

std::string Pty::Read(size_t count, Millis deadline) { return ReadWithDeadline(m_master, count, deadline); }

// Searches the whole text gathered so far, so a match split over two reads is found. The result
// may hold bytes after the match, and lacks the text when the deadline passed first.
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

// Ports are drawn below the kernel's ephemeral range (32768 and up here), so that
// the local ports of client connections and of bind(0) sockets made by tests
// running at the same time can never take a port handed out for a daemon.
int FreePort() {
  // The process number and the clock seed the generator, so that test programs running side by
  // side draw different ports.
  static std::mt19937 pick(static_cast<unsigned>(getpid()) ^
                           static_cast<unsigned>(Clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> range(20000, 32000);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int port = range(pick);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = Address(INADDR_ANY, port);
    // Binding to every local address fails when the port is taken on one of them. The socket is
    // closed again, so the port is found free but not reserved.
    bool free = fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free port");
}

std::vector<int> FreePorts(size_t n) {
  std::vector<int> ports;
  while (ports.size() < n) {
    const int p = FreePort();
    bool seen = false;
    // FreePort keeps nothing reserved and can give the same number twice, so a repeated one is
    // dropped and another drawn.
    for (int q : ports) seen = seen || q == p;
    if (!seen) ports.push_back(p);
  }
  return ports;
}

// With port 0 the kernel chooses a port, and getsockname tells which one. m_port is set only when
// every step succeeded.
HeldPort::HeldPort(int port) {
  m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = Address(INADDR_LOOPBACK, port);
  socklen_t len = sizeof addr;
  if (m_fd >= 0 && bind(m_fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0 && listen(m_fd, 1) == 0 &&
      getsockname(m_fd, reinterpret_cast<struct sockaddr*>(&addr), &len) == 0) {
    m_port = ntohs(addr.sin_port);
  }
}

HeldPort::~HeldPort() {
  if (m_fd >= 0) close(m_fd);
}

// Takes what already lies in the socket's buffer and never waits; recv makes this usable for
// sockets only.
std::string Drain(int fd) {
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Counts the links in the process's descriptor directory that point to exactly this path; pid 0
// means the calling process. -1 tells that the directory could not be opened, unlike 0 for no
// match.
int DescriptorsOn(const std::string& path, pid_t pid) {
  const std::string dir = pid == 0 ? std::string("/proc/self/fd") : "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (struct dirent* e = readdir(d)) {
    char target[PATH_MAX];
    const ssize_t len = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    // readlink does not terminate its result, so the length bounds the text. It fails for "." and
    // "..", which are no links, and they are passed over.
    if (len > 0 && path == std::string(target, static_cast<size_t>(len))) ++n;  // len < sizeof target
  }
  closedir(d);
  return n;
}

TcpClient::~TcpClient() { Close(); }

bool TcpClient::Connect(int port, Millis deadline) {
  Close();
  // The connection is tried until the deadline, so a daemon that is still starting is waited for.
  // Every try uses a new socket, because the state of one whose connect failed is not defined.
  return WaitUntil(
      [&] {
        // Close-on-exec: a daemon started later must not keep this connection open.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr = Address(INADDR_LOOPBACK, port);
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
  // Lingering switched on with a time of 0 makes close drop unsent data and reset the connection
  // instead of ending it in order.
  struct linger lg = {1, 0};
  setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  Close();
}

bool TcpClient::Send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; SIGPIPE would end
    // the test program.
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
    // Empty words are left out: "a|-b||c" gives a, -b and c.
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

// The quotes keep a path with spaces together as one word, and a caller can append arguments after
// a space, as Query does.
std::string ProgramShellCommand(const std::string& program) {
  std::string text;
  for (const auto& w : ProgramCommand(program)) {
    if (!text.empty()) text += ' ';
    text += "'" + w + "'";
  }
  return text;
}

std::string SourceDir() { return TELVOR_SOURCE_DIR; }

// Returns standard output only; a command that needs its standard error must redirect it. The
// status is the wait status of pclose, to be read with WIFEXITED and WEXITSTATUS, or -1 when the
// shell could not be started.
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

std::string OneChannelIni(const std::string& type, int port, const std::string& device) {
  return "[App]\ncount=1\n[T0]\ntype=" + type + "\nip=127.0.0.1\nport=" + std::to_string(port) + "\ndevice=" + device +
         "\nbaud=9600\nparity=N\ndatabit=8\nstopbit=1\n";
}

// The count must equal the number of sections, which are numbered from T0: two channels give
// count=2 with [T0] and [T1].
std::string BridgeIni(const std::vector<BridgeChannel>& channels) {
  std::string ini = "[App]\ncount=" + std::to_string(channels.size()) + "\n";
  for (size_t i = 0; i < channels.size(); ++i) {
    ini += "[T" + std::to_string(i) + "]\ntype=SeriaNet\nip=127.0.0.1\nport=" + std::to_string(channels[i].port) +
           "\ndevice=" + channels[i].device + "\n";
  }
  return ini;
}

std::string NonZeroBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The remainder lies between 0 and 254, so adding 1 never gives a zero byte. With seed 0 the
  // first bytes are 1, 132 and 8, as 262 % 255 is 7.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(1 + (i * 131 + seed) % 255);
  return s;
}

// The arguments go to the shell unquoted, so one text can carry several options. Output is
// returned only after a normal exit with 0; an empty text means failure.
std::string MakeUnit(const std::string& dir, const std::string& args) {
  int status = 0;
  std::string out =
      RunCommand("python3 '" + SourceDir() + "/scripts/make_unit.py' --root '" + dir + "' " + args, &status);
  return status == 0 ? out : std::string();
}

}  // namespace testsupport
