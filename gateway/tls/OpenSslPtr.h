/*
 * Gives OpenSSL objects scoped ownership: the free function is a template argument, so the deleter
 * holds no state and a raw pointer is enough to build each alias. BioPtr frees a whole BIO chain,
 * not only its head.
 */
#ifndef GATEWAY_TLS_OPENSSLPTR_H
#define GATEWAY_TLS_OPENSSLPTR_H

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

// The library's objects owned by unique_ptr, each freed by its own free function.
template <typename T, void (*Free)(T*)>
struct OpenSslFree {
  void operator()(T* p) const { Free(p); }
};

using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY, EVP_PKEY_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslFree<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OpenSslFree<SSL, SSL_free>>;

#endif
