#ifndef FUZZ_FUZZSUPPORT_H
#define FUZZ_FUZZSUPPORT_H

// Helpers shared by the fuzz targets: a scratch directory removed at exit, the
// trace log kept in it and emptied before every input, running a program without a
// shell, and the check that ends the run with a message when a property fails.
// Header only: the targets are built both as libFuzzer programs and with the
// plain input runner (RunInputs.cpp), and link nothing but the daemon's library.

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zqPub/zqLog.h"

namespace fuzzsupport {

namespace detail {
inline void RemoveDirs();
}

// Ends the run as a crash, so that libFuzzer keeps the input that caused it. The
// scratch directories go first: the input alone reproduces the failure.
[[noreturn]] inline void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void Fail(const char* format, ...) {
  fprintf(stderr, "==FUZZ CHECK FAILED== ");
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fprintf(stderr, "\n");
  fflush(stderr);
  detail::RemoveDirs();
  abort();
}

#define FUZZ_CHECK(cond, ...)                    \
  do {                                           \
    if (!(cond)) fuzzsupport::Fail(__VA_ARGS__); \
  } while (0)

// The bytes in hex, the first 64 of them when there are more.
inline std::string Hex(const uint8_t* p, size_t n) {
  const size_t shown = n < 64 ? n : 64;
  std::string out;
  char b[8];
  for (size_t i = 0; i < shown; ++i) {
    snprintf(b, sizeof b, i == 0 ? "%02X" : " %02X", p[i]);
    out += b;
  }
  if (shown < n) out += " ... (" + std::to_string(n) + " bytes)";
  return out;
}

namespace detail {

inline std::vector<std::string>& DirsToRemove() {
  static std::vector<std::string>* dirs = new std::vector<std::string>();
  return *dirs;
}

inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

inline void RemoveDirs() {
  std::vector<std::string>& dirs = DirsToRemove();
  for (const std::string& d : dirs) nftw(d.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  dirs.clear();
}

}  // namespace detail

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when the
// process exits normally or a check fails (a sanitizer report or a time-out leaves
// it behind).
inline std::string MakeScratchDir(const char* tag) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/telvor-fuzz-" + tag + "-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) Fail("mkdtemp %s: %s", pattern.c_str(), strerror(errno));
  if (detail::DirsToRemove().empty()) atexit(detail::RemoveDirs);
  detail::DirsToRemove().push_back(buf.data());
  return buf.data();
}

inline void WriteWhole(const std::string& path, const void* data, size_t size, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) Fail("open %s: %s", path.c_str(), strerror(errno));
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, p + done, size - done);
    if (n <= 0) Fail("write %s: %s", path.c_str(), strerror(errno));
    done += static_cast<size_t>(n);
  }
  close(fd);
}

inline void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  WriteWhole(path, text.data(), text.size(), mode);
}

// Runs argv[0] (looked up in PATH) with its standard output on /dev/null; returns
// its exit status, or -1 when it did not exit normally.
inline int RunProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fixture unit in a fresh scratch directory, built by scripts/make_unit.py: the
// sensor databases under DIR/flash (TELVOR_FLASH_ROOT is set to it), Telvor.ini with
// the catalogue sections, and zqSvr.ini with a query delay of 0. Returns DIR.
inline std::string MakeUnit(const char* tag) {
  const std::string dir = MakeScratchDir(tag);
  const std::string script = std::string(TELVOR_SOURCE_DIR) + "/scripts/make_unit.py";
  if (RunProgram({"python3", script, "--root", dir}) != 0) Fail("%s --root %s failed", script.c_str(), dir.c_str());
  WriteText(dir + "/zqSvr.ini", "[ModbusDat0]\nQryDelayMs=0\n");
  setenv("TELVOR_FLASH_ROOT", (dir + "/flash").c_str(), 1);
  return dir;
}

// The daemon's trace log, in the scratch directory. Emptied before every input,
// so that the file never holds more than one input's lines.
class TraceLog {
public:
  explicit TraceLog(const std::string& dir) : m_path(new std::string(dir + "/trace.log")) {
    filename = m_path->c_str();
  }
  void Reset() const {
    int fd = open(m_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }

private:
  std::string* m_path;  // never freed: the log path must stay valid while anything logs
};

// Works in `dir` for the life of the object, then returns to where it was. The
// targets that read files named without a directory (Telvor.ini, zqSvr.ini) use
// it around each input, so that libFuzzer's own paths stay as they were given.
class InDir {
public:
  explicit InDir(int dirFd) : m_back(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (m_back < 0 || fchdir(dirFd) != 0) Fail("cannot change to the scratch directory: %s", strerror(errno));
  }
  ~InDir() {
    if (fchdir(m_back) != 0) Fail("cannot change back: %s", strerror(errno));
    close(m_back);
  }
  InDir(const InDir&) = delete;
  InDir& operator=(const InDir&) = delete;

private:
  int m_back;
};

inline int OpenDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Fail("open %s: %s", dir.c_str(), strerror(errno));
  return fd;
}

}  // namespace fuzzsupport

#endif
