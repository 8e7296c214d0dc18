/*
 * Words a failed handshake for the log by two routes. While the chain is checked, OpenSSL calls
 * note_verify_failure, which stores verify_text's wording in the string behind the SSL's app data.
 * After a failed step, handshake_failure sorts by the SSL_get_error value and consults the error
 * queue through library_failure. That queue is only peeked at, so entries left from earlier work
 * would be reported as this failure.
 */
#include "gateway/tls/TlsFailure.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <ctime>

#include "gateway/tls/CertDates.h"

namespace {

// depth: 0 for the client's own certificate, more for an authority above it.
std::string verify_text(int error, int depth, X509* cert) {
  const time_t now = time(nullptr);
  const std::string dates = cert ? " (" + cert_dates_text(cert, now) + ")" : "";
  // An expired issuer at depth 1 gives "authority's certificate expired (valid from ...)"; the
  // same error at depth 0 starts with "certificate expired".
  const std::string which = depth > 0 ? "authority's certificate" : "certificate";
  switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return which + " expired" + dates;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return which + " not yet valid" + dates;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "certificate of an unknown authority";
    default:
      return std::string("certificate refused: ") + X509_verify_cert_error_string(error);
  }
}

// The first bytes were no TLS record: a Modbus TCP frame, an HTTP request, ...
bool not_tls(int reason) {
  return reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_HTTP_REQUEST ||
         reason == SSL_R_HTTPS_PROXY_REQUEST || reason == SSL_R_UNKNOWN_PROTOCOL ||
         reason == SSL_R_PACKET_LENGTH_TOO_LONG || reason == SSL_R_WRONG_SSL_VERSION;
}

std::string library_failure(const SSL* ssl) {
  // The oldest queued error is taken, as later entries tend to be consequences of it.
  const unsigned long code = ERR_peek_error();
  if (ERR_GET_LIB(code) == ERR_LIB_SSL) {
    const int reason = ERR_GET_REASON(code);
    if (reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) return "no client certificate";
    if (not_tls(reason)) return "not TLS";
    if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) return "the client ended the connection during the handshake";
    if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      // The generic wording from the stored verify result, without the dates that verify_text can
      // add.
      return std::string("certificate refused: ") + X509_verify_cert_error_string(SSL_get_verify_result(ssl));
    }
  }
  const char* reason = ERR_reason_error_string(code);
  return std::string("handshake failed: ") + (reason ? reason : "unknown error");
}

}  // namespace

int note_verify_failure(int ok, X509_STORE_CTX* store) {
  if (ok) return 1;
  const SSL* ssl = static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* failure = ssl ? static_cast<std::string*>(SSL_get_app_data(ssl)) : nullptr;
  // The first refusal is kept: text already in the string is not overwritten.
  if (failure != nullptr && failure->empty()) {
    *failure = verify_text(X509_STORE_CTX_get_error(store), X509_STORE_CTX_get_error_depth(store),
                           X509_STORE_CTX_get_current_cert(store));
  }
  // Zero stops the chain check and fails the handshake; returning 1 here would accept the refused
  // certificate.
  return 0;
}

std::string handshake_failure(const SSL* ssl, int sslError, int savedErrno) {
  switch (sslError) {
    case SSL_ERROR_SSL:
      return library_failure(ssl);
    case SSL_ERROR_ZERO_RETURN:
      return "the client ended the connection during the handshake";
    case SSL_ERROR_SYSCALL:
      // The queue goes before errno, since a queued library error is more specific. With an empty
      // queue and errno 0 no system call failed, which is how a bare end of stream shows up.
      if (ERR_peek_error() != 0) return library_failure(ssl);
      if (savedErrno == 0) return "the client ended the connection during the handshake";
      return std::string("connection failed: ") + strerror(savedErrno);
    default:
      return "handshake failed: library error " + std::to_string(sslError);
  }
}
