#ifndef TESTS_SUPPORT_TESTCERTS_H
#define TESTS_SUPPORT_TESTCERTS_H

// Certificates for the TLS tests, made by the openssl command (TestCerts.sh) once
// per test program and kept in a scratch folder until the program ends.
#include <string>

namespace testsupport {

enum class CertKind { kEcdsa, kRsa };  // ECDSA P-256, RSA-2048

// A certificate (PEM) and its private key (PEM).
struct CertPair {
  std::string cert;
  std::string key;
};

struct TestCerts {
  std::string dir;      // the folder holding them all
  std::string ca;       // the authority of the unit and of the clients (PEM)
  std::string otherCa;  // another authority (PEM)
  CertPair unit;        // cert: the unit's chain (CN=unit, then the authority)
  CertPair unitExpired; // the unit's key in a certificate of 2020
  CertPair operatorRole, viewerRole, noRole;
  CertPair expired;     // role Operator, valid 2020-01-01 to 2021-01-01
  CertPair notYet;      // role Operator, valid from 2099
  CertPair otherAuthority;  // role Operator, signed by otherCa
  CertPair brokenRole;  // a role extension that holds an INTEGER
  // The DER file of a client certificate made here: "operator", "viewer",
  // "norole", "expired", "other", "broken-role".
  std::string Der(const std::string& name) const { return dir + "/" + name + ".der"; }
};

// The set of the kind, made at the first call (the test fails when openssl fails).
const TestCerts& test_certs(CertKind kind = CertKind::kEcdsa);

}  // namespace testsupport

#endif
