// The input runner of the ordinary builds: runs a fuzz target's
// LLVMFuzzerTestOneInput once over every input named on the command line, as
// libFuzzer would run a corpus without mutating it. Each argument is a file or a
// directory of inputs (its regular files in name order; names starting with '.'
// are not inputs). Every input is handed over in a buffer of exactly its size, so
// that the sanitizer builds see any read past it.
//
//   fuzz_<target> [-timeout=SECONDS] DIR_OR_FILE...
//
// Exit status 0 when every input ran; 2 for a path that cannot be read or when no
// input was found. A fault ends the program as it would end the fuzzer, naming the
// input last started on standard output. An input that runs longer than the
// time-out (30 s unless given) ends the program with a message and status 70, as
// libFuzzer reports a time-out.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool IsInputName(const char* name) { return name[0] != '.'; }

// The input being run, for the time-out message (written from the signal handler).
char g_current[PATH_MAX + 64];
size_t g_currentLength = 0;

void OnTimeout(int) {
  static const char kHead[] = "==RUNINPUTS== time-out: this input ran too long: ";
  ssize_t r = write(STDERR_FILENO, kHead, sizeof kHead - 1);
  r = write(STDERR_FILENO, g_current, g_currentLength);
  r = write(STDERR_FILENO, "\n", 1);
  (void)r;
  _exit(70);
}

// Adds the inputs of one argument; false when it cannot be read.
bool Collect(const std::string& arg, std::vector<std::string>& inputs) {
  char resolved[PATH_MAX];
  if (realpath(arg.c_str(), resolved) == nullptr) return false;
  struct stat st;
  if (stat(resolved, &st) != 0) return false;
  if (S_ISREG(st.st_mode)) {
    inputs.push_back(resolved);
    return true;
  }
  if (!S_ISDIR(st.st_mode)) return false;
  DIR* dir = opendir(resolved);
  if (dir == nullptr) return false;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(dir)) {
    if (!IsInputName(e->d_name)) continue;
    std::string path = std::string(resolved) + "/" + e->d_name;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(path);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  inputs.insert(inputs.end(), names.begin(), names.end());
  return true;
}

bool ReadAll(const std::string& path, std::string& out) {
  std::ifstream in(path.c_str(), std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  // Paths are resolved before the target's set-up runs, whatever it does.
  std::vector<std::string> inputs;
  unsigned timeout = 30;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "-timeout=", 9) == 0) {
      timeout = static_cast<unsigned>(strtoul(argv[i] + 9, nullptr, 10));
      continue;
    }
    if (!Collect(argv[i], inputs)) {
      fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
  }
  if (inputs.empty()) {
    fprintf(stderr, "no inputs given\n");
    return 2;
  }
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  signal(SIGALRM, OnTimeout);

  for (const std::string& path : inputs) {
    std::string bytes;
    if (!ReadAll(path, bytes)) {
      fprintf(stderr, "cannot read %s\n", path.c_str());
      return 2;
    }
    printf("input %s (%zu bytes)\n", path.c_str(), bytes.size());
    fflush(stdout);
    g_currentLength = std::min(path.size(), sizeof g_current);
    memcpy(g_current, path.data(), g_currentLength);
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
    memcpy(copy.get(), bytes.data(), bytes.size());
    alarm(timeout);
    LLVMFuzzerTestOneInput(copy.get(), bytes.size());
    alarm(0);
  }
  printf("%zu inputs ran without a fault\n", inputs.size());
  return 0;
}
