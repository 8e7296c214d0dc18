// In test programs the trace log goes where the test points it. By default it is a
// file of this process's own, removed at exit: never a device such as /dev/null,
// which the log's rotation would rename.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

char s_path[64];

void remove_log() {
  unlink(s_path);
  char backup[80];
  snprintf(backup, sizeof backup, "%s.bak", s_path);
  unlink(backup);
}

const char* make_path() {
  snprintf(s_path, sizeof s_path, "/tmp/telvor-test-%d.log", static_cast<int>(getpid()));
  atexit(remove_log);
  return s_path;
}

}  // namespace

const char* filename = make_path();
