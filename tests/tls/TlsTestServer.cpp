#include "tests/tls/TlsTestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "gateway/tls/TlsLink.h"
#include "protocol/Mbap.h"

namespace testsupport {

namespace {

constexpr int kHandshakeMs = 5000;
constexpr int kServeMs = 10000;

// Waits for fd's readiness (and the stop pipe); false on the stop or time-out.
bool wait_for(int fd, bool output, int stopFd, int ms) {
  pollfd fds[2] = {{fd, static_cast<short>(output ? POLLOUT : POLLIN), 0}, {stopFd, POLLIN, 0}};
  const int n = poll(fds, 2, ms);
  return n > 0 && fds[1].revents == 0;
}

}  // namespace

TlsTestServer::TlsTestServer(const CTlsContext& context, size_t receiveChunk)
    : m_context(context), m_chunk(receiveChunk) {
  m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(m_listen, 8) != 0 || getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      pipe2(m_stopPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("test server: no listening socket");
  }
  m_port = ntohs(address.sin_port);
  m_thread = std::thread([this] { Run(); });
}

TlsTestServer::~TlsTestServer() {
  const char stop = 1;
  if (write(m_stopPipe[1], &stop, 1) != 1) {
  }
  m_thread.join();
  close(m_listen);
  close(m_stopPipe[0]);
  close(m_stopPipe[1]);
}

std::vector<Served> TlsTestServer::WaitServed(size_t count) {
  std::unique_lock<std::mutex> hold(m_lock);
  m_changed.wait_for(hold, std::chrono::seconds(20), [&] { return m_served.size() >= count; });
  return m_served;
}

void TlsTestServer::Run() {
  for (;;) {
    if (!wait_for(m_listen, false, m_stopPipe[0], -1)) return;
    const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    Served served = Serve(fd);
    close(fd);
    std::lock_guard<std::mutex> hold(m_lock);
    m_served.push_back(served);
    m_changed.notify_all();
  }
}

Served TlsTestServer::Serve(int fd) {
  Served served;
  std::unique_ptr<CTlsLink> link = CTlsLink::Begin(m_context, fd);
  if (!link) return {"no link", "", "", "", false, 0, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeMs);
  for (CTlsLink::Step step = link->Handshake(); step != CTlsLink::Step::kDone; step = link->Handshake()) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (step == CTlsLink::Step::kFailed) return {link->Failure(), "", "", "", false, 0, 0};
    if (left <= 0 || !wait_for(fd, step == CTlsLink::Step::kWantOutput, m_stopPipe[0], left)) {
      return {"handshake timed out", "", "", "", false, 0, 0};
    }
  }
  served.subject = link->Subject();
  served.role = link->Role();
  served.roleProblem = link->RoleProblem();
  served.resumed = link->Resumed();
  std::string kept;
  for (;;) {
    // Bytes the link holds already are read before any wait: no readiness comes for them.
    if (!link->Buffered() && !wait_for(fd, link->WantsOutput(), m_stopPipe[0], kServeMs)) break;
    char buffer[4096];
    const ssize_t n = link->Receive(buffer, std::min(m_chunk, sizeof buffer));
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;
    ++served.receives;
    kept.append(buffer, static_cast<size_t>(n));
    while (mbap::Missing(reinterpret_cast<const uint8_t*>(kept.data()), static_cast<long>(kept.size())) == 0) {
      const size_t size = static_cast<size_t>(mbap::FrameSize(reinterpret_cast<const uint8_t*>(kept.data())));
      for (size_t sent = 0; sent < size;) {
        const ssize_t m = link->Send(kept.data() + sent, size - sent);
        if (m > 0) sent += static_cast<size_t>(m);
        else if (errno != EAGAIN || !wait_for(fd, true, m_stopPipe[0], kServeMs)) return served;
      }
      kept.erase(0, size);
      ++served.frames;
    }
  }
  link->Shutdown();
  return served;
}

}  // namespace testsupport
