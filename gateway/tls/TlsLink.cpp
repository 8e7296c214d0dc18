#include "gateway/tls/TlsLink.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>

#include "gateway/tls/CertRoleOfX509.h"
#include "gateway/tls/OpenSslPtr.h"
#include "gateway/tls/SocketBio.h"
#include "gateway/tls/TlsContext.h"
#include "gateway/tls/TlsFailure.h"

namespace {

// A subject longer than this is cut: it goes into log and status lines.
constexpr size_t kSubjectMax = 200;

SSL* ssl_of(void* native) { return static_cast<SSL*>(native); }

// The subject in RFC 2253 form (the library escapes control characters and bytes
// past ASCII), cut to kSubjectMax, anything unprintable left replaced.
std::string subject_line(const X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) < 0) return "";
  char* text = nullptr;
  const long length = BIO_get_mem_data(out.get(), &text);
  std::string line(text ? text : "", length > 0 ? std::min(static_cast<size_t>(length), kSubjectMax) : 0);
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  }
  return line;
}

// errno for a Receive or Send that failed: the socket's own, or EPROTO for the
// library's (a broken record, an alert).
int failure_errno(int sslError, int savedErrno) {
  if (sslError == SSL_ERROR_SYSCALL && savedErrno != 0) return savedErrno;
  return EPROTO;
}

}  // namespace

std::unique_ptr<CTlsLink> CTlsLink::Begin(const CTlsContext& context, int fd) {
  SslPtr ssl(SSL_new(static_cast<SSL_CTX*>(context.Native())));
  BIO* bio = ssl ? socket_bio(fd) : nullptr;
  if (!bio) {
    ERR_clear_error();
    return nullptr;
  }
  SSL_set_bio(ssl.get(), bio, bio);  // the SSL owns the BIO now
  SSL_set_accept_state(ssl.get());
  std::unique_ptr<CTlsLink> link(new CTlsLink);
  // The verify callback writes a refused certificate's reason here.
  SSL_set_app_data(ssl.get(), &link->m_failure);
  link->m_native = ssl.release();
  return link;
}

CTlsLink::~CTlsLink() {
  SSL* ssl = ssl_of(m_native);
  // A link freed without its close_notify would drop its session from the
  // context's cache, and a master that just closes its socket could not resume.
  // A session that ended in a fatal alert has been dropped already.
  if (SSL_is_init_finished(ssl)) SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_SENT_SHUTDOWN);
  SSL_free(ssl);
}

CTlsLink::Step CTlsLink::Handshake() {
  SSL* ssl = ssl_of(m_native);
  ERR_clear_error();
  errno = 0;
  const int done = SSL_do_handshake(ssl);
  const int savedErrno = errno;
  if (done == 1) {
    const X509* peer = SSL_get0_peer_certificate(ssl);
    if (peer != nullptr) {
      m_subject = subject_line(peer);
      cert_role_of_x509(peer, &m_role, &m_roleProblem);
    }
    ERR_clear_error();
    return Step::kDone;
  }
  const int error = SSL_get_error(ssl, done);
  if (error == SSL_ERROR_WANT_READ) return Step::kWantInput;
  if (error == SSL_ERROR_WANT_WRITE) return Step::kWantOutput;
  if (m_failure.empty()) m_failure = handshake_failure(ssl, error, savedErrno);
  ERR_clear_error();
  return Step::kFailed;
}

bool CTlsLink::Resumed() const { return SSL_session_reused(ssl_of(m_native)) == 1; }

ssize_t CTlsLink::Receive(void* buffer, size_t size) {
  SSL* ssl = ssl_of(m_native);
  m_wantsOutput = false;
  m_readStalled = false;
  if (size == 0) return 0;
  ERR_clear_error();
  errno = 0;
  size_t got = 0;
  if (SSL_read_ex(ssl, buffer, size, &got) == 1) return static_cast<ssize_t>(got);
  const int savedErrno = errno;
  const int error = SSL_get_error(ssl, 0);
  const unsigned long code = ERR_peek_error();
  ERR_clear_error();
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    m_wantsOutput = error == SSL_ERROR_WANT_WRITE;
    m_readStalled = error == SSL_ERROR_WANT_READ;
    errno = EAGAIN;
    return -1;
  }
  // The client's close_notify, or the socket's end without one.
  if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && savedErrno == 0 && code == 0) ||
      (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
    return 0;
  }
  errno = failure_errno(error, savedErrno);
  return -1;
}

ssize_t CTlsLink::Send(const void* data, size_t size) {
  SSL* ssl = ssl_of(m_native);
  m_wantsOutput = false;
  if (size == 0) return 0;
  ERR_clear_error();
  errno = 0;
  size_t sent = 0;
  if (SSL_write_ex(ssl, data, size, &sent) == 1) return static_cast<ssize_t>(sent);
  const int savedErrno = errno;
  const int error = SSL_get_error(ssl, 0);
  ERR_clear_error();
  if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
    m_wantsOutput = error == SSL_ERROR_WANT_WRITE;
    errno = EAGAIN;
    return -1;
  }
  errno = error == SSL_ERROR_SYSCALL && savedErrno == 0 ? EPIPE : failure_errno(error, savedErrno);
  return -1;
}

bool CTlsLink::Buffered() const {
  const SSL* ssl = ssl_of(m_native);
  if (SSL_pending(ssl) > 0) return true;
  return !m_readStalled && SSL_has_pending(ssl) == 1;
}

void CTlsLink::Shutdown() {
  SSL* ssl = ssl_of(m_native);
  if (SSL_is_init_finished(ssl)) {
    ERR_clear_error();
    SSL_shutdown(ssl);
  }
  ERR_clear_error();
}
