#include "tests/support/Programs.h"

#include <cstdio>

namespace testsupport {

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

}  // namespace testsupport
