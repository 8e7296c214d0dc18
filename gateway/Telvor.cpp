// Process entry: reads the channels of Telvor.ini in the working directory (all of
// them, or the one whose number is the first argument), starts them and sleeps.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/AppDummy.h"
#include "zqPub/FlashRoot.h"
#include "zqPub/RemoveTree.h"
#include "zqPub/zqLog.h"

namespace {

// A plain array rather than a string: channel workers may still log while the
// process runs its exit handlers, so the path must outlive static destruction.
char s_logPath[PATH_MAX];

const char* make_log_path() {
  std::string path = flash_path("/NandFlash/tmp/zqtelvor.log.ini");
  if (path.size() >= sizeof s_logPath) return nullptr;  // no log rather than a cut path
  memcpy(s_logPath, path.c_str(), path.size() + 1);
  return s_logPath;
}

uint16_t channel_argument(int argc, char** argv) {
  if (argc < 2) return CAppDummy::kAllChannels;
  // Decimal, saturated into the range of an int (the unit's 32-bit long gives the
  // same on every machine); the low 16 bits count, so -1 and 65535 both mean all
  // channels.
  long long value = strtoll(argv[1], nullptr, 10);
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  return static_cast<uint16_t>(static_cast<unsigned long long>(value) & 0xFFFFu);
}

}  // namespace

const char* filename = make_log_path();
static CAppDummy m_Telvor;

int main(int argc, char** argv) {
  // Every run starts a fresh trace log. Whatever is at the path goes, a folder with
  // its contents included, without a shell (the path may come from the environment)
  // and without following a link that a local user may have put into the log's folder.
  if (filename != nullptr) remove_tree(filename);
  signal(SIGPIPE, SIG_IGN);
  // Line by line, so that the gateway's Modbus trace on standard output reaches a
  // file or a pipe as it happens.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // With TZ unset the C library checks /etc/localtime again at every local-time
  // conversion (several per history record); named once, the zone is read once.
  // The same zone as unset; a change of /etc/localtime applies from the next start.
  setenv("TZ", ":/etc/localtime", 0);

  int size = m_Telvor.init(channel_argument(argc, argv));
  trace_log("RtLog", "main: size=%d\r\n", size);
  if (size <= 0) return 0;

  m_Telvor.start();
  for (;;) usleep(500000);
}
