// The role a client certificate carries, read from the certificate's bytes alone,
// and what a client without a writing role may still ask for.

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "gateway/tls/CertRole.h"
#include "gateway/tls/RolePolicy.h"
#include "protocol/RegisterMap.h"
#include "tests/support/Files.h"
#include "tests/support/TestCerts.h"

namespace testsupport {
namespace {

// What one call of cert_role_from_der gave: its return value and the two strings it fills in.
struct Read {
  CertRoleRead result;
  std::string role;
  std::string problem;
};

Read ReadRole(const std::string& der) {
  // Both strings start as "?", so a test that expects an empty role or problem also shows that the
  // call cleared it.
  Read r{CertRoleRead::kNone, "?", "?"};
  r.result = cert_role_from_der(reinterpret_cast<const uint8_t*>(der.data()), der.size(), &r.role, &r.problem);
  return r;
}

// A self-signed certificate in DER whose role extensions hold `values` (the
// extension's octets as they stand, DER or not), one extension each.
std::string CertWithRoleValues(const std::vector<std::string>& values) {
  // Made on the first call and kept for the whole process, so the table of cases does not pay for
  // a new key each time.
  static EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The 1 makes OpenSSL take the text only as a dotted number, not as an object's name.
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.50316.802.1", 1);
  // Extensions exist only in version 3 certificates.
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("role-test"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key);
  for (const std::string& value : values) {
    // The value goes in unchanged, with no DER wrapping added, so a case can hold "Operator"
    // without tag and length, or nothing at all.
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(octets, reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, octets);
    // The certificate takes a copy, which is why ext and octets are freed in each round. Position
    // -1 appends, and nothing here looks for the same OID already present: that is how the case
    // with two roles gets its certificate.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(octets);
  }
  // The signature covers the extensions, so signing has to follow the loop.
  X509_sign(cert, key, EVP_sha256());
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below. A failure
  // gives a negative length, which becomes an empty string that the caller asserts against.
  const int length = i2d_X509(cert, &der);
  std::string bytes(reinterpret_cast<char*>(der), length > 0 ? static_cast<size_t>(length) : 0);
  OPENSSL_free(der);
  ASN1_OBJECT_free(oid);
  X509_free(cert);
  return bytes;
}

// A DER UTF8String (tag 12) of text, of fewer than 128 bytes.
std::string Utf8(const std::string& text) { return std::string("\x0c", 1) + static_cast<char>(text.size()) + text; }

TEST(CertRoleTest, TheTestCertificatesGiveTheirRoles) {
  const TestCerts& certs = test_certs();
  struct Case {
    const char* name;
    CertRoleRead result;
    const char* role;
  } cases[] = {
      {"operator", CertRoleRead::kFound, "Operator"},
      {"viewer", CertRoleRead::kFound, "Viewer"},
      {"norole", CertRoleRead::kNone, ""},
      {"broken-role", CertRoleRead::kMalformed, ""},
  };
  for (const Case& c : cases) {
    const Read r = ReadRole(ReadFile(certs.Der(c.name)));
    EXPECT_EQ(r.result, c.result) << c.name;
    EXPECT_EQ(r.role, c.role) << c.name;
    // A problem must be there exactly when the result is kMalformed: "norole" has no role, yet
    // must leave the problem empty.
    EXPECT_EQ(r.problem.empty(), c.result != CertRoleRead::kMalformed) << c.name << ": " << r.problem;
  }
}

TEST(CertRoleTest, ValuesThatAreNoPrintableUtf8StringOfOneTo64BytesAreMalformed) {
  // The longest role taken. The case after it adds one "E" and must be refused, which pins the
  // limit from both sides.
  const std::string longest(kRoleMax, 'E');
  struct Case {
    std::vector<std::string> values;
    CertRoleRead result;
    std::string role;  // or the problem when malformed
  } cases[] = {
      {{Utf8("Engineer")}, CertRoleRead::kFound, "Engineer"},
      {{Utf8("Opérateur")}, CertRoleRead::kFound, "Opérateur"},
      {{Utf8("\xe6\x93\x8d\xe4\xbd\x9c\xe5\x91\x98")}, CertRoleRead::kFound, "\xe6\x93\x8d\xe4\xbd\x9c\xe5\x91\x98"},
      {{Utf8(longest)}, CertRoleRead::kFound, longest},
      {{Utf8(longest + "E")}, CertRoleRead::kMalformed, "role is empty or longer than 64 bytes"},
      {{Utf8("")}, CertRoleRead::kMalformed, "role is empty or longer than 64 bytes"},
      {{Utf8("Oper\nator")}, CertRoleRead::kMalformed, "role holds control characters or no valid UTF-8"},
      {{Utf8("Oper\x7f")}, CertRoleRead::kMalformed, "role holds control characters or no valid UTF-8"},
      {{Utf8("\xc2\x85" "x")}, CertRoleRead::kMalformed, "role holds control characters or no valid UTF-8"},
      {{Utf8("\xc0\xaf")}, CertRoleRead::kMalformed, "role holds control characters or no valid UTF-8"},
      {{Utf8("\xed\xa0\x80")}, CertRoleRead::kMalformed, "role holds control characters or no valid UTF-8"},
      {{Utf8("Op\xe6\x93")}, CertRoleRead::kMalformed, "role holds control characters or no valid UTF-8"},
      {{Utf8("\xf4\x90\x80\x80")}, CertRoleRead::kMalformed, "role holds control characters or no valid UTF-8"},
      {{std::string("\x13\x08Operator", 10)}, CertRoleRead::kMalformed, "role extension is no UTF8String"},
      {{"Operator"}, CertRoleRead::kMalformed, "role extension is no UTF8String"},
      {{std::string("\x0c\x09Operator", 10)}, CertRoleRead::kMalformed, "role extension is no UTF8String"},
      {{Utf8("Operator") + "x"}, CertRoleRead::kMalformed, "role extension has bytes after its UTF8String"},
      {{""}, CertRoleRead::kMalformed, "role extension is no UTF8String"},
      {{Utf8("Operator"), Utf8("Viewer")}, CertRoleRead::kMalformed, "role extension appears twice"},
      {{}, CertRoleRead::kNone, ""},
  };
  // Each case goes through a whole certificate, not the bare value. In the length case, \x09
  // announces nine bytes but only the eight of "Operator" follow, so it is no UTF8String; with one
  // byte too many, the string itself is good and the rest is what gets refused.
  for (const Case& c : cases) {
    const std::string der = CertWithRoleValues(c.values);
    ASSERT_FALSE(der.empty());
    const Read r = ReadRole(der);
    // The case without extensions has no first value to index.
    const std::string label = c.values.empty() ? "(none)" : c.values[0];
    EXPECT_EQ(r.result, c.result) << label;
    // The third column is compared with the problem for a malformed case and with the role for the
    // others.
    EXPECT_EQ(c.result == CertRoleRead::kMalformed ? r.problem : r.role, c.role) << label;
    // For malformed cases the line above looked only at the problem, so the role is checked here:
    // a value that was refused must not leak out as a role.
    if (c.result != CertRoleRead::kFound) {
      EXPECT_EQ(r.role, "") << label;
    }
  }
}

// Every cut of a certificate, and bytes that are none, read as a certificate that
// cannot be read; never outside the bytes given (ASan watches).
TEST(CertRoleTest, CutAndForeignBytesAreNoCertificate) {
  const std::string der = ReadFile(test_certs().Der("operator"));
  // An unreadable file would give an empty string, and the loop below would then pass without
  // trying anything.
  ASSERT_GT(der.size(), 100u);
  // Starts at no bytes and stops one short of the full size, so the complete certificate is not
  // among the cuts.
  for (size_t cut = 0; cut < der.size(); ++cut) {
    // Exactly cut bytes, on the heap, where ASan sees a read past them.
    const std::vector<char> prefix(der.begin(), der.begin() + static_cast<long>(cut));
    std::string role = "?", problem;
    const CertRoleRead r = cert_role_from_der(reinterpret_cast<const uint8_t*>(prefix.data()), cut, &role, &problem);
    ASSERT_EQ(r, CertRoleRead::kMalformed) << cut;
    EXPECT_EQ(problem, "certificate cannot be read");
    EXPECT_EQ(role, "");
  }
  std::string role = "?";
  // No data at all is malformed too, not kNone, and a caller that does not want the problem may
  // pass null for it.
  EXPECT_EQ(cert_role_from_der(nullptr, 0, &role, nullptr), CertRoleRead::kMalformed);
  EXPECT_EQ(ReadRole(ReadFile(test_certs().ca)).problem, "certificate cannot be read");  // PEM, not DER
}

// A function that is allowed on one channel type may be refused on another: 20 passes for
// kTypeModbusNet only, 0x41 for kTypeModbusDat0 only, 3 for both. Write functions such as 6 and 16
// are in neither set.
TEST(CertRoleTest, OnlyTheReadingFunctionsOfTheChannelTypeMayBeRead) {
  const std::set<int> gateway = {1, 2, 3, 4, 20, 24, 43};
  const std::set<int> dataServer = {3, 4, 0x41};
  // Runs over each value of a byte and one step past both ends, so a code added to the policy by
  // mistake fails here, as does one that gets lost.
  for (int function = -1; function <= 256; ++function) {
    EXPECT_EQ(role_may_read(regmap::kTypeModbusNet, function), gateway.count(function) == 1) << function;
    EXPECT_EQ(role_may_read(regmap::kTypeModbusDat0, function), dataServer.count(function) == 1) << function;
    // These two channel types allow no function, not even the plain register reads.
    EXPECT_FALSE(role_may_read(regmap::kTypeSerialNet, function)) << function;
    EXPECT_FALSE(role_may_read(regmap::kTypeBase, function)) << function;
  }
}

}  // namespace
}  // namespace testsupport
