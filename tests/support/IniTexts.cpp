/*
 * Puts together settings texts by plain concatenation, with values inserted unescaped.
 */
#include "tests/support/IniTexts.h"

namespace testsupport {

std::string OneChannelIni(const std::string& type, int port, const std::string& device) {
  return "[App]\ncount=1\n[T0]\ntype=" + type + "\nip=127.0.0.1\nport=" + std::to_string(port) + "\ndevice=" + device +
         "\nbaud=9600\nparity=N\ndatabit=8\nstopbit=1\n";
}

std::string BridgeIni(const std::vector<BridgeChannel>& channels) {
  // The count and the section numbers both follow the vector: two channels give count=2 with [T0]
  // and [T1], and none gives count=0 without sections.
  std::string ini = "[App]\ncount=" + std::to_string(channels.size()) + "\n";
  for (size_t i = 0; i < channels.size(); ++i) {
    ini += "[T" + std::to_string(i) + "]\ntype=SeriaNet\nip=127.0.0.1\nport=" + std::to_string(channels[i].port) +
           "\ndevice=" + channels[i].device + "\n";
  }
  return ini;
}

}  // namespace testsupport
