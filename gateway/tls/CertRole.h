#ifndef GATEWAY_TLS_CERTROLE_H
#define GATEWAY_TLS_CERTROLE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

// The role a client certificate carries: the value of its extension
// 1.3.6.1.4.1.50316.802.1, a UTF8String ("Operator").
enum class CertRoleRead {
  kNone,       // no such extension
  kFound,      // *role holds it
  kMalformed,  // the extension is there but is no UTF8String of 1 to kRoleMax
               // printable characters, or the certificate cannot be read;
               // *problem says which
};

constexpr size_t kRoleMax = 64;

// Reads the role of the DER-encoded certificate der[0 .. length). Never reads
// outside it. *role is "" unless kFound.
CertRoleRead cert_role_from_der(const uint8_t* der, size_t length, std::string* role, std::string* problem);

#endif
