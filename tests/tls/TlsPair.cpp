#include "tests/tls/TlsPair.h"

#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

namespace {

long long thread_nanos() {
  timespec t = {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

}  // namespace

TlsTestClient::TlsTestClient(const std::string& ca, const CertPair* cert, int maxVersion) {
  // The client writes with the library's own socket BIO (write, not send with
  // MSG_NOSIGNAL): a server side that has gone must not end the test program.
  signal(SIGPIPE, SIG_IGN);
  m_ctx = SSL_CTX_new(TLS_client_method());
  if (m_ctx == nullptr || SSL_CTX_load_verify_locations(m_ctx, ca.c_str(), nullptr) != 1 ||
      (cert && (SSL_CTX_use_certificate_chain_file(m_ctx, cert->cert.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(m_ctx, cert->key.c_str(), SSL_FILETYPE_PEM) != 1)) ||
      (maxVersion != 0 && SSL_CTX_set_max_proto_version(m_ctx, maxVersion) != 1)) {
    throw std::runtime_error("test client: no context");
  }
  SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(m_ctx, SSL_SESS_CACHE_CLIENT);
}

TlsTestClient::~TlsTestClient() { SSL_CTX_free(m_ctx); }

TlsPair::TlsPair(const CTlsContext& server, const TlsTestClient& client, SSL_SESSION* resume) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, m_fds) != 0) {
    throw std::runtime_error("test pair: no socket pair");
  }
  m_link = CTlsLink::Begin(server, m_fds[0]);
  m_client = SSL_new(client.native());
  if (!m_link || m_client == nullptr || SSL_set_fd(m_client, m_fds[1]) != 1 ||
      (resume && SSL_set_session(m_client, resume) != 1)) {
    throw std::runtime_error("test pair: no link");
  }
  SSL_set_connect_state(m_client);
}

TlsPair::~TlsPair() {
  // A client freed without its close_notify marks its session as not to be
  // resumed, and the session is shared with whoever took it.
  SSL_shutdown(m_client);
  SSL_free(m_client);
  m_link.reset();
  close(m_fds[0]);
  close(m_fds[1]);
}

bool TlsPair::Handshake(long long* serverNanos) {
  bool serverDone = false, clientDone = false;
  // Each round moves at least one side on: a handshake of TLS 1.2 or 1.3 takes a
  // few; the bound only ends a pair that is stuck.
  for (int round = 0; round < 100 && !(serverDone && clientDone); ++round) {
    if (!clientDone) {
      const int r = SSL_do_handshake(m_client);
      const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(m_client, r);
      if (r == 1) clientDone = true;
      else if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) clientDone = true;  // failed: the server says why
    }
    if (!serverDone) {
      const long long before = serverNanos ? thread_nanos() : 0;
      const CTlsLink::Step step = m_link->Handshake();
      if (serverNanos) *serverNanos += thread_nanos() - before;
      if (step == CTlsLink::Step::kFailed) return false;
      serverDone = step == CTlsLink::Step::kDone;
    }
  }
  return serverDone && SSL_is_init_finished(m_client);
}

bool TlsPair::ClientRead(std::string* got) {
  char buffer[16384];
  for (;;) {
    size_t n = 0;
    if (SSL_read_ex(m_client, buffer, sizeof buffer, &n) == 1) {
      if (got) got->append(buffer, n);
      continue;
    }
    const int e = SSL_get_error(m_client, 0);
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
  }
}

}  // namespace testsupport
