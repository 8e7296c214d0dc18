#ifndef TESTS_TLS_TLSPAIR_H
#define TESTS_TLS_TLSPAIR_H

// The server's CTlsLink and an OpenSSL client over a non-blocking socket pair, both
// in the caller's thread, for what a test or a benchmark drives step by step: the
// client's side of a send that fills the socket, a session resumed with its ticket,
// the server's CPU of a handshake alone.
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "gateway/tls/TlsContext.h"
#include "gateway/tls/TlsLink.h"
#include "tests/support/TestCerts.h"

namespace testsupport {

// A client's context: trusts `ca`, presents `cert` (none when null). Made once,
// used by many pairs.
class TlsTestClient {
public:
  TlsTestClient(const std::string& ca, const CertPair* cert, int maxVersion = 0);
  ~TlsTestClient();
  TlsTestClient(const TlsTestClient&) = delete;
  TlsTestClient& operator=(const TlsTestClient&) = delete;
  SSL_CTX* native() const { return m_ctx; }

private:
  SSL_CTX* m_ctx = nullptr;  // owned
};

class TlsPair {
public:
  // A session to resume (may be null; not taken over).
  TlsPair(const CTlsContext& server, const TlsTestClient& client, SSL_SESSION* resume = nullptr);
  ~TlsPair();
  TlsPair(const TlsPair&) = delete;
  TlsPair& operator=(const TlsPair&) = delete;

  // Steps both sides until the server's handshake is done (true) or failed, and
  // the client's too. serverNanos, when given, adds the server steps' thread CPU.
  bool Handshake(long long* serverNanos = nullptr);
  // The client reads what has come (the server's tickets among it); bytes read
  // are appended to *got when given. False when the connection failed.
  bool ClientRead(std::string* got = nullptr);
  // The client's session, for a later pair to resume (the caller frees it).
  SSL_SESSION* TakeSession() const { return SSL_get1_session(m_client); }

  CTlsLink& server() { return *m_link; }
  SSL* client() { return m_client; }
  int serverFd() const { return m_fds[0]; }
  int clientFd() const { return m_fds[1]; }

private:
  int m_fds[2] = {-1, -1};             // owned: [0] the server's, [1] the client's
  std::unique_ptr<CTlsLink> m_link;    // on m_fds[0]
  SSL* m_client = nullptr;             // owned, on m_fds[1]
};

}  // namespace testsupport

#endif
