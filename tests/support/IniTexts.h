#ifndef TESTS_SUPPORT_INITEXTS_H
#define TESTS_SUPPORT_INITEXTS_H

// Telvor.ini texts of the common shapes, for the tests that run bridging channels.
#include <string>
#include <vector>

namespace testsupport {

// Telvor.ini with one channel of `type` on 127.0.0.1:port whose line is `device`
// (9600 baud, no parity, 8 data bits, 1 stop bit).
std::string OneChannelIni(const std::string& type, int port, const std::string& device);
// Telvor.ini with a serial bridge on 127.0.0.1 for each of `channels`, in order, its
// line settings left to their defaults.
struct BridgeChannel {
  int port;
  std::string device;
};
std::string BridgeIni(const std::vector<BridgeChannel>& channels);

}  // namespace testsupport

#endif
