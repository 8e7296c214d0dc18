// Fuzz target: the channel manager's loading of Telvor.ini (CAppDummy::init and
// with it LoadTrans, CheckIniFile, LoadTransItem and the channels' settings calls
// SetTcp, SetSerial, setHistDataPath, setIniFileHandle, and the access keys' allow
// list and idle limit), then its teardown.
//
// Input: one byte for the command-line channel number (0xFF: all channels, any
// other value: that channel), then the text of Telvor.ini (at most 64 KiB),
// written into a scratch directory that is the working directory while it loads.
//
// Nothing is started: init only creates and configures the channels, so no port is
// bound and no device opened; the application object is destroyed after every
// input, which stops and frees its channels as at the end of the process.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "gateway/AppDummy.h"

const char* filename = nullptr;

namespace {

constexpr size_t kInputMax = 64 * 1024;

int g_dir = -1;
fuzzsupport::TraceLog* g_log = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string dir = fuzzsupport::MakeScratchDir("channel-loading");
  // The data server's default history path lies under the flash root.
  setenv("TELVOR_FLASH_ROOT", (dir + "/flash").c_str(), 1);
  g_log = new fuzzsupport::TraceLog(dir);
  g_dir = fuzzsupport::OpenDir(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 + kInputMax) return 0;
  const uint16_t channel = data[0] == 0xFF ? CAppDummy::kAllChannels : data[0];
  fuzzsupport::InDir in(g_dir);
  g_log->Reset();
  fuzzsupport::WriteWhole("Telvor.ini", data + 1, size - 1);

  CAppDummy* app = new CAppDummy();
  int count = app->init(channel);
  FUZZ_CHECK(count >= 0 && (channel == CAppDummy::kAllChannels || count <= 1), "channel %d: %d channels loaded",
             channel, count);
  delete app;
  return 0;
}
