#ifndef GATEWAY_CHECKSECTION_H
#define GATEWAY_CHECKSECTION_H

#include <netinet/in.h>

#include <map>
#include <string>
#include <vector>

// What telvor --check asks of the machine and of the channel types beyond the
// loading: where each section begins in the file, the line a channel will run,
// whether its device can be opened, whether its port can be bound now and who
// holds it. Nothing here opens a device; the trial bind closes its socket at once.
// Main thread of the check only.

// The line number (from 1) of each section header "[name]" of the file at path, by
// the name in lower case (names compare without case); the first header of a name.
std::map<std::string, long> check_section_lines(const char* path);

// The serial line as a channel of type typeCode will run it.
struct CheckLine {
  std::string text;                   // "9600 8N1"; "" for no line or one refused
  std::vector<std::string> warnings;  // settings written that run as something else
  std::string refused;                // why the channel does not open the line; "" when it does
};
CheckLine check_line(int typeCode, int baud, char parity, int dataBits, int stopBits);

// Why the device at path cannot be opened, as stat and access tell without opening
// it; "" when nothing tells against it.
std::string check_device(const std::string& path);

// Binds a socket made as a channel makes its listening socket (SO_REUSEADDR with
// [App] reuse=1) to the address and port, and closes it at once: 0, or the error
// number of the socket or the bind.
int check_trial_bind(struct in_addr address, uint16_t port, bool reuse);

// A process holding a TCP port of this network, found through /proc/net/tcp(6) and
// the processes' descriptors.
struct CheckHolder {
  bool found = false;
  bool telvor = false;    // the process runs telvor (natively or under an emulator)
  bool timeWait = false;  // only connections in TIME-WAIT hold it
  long pid = 0;
  std::string name;
};
CheckHolder check_port_holder(uint16_t port);

#endif
