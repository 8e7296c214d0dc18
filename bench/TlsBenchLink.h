#ifndef BENCH_TLSBENCHLINK_H
#define BENCH_TLSBENCHLINK_H

// The benchmark client's TLS connection to a channel: OpenSSL's client over a
// blocking TCP socket on loopback, the unit's chain verified against the test
// authority, the client presenting its certificate. Only the server's CPU is
// measured, so the client is kept simple: it waits with poll and reads what a
// record brings.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <string>

#include "bench/PeerStep.h"
#include "tests/support/TestCerts.h"

namespace peerstep {

class TlsBenchLink : public Link {
public:
  TlsBenchLink() = default;
  ~TlsBenchLink() override {
    if (m_ssl != nullptr) {
      SSL_shutdown(m_ssl);
      SSL_free(m_ssl);
    }
    if (m_ctx != nullptr) SSL_CTX_free(m_ctx);
  }
  TlsBenchLink(const TlsBenchLink&) = delete;
  TlsBenchLink& operator=(const TlsBenchLink&) = delete;

  // Connects to 127.0.0.1:port and makes the handshake with `client`'s certificate.
  bool Connect(int port, const std::string& ca, const testsupport::CertPair& client, std::string* why) {
    m_ctx = SSL_CTX_new(TLS_client_method());
    if (m_ctx == nullptr || SSL_CTX_load_verify_locations(m_ctx, ca.c_str(), nullptr) != 1 ||
        SSL_CTX_use_certificate_chain_file(m_ctx, client.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_ctx, client.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return Failed("the client's context", why);
    }
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
    if (!m_tcp.Connect(port, testsupport::Millis(10000))) {
      *why = "cannot connect to port " + std::to_string(port);
      return false;
    }
    m_ssl = SSL_new(m_ctx);
    if (m_ssl == nullptr || SSL_set_fd(m_ssl, m_tcp.fd()) != 1) return Failed("the client's connection", why);
    SetBlocking(true);
    if (SSL_connect(m_ssl) != 1) return Failed("the handshake", why);
    return true;
  }
  int fd() const { return m_tcp.fd(); }

  bool Send(const std::string& bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      size_t wrote = 0;
      if (SSL_write_ex(m_ssl, bytes.data() + done, bytes.size() - done, &wrote) != 1) return false;
      done += wrote;
    }
    return true;
  }

  std::string Read(size_t count, testsupport::Millis deadline) override {
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::string got;
    while (got.size() < count) {
      if (SSL_pending(m_ssl) == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !Readable(static_cast<int>(left.count()))) break;
      }
      if (!ReadSome(count - got.size(), &got)) break;
    }
    return got;
  }

  std::string Drain() override {
    std::string got;
    while (SSL_pending(m_ssl) > 0 || Readable(0)) {
      if (!ReadSome(65536, &got)) break;
    }
    return got;
  }

private:
  bool Failed(const char* what, std::string* why) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    *why = std::string(what) + " failed: " + text;
    return false;
  }
  void SetBlocking(bool on) {
    const int flags = fcntl(m_tcp.fd(), F_GETFL, 0);
    if (flags >= 0) fcntl(m_tcp.fd(), F_SETFL, on ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
  }
  bool Readable(int timeoutMs) {
    struct pollfd p = {m_tcp.fd(), POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1;
  }
  // One read of at most `most` bytes: a whole record comes once its first byte has.
  bool ReadSome(size_t most, std::string* got) {
    char buffer[65536];
    size_t n = 0;
    if (SSL_read_ex(m_ssl, buffer, most < sizeof buffer ? most : sizeof buffer, &n) != 1) return false;
    got->append(buffer, n);
    return true;
  }

  testsupport::TcpClient m_tcp;
  SSL_CTX* m_ctx = nullptr;
  SSL* m_ssl = nullptr;
};

}  // namespace peerstep

#endif
