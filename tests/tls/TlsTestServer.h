#ifndef TESTS_TLS_TLSTESTSERVER_H
#define TESTS_TLS_TLSTESTSERVER_H

// A small TLS server on 127.0.0.1 for the core's tests: a thread that accepts one
// client at a time, makes it non-blocking, drives CTlsLink's handshake (5 s at
// most, as the channels give it), then echoes each whole Modbus TCP frame it
// receives (framed by the MBAP length) until the client ends. What each client
// gave is kept as a Served record.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/tls/TlsContext.h"

namespace testsupport {

struct Served {
  std::string failure;  // "" when the handshake was done
  std::string subject, role, roleProblem;
  bool resumed = false;
  int frames = 0;        // whole frames echoed
  int receives = 0;      // Receive calls that gave bytes
};

class TlsTestServer {
public:
  // receiveChunk: the most bytes one Receive asks for (small to make the link hold
  // decrypted bytes that no socket readiness announces).
  explicit TlsTestServer(const CTlsContext& context, size_t receiveChunk = 4096);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  int port() const { return m_port; }
  // Waits (up to 20 s) until `count` clients have been served; their records.
  std::vector<Served> WaitServed(size_t count);

private:
  void Run();
  Served Serve(int fd);

  const CTlsContext& m_context;
  const size_t m_chunk;
  int m_listen = -1;   // owned
  int m_stopPipe[2] = {-1, -1};  // owned; a byte ends Run
  int m_port = 0;
  std::mutex m_lock;   // guards m_served
  std::condition_variable m_changed;
  std::vector<Served> m_served;
  std::thread m_thread;
};

}  // namespace testsupport

#endif
