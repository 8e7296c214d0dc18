#ifndef BENCH_PYMODBUSRIVAL_H
#define BENCH_PYMODBUSRIVAL_H

// What a user might run instead of the data server in Python: pymodbus's TCP server
// (Debian's python3-pymodbus, for /usr/bin/python3) in a child process, holding
// fixed holding and input registers in sparse data blocks (addresses as asked,
// zero_mode), answering any unit id. Its asyncio transport sets TCP_NODELAY on
// every connection, as the data server and the libmodbus peer do. Its own log is
// silenced: a client that closes is not an error worth a line here.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench/LibmodbusRival.h"

class PymodbusRival {
public:
  // Forks /usr/bin/python3 serving on 127.0.0.1:port (`inChild` runs first in the
  // child); pid() is -1 when the fork failed. The server is up once a connect to
  // the port succeeds (within a second or two). Start it before any thread of the
  // program exists.
  PymodbusRival(int port, const std::vector<RegisterBlock>& holding, const std::vector<RegisterBlock>& input,
                const std::function<void()>& inChild = nullptr) {
    const std::string portText = std::to_string(port);
    const std::string holdingText = BlocksText(holding);
    const std::string inputText = BlocksText(input);
    m_pid = fork();
    if (m_pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (inChild) inChild();
      execl("/usr/bin/python3", "python3", "-c", kScript, portText.c_str(), holdingText.c_str(), inputText.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~PymodbusRival() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  PymodbusRival(const PymodbusRival&) = delete;
  PymodbusRival& operator=(const PymodbusRival&) = delete;

  pid_t pid() const { return m_pid; }
  bool Running() const { return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0; }

private:
  // "start=v,v,...;start=v,..." for the script.
  static std::string BlocksText(const std::vector<RegisterBlock>& blocks) {
    std::string text;
    for (const RegisterBlock& b : blocks) {
      if (!text.empty()) text += ";";
      text += std::to_string(b.start) + "=";
      for (size_t i = 0; i < b.values.size(); ++i) text += (i ? "," : "") + std::to_string(b.values[i]);
    }
    return text;
  }

  static constexpr const char* kScript =
      "import logging, sys\n"
      "logging.disable(logging.CRITICAL)\n"
      "from pymodbus.server import StartTcpServer\n"
      "from pymodbus.datastore import ModbusSparseDataBlock, ModbusSlaveContext, ModbusServerContext\n"
      "def block(text):\n"
      "    values = {}\n"
      "    for part in filter(None, text.split(';')):\n"
      "        start, words = part.split('=')\n"
      "        for i, w in enumerate(words.split(',')):\n"
      "            values[int(start) + i] = int(w)\n"
      "    return ModbusSparseDataBlock(values)\n"
      "store = ModbusSlaveContext(hr=block(sys.argv[2]), ir=block(sys.argv[3]), zero_mode=True)\n"
      "StartTcpServer(context=ModbusServerContext(slaves=store, single=True), address=('127.0.0.1', int(sys.argv[1])))\n";

  pid_t m_pid = -1;
};

#endif
