#ifndef GATEWAY_TLS_CERTROLEOFX509_H
#define GATEWAY_TLS_CERTROLEOFX509_H

#include <openssl/x509.h>

#include <string>

#include "gateway/tls/CertRole.h"

// cert_role_from_der on a certificate the library has parsed already: the link
// reads the role of the handshake's own peer certificate with it, since parsing a
// certificate again costs OpenSSL 3.0 more than a resumed handshake's key exchange.
// cert_role_from_der is this after d2i_X509, so both read the extension alike.
CertRoleRead cert_role_of_x509(const X509* cert, std::string* role, std::string* problem);

#endif
