#ifndef BENCH_LIBMODBUSRIVAL_H
#define BENCH_LIBMODBUSRIVAL_H

// What a user might run instead of the data server to serve the same registers
// from memory: a libmodbus TCP server in a child process of its own, holding fixed
// holding and input registers in a modbus_mapping_t, and answering one client with
// modbus_receive + modbus_reply. libmodbus leaves Nagle's rule on for an accepted
// socket; the server sets TCP_NODELAY on it, as the data server does for its
// clients, so that neither waits for the client's delayed acknowledgement.
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

// One block of registers of the mapping: its first address and its values.
struct RegisterBlock {
  int start = 0;
  std::vector<uint16_t> values;
};

class LibmodbusRival {
public:
  // Listens on 127.0.0.1:port and forks the server (`inChild` runs first in the
  // child); pid() is -1 when that failed. Start it before any thread of the program
  // exists: the child only runs on.
  LibmodbusRival(int port, const RegisterBlock& holding, const RegisterBlock& input,
                 const std::function<void()>& inChild = nullptr) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    if (ctx == nullptr) return;
    int listening = modbus_tcp_listen(ctx, 1);
    if (listening < 0) {
      modbus_free(ctx);
      return;
    }
    m_pid = fork();
    if (m_pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (inChild) inChild();
      _exit(Serve(ctx, listening, holding, input));
    }
    close(listening);
    modbus_free(ctx);
  }
  ~LibmodbusRival() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  LibmodbusRival(const LibmodbusRival&) = delete;
  LibmodbusRival& operator=(const LibmodbusRival&) = delete;

  pid_t pid() const { return m_pid; }
  // True while the child has not ended.
  bool Running() const { return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0; }

private:
  // The child: one client, then the end (exit status 0 when it closed, 1 on an error).
  static int Serve(modbus_t* ctx, int listening, const RegisterBlock& holding, const RegisterBlock& input) {
    modbus_mapping_t* map = modbus_mapping_new_start_address(
        0, 0, 0, 0, static_cast<unsigned>(holding.start), static_cast<unsigned>(holding.values.size()),
        static_cast<unsigned>(input.start), static_cast<unsigned>(input.values.size()));
    if (map == nullptr) return 1;
    for (size_t i = 0; i < holding.values.size(); ++i) map->tab_registers[i] = holding.values[i];
    for (size_t i = 0; i < input.values.size(); ++i) map->tab_input_registers[i] = input.values[i];
    int client = modbus_tcp_accept(ctx, &listening);
    close(listening);
    if (client < 0) return 1;
    int on = 1;
    if (setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return 1;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    int status = 0;
    for (;;) {
      int rc = modbus_receive(ctx, query);
      if (rc > 0) {
        if (modbus_reply(ctx, query, rc, map) < 0) {
          status = 1;
          break;
        }
      } else if (rc < 0) {
        break;  // the client closed (or the connection failed)
      }
    }
    modbus_mapping_free(map);
    modbus_close(ctx);
    modbus_free(ctx);
    return status;
  }

  pid_t m_pid = -1;
};

#endif
