#include "tests/support/QueryRun.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/Programs.h"
#include "tests/support/TempDir.h"

namespace testsupport {

namespace {

std::string Quote(const std::string& w) {
  std::string q = "'";
  // A quote cannot be escaped inside single quotes, so the text is closed, an escaped quote added
  // and the text opened again: it's becomes 'it'\''s'.
  for (char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

std::string QueryPath() { return TELVOR_QUERY_BIN; }

Result Query(const std::vector<std::string>& args) {
  static TempDir scratch;
  static int calls = 0;
  const std::string errPath = scratch / ("stderr" + std::to_string(++calls) + ".txt");
  std::string command = "timeout -s KILL 60 " + ProgramShellCommand(QueryPath());
  for (const auto& a : args) command += " " + Quote(a);
  command += " 2>" + Quote(errPath);
  Result r;
  int status = 0;
  auto begin = Clock::now();
  r.out = RunCommand(command, &status);
  r.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  // 137 is 128 + 9, which stands for an end by SIGKILL, so a client that ran into the time limit
  // gives -1.
  r.status = WIFEXITED(status) && WEXITSTATUS(status) != 137 ? WEXITSTATUS(status) : -1;
  r.err = ReadFile(errPath);
  EXPECT_FALSE(HasSanitizerReport(r.err)) << r.err;
  return r;
}

std::vector<std::string> With(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string HexWord(int v) {
  char t[16];
  snprintf(t, sizeof t, "0x%04X", v & 0xFFFF);
  return t;
}

std::string HexLong(long long v) {
  char t[16];
  snprintf(t, sizeof t, "0x%08X", static_cast<unsigned>(v & 0xFFFFFFFFLL));
  return t;
}

long long Local(const std::string& text) {
  struct tm t;
  memset(&t, 0, sizeof t);
  if (sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
             &t.tm_sec) != 6) {
    return -1;
  }
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  // A negative tm_isdst lets mktime work out whether daylight saving time applied on that date.
  t.tm_isdst = -1;
  return static_cast<long long>(mktime(&t));
}

std::string LocalText(long long seconds, const char* format) {
  time_t t = static_cast<time_t>(seconds);
  struct tm lt;
  localtime_r(&t, &lt);
  char text[64];
  strftime(text, sizeof text, format, &lt);
  return text;
}

long long Now() { return static_cast<long long>(time(nullptr)); }

}  // namespace testsupport
