#ifndef GATEWAY_TLS_TLSFAILURE_H
#define GATEWAY_TLS_TLSFAILURE_H

#include <openssl/ssl.h>

#include <string>

// Why a client's handshake failed, as one plain line for the log.

// The verify callback of every context: a certificate the chain check refuses
// writes its reason into the std::string the SSL's app data points to (the link's
// failure text), once, with the certificate's dates where they are the reason.
int note_verify_failure(int ok, X509_STORE_CTX* store);

// The reason of a failed handshake step: SSL_get_error's `sslError` and the errno
// saved right after the step. Reads the thread's error queue (the caller clears it).
std::string handshake_failure(const SSL* ssl, int sslError, int savedErrno);

#endif
