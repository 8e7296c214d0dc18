/*
 * Collects what can be learned about a channel's setup without running it: section positions from
 * the file, the effective serial line from fixed rules, and the state of devices and ports from
 * the system. The public functions share no state and need no order of calls. The search for a
 * port's holder goes in two steps, from the port to socket inodes in /proc/net, then from those
 * inodes to a process whose descriptors link to one of them.
 */
#include "gateway/CheckSection.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "gateway/channel/TransBase.h"
#include "protocol/RegisterMap.h"

namespace {

// The rates the Modbus library (libmodbus 3.1) turns into a terminal speed; it runs
// any other rate at 9600. It knows more than the bridge's table.
const int kLibraryRates[] = {110,    300,    600,     1200,    2400,    4800,    9600,    19200,
                             38400,  57600,  115200,  230400,  460800,  500000,  576000,  921600,
                             1000000, 1152000, 1500000, 2500000, 3000000, 3500000, 4000000};
// The bridge's table (CTransBase::BaudToSpeed), as numbers.
const int kBridgeRates[] = {110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

template <size_t N>
bool known_rate(const int (&rates)[N], int baud) {
  for (int rate : rates) {
    if (rate == baud) return true;
  }
  return false;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string parity_text(char parity) { return parity == '\0' ? "\"\"" : std::string(1, parity); }

// Inodes of the sockets of /proc/net/<file> on port; timeWait set when one entry
// without a socket (a connection in TIME-WAIT) has it.
void port_inodes(const char* file, uint16_t port, std::vector<unsigned long>* inodes, bool* timeWait) {
  std::ifstream in(std::string("/proc/net/") + file);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, skip;
    unsigned long inode = 0;
    fields >> slot >> local >> remote >> state;
    // Five fields lie between the state and the inode: queues, timer, retransmits, uid and
    // timeout.
    for (int i = 0; i < 5; ++i) fields >> skip;
    fields >> inode;
    const size_t colon = local.rfind(':');
    // The port follows the last colon in hexadecimal, so 0100007F:01F6 is port 502.
    if (colon == std::string::npos || strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    if (inode != 0) inodes->push_back(inode);
    // The flag is only ever set here, so calls for tcp and tcp6 can share it.
    if (inode == 0 && state == "06") *timeWait = true;
  }
}

// The pid whose descriptors hold one of the sockets, or 0.
long socket_owner(const std::vector<unsigned long>& inodes) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  long owner = 0;
  while (owner == 0) {
    const struct dirent* e = readdir(proc);
    if (e == nullptr) break;
    if (strspn(e->d_name, "0123456789") != strlen(e->d_name)) continue;
    const std::string fds = std::string("/proc/") + e->d_name + "/fd";
    DIR* dir = opendir(fds.c_str());
    // A process that has ended, or whose descriptors this user may not list, is passed over, so a
    // held port can still give 0.
    if (dir == nullptr) continue;
    while (const struct dirent* fd = readdir(dir)) {
      char target[64] = {0};
      const std::string link = fds + "/" + fd->d_name;
      // readlink writes no terminator; the zeroed buffer and the byte held back supply it.
      if (readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
      unsigned long inode = 0;
      if (sscanf(target, "socket:[%lu]", &inode) != 1) continue;
      for (unsigned long wanted : inodes) {
        if (wanted == inode) owner = strtol(e->d_name, nullptr, 10);
      }
      // Leaves only the descriptor loop, so that the folder is closed; the outer loop then ends
      // because owner is set.
      if (owner != 0) break;
    }
    closedir(dir);
  }
  closedir(proc);
  return owner;
}

}  // namespace

std::map<std::string, long> check_section_lines(const char* path) {
  std::map<std::string, long> lines;
  std::ifstream in(path);
  std::string line;
  for (long number = 1; std::getline(in, line); ++number) {
    const std::string text = trimmed(line);
    const size_t close = text.find(']');
    if (text.empty() || text[0] != '[' || close == std::string::npos) continue;
    // emplace leaves an existing name alone, which keeps the first header. A line "[ T1 ] x" is
    // stored as "t1".
    lines.emplace(lower(trimmed(text.substr(1, close - 1))), number);
  }
  return lines;
}

CheckLine check_line(int typeCode, int baud, char parity, int dataBits, int stopBits) {
  CheckLine line;
  const bool bridge = typeCode == regmap::kTypeSerialNet;
  // Any other type has no serial line: text, warnings and refused all stay empty.
  if (!bridge && typeCode != regmap::kTypeModbusNet) return line;
  if (!bridge && baud == 0) line.refused = "baud 0 refused by the Modbus library: the line is not opened";
  // With baud 0 as well, this text replaces the one about the baud.
  if (!bridge && parity != 'N' && parity != 'E' && parity != 'O') {
    line.refused =
        "parity " + parity_text(parity) + " refused by the Modbus library (N, E or O): the line is not opened";
  }
  // The same rate can differ by type: 230400 runs as written on a gateway, but at 9600 with a
  // warning on a bridge.
  const bool knownRate = bridge ? known_rate(kBridgeRates, baud) : known_rate(kLibraryRates, baud);
  const int runBaud = knownRate ? baud : 9600;
  if (!knownRate) line.warnings.push_back("baud " + std::to_string(baud) + " runs at 9600");
  // Only 5 to 7 are kept as written; everything else becomes 8, so 8 itself passes without a
  // warning and 9 gives one.
  const int runBits = dataBits >= 5 && dataBits <= 7 ? dataBits : 8;
  if (runBits != dataBits) line.warnings.push_back("databit " + std::to_string(dataBits) + " runs as 8");
  const int runStop = stopBits == 1 ? 1 : 2;
  if (runStop != stopBits) line.warnings.push_back("stopbit " + std::to_string(stopBits) + " runs as 2");
  // The bridge takes any parity but N and E as odd.
  const char runParity = parity == 'N' || parity == 'E' ? parity : 'O';
  if (bridge && runParity != parity) line.warnings.push_back("parity " + parity_text(parity) + " runs as odd");
  // Returning only now lets a refused line still carry its warnings, while text stays empty.
  if (!line.refused.empty()) return line;
  // For example 19200, 'E', 7 and 1 give "19200 7E1".
  line.text = std::to_string(runBaud) + " " + std::to_string(runBits) + runParity + std::to_string(runStop);
  return line;
}

std::string check_device(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return "device " + path + " does not exist";
    return "device " + path + ": " + strerror(errno);
  }
  // Tested before access, which can succeed on a folder too.
  if (S_ISDIR(st.st_mode)) return "device " + path + " is a folder";
  if (access(path.c_str(), R_OK | W_OK) != 0) return "device " + path + " cannot be opened: " + strerror(errno);
  return "";
}

int check_trial_bind(struct in_addr address, uint16_t port, bool reuse) {
  const int fd = CTransBase::ListenSocket(reuse);
  if (fd < 0) return errno;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr = address;
  // The error is saved before close, which may overwrite errno.
  const int error = bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  close(fd);
  return error;
}

// Whether process pid runs telvor: its name, or, when a user-mode emulator
// (qemu-arm, say) runs it and so names the process, a program of that name among
// the emulator's arguments.
static bool runs_telvor(long pid, const std::string& name) {
  if (name == "telvor") return true;
  if (name.compare(0, 5, "qemu-") != 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string arg;
  while (std::getline(in, arg, '\0')) {
    // Arguments in cmdline are separated by NUL bytes. Only the part after the last slash is
    // compared, and as a whole: /usr/bin/telvor matches, telvor.ini does not.
    const size_t slash = arg.rfind('/');
    if (arg.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, "telvor") == 0) return true;
  }
  return false;
}

CheckHolder check_port_holder(uint16_t port) {
  CheckHolder holder;
  std::vector<unsigned long> inodes;
  port_inodes("tcp", port, &inodes, &holder.timeWait);
  port_inodes("tcp6", port, &inodes, &holder.timeWait);
  // Without an inode there is nothing to look for, and the walk through all processes is spared.
  holder.pid = inodes.empty() ? 0 : socket_owner(inodes);
  if (holder.pid == 0) return holder;
  holder.found = true;
  // Connections in TIME-WAIT may exist beside a live holder; the flag is cleared because a process
  // was found.
  holder.timeWait = false;
  std::ifstream comm("/proc/" + std::to_string(holder.pid) + "/comm");
  std::getline(comm, holder.name);
  holder.telvor = runs_telvor(holder.pid, holder.name);
  return holder;
}
