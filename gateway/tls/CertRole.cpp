#include "gateway/tls/CertRole.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>

#include "gateway/tls/CertRoleOfX509.h"
#include "gateway/tls/OpenSslPtr.h"

namespace {

// A certificate larger than this is no client certificate of ours; the bound also
// keeps the length within the library's long.
constexpr size_t kCertDerMax = 1 << 20;

using Utf8Ptr = std::unique_ptr<ASN1_UTF8STRING, OpenSslFree<ASN1_UTF8STRING, ASN1_UTF8STRING_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, OpenSslFree<ASN1_OBJECT, ASN1_OBJECT_free>>;

// The role extension's identifier, made once (a function-local static: its
// initialisation is thread-safe).
const ASN1_OBJECT* role_oid() {
  static const ObjectPtr oid(OBJ_txt2obj("1.3.6.1.4.1.50316.802.1", 1));
  return oid.get();
}

// The length of the well-formed UTF-8 sequence at text[0 .. left) and its code
// point, or 0 when it is none (a stray continuation byte, a cut or overlong
// sequence, a surrogate, a value past U+10FFFF).
size_t utf8_sequence(const unsigned char* text, size_t left, unsigned* code) {
  const unsigned char lead = text[0];
  size_t length = 0;
  unsigned value = 0;
  if (lead < 0x80) {
    *code = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) length = 2, value = lead & 0x1F;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3, value = lead & 0x0F;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4, value = lead & 0x07;
  else return 0;
  if (length > left) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((text[i] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (text[i] & 0x3F);
  }
  static const unsigned kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kLeast[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code = value;
  return length;
}

// Valid UTF-8 without control characters (C0, DEL, C1).
bool printable_utf8(const unsigned char* text, size_t length) {
  for (size_t at = 0; at < length;) {
    unsigned code = 0;
    const size_t step = utf8_sequence(text + at, length - at, &code);  // step <= length - at
    if (step == 0 || code < 0x20 || (code >= 0x7F && code <= 0x9F)) return false;
    at += step;
  }
  return true;
}

CertRoleRead malformed(std::string* problem, const char* why) {
  if (problem) *problem = why;
  return CertRoleRead::kMalformed;
}

// The role from the extension's value: a DER UTF8String and nothing after it.
CertRoleRead role_from_value(const ASN1_OCTET_STRING* value, std::string* role, std::string* problem) {
  const unsigned char* at = ASN1_STRING_get0_data(value);
  const long length = ASN1_STRING_length(value);
  Utf8Ptr text(d2i_ASN1_UTF8STRING(nullptr, &at, length));
  if (!text) return malformed(problem, "role extension is no UTF8String");
  if (at != ASN1_STRING_get0_data(value) + length) {
    return malformed(problem, "role extension has bytes after its UTF8String");
  }
  const int size = ASN1_STRING_length(text.get());
  if (size < 1 || static_cast<size_t>(size) > kRoleMax) {
    return malformed(problem, "role is empty or longer than 64 bytes");
  }
  const unsigned char* bytes = ASN1_STRING_get0_data(text.get());
  if (!printable_utf8(bytes, static_cast<size_t>(size))) {
    return malformed(problem, "role holds control characters or no valid UTF-8");
  }
  role->assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
  return CertRoleRead::kFound;
}

}  // namespace

CertRoleRead cert_role_of_x509(const X509* cert, std::string* role, std::string* problem) {
  role->clear();
  if (problem) problem->clear();
  const ASN1_OBJECT* oid = role_oid();
  if (oid == nullptr) return malformed(problem, "role extension's identifier cannot be made");
  const int index = X509_get_ext_by_OBJ(cert, oid, -1);
  if (index < 0) return CertRoleRead::kNone;
  if (X509_get_ext_by_OBJ(cert, oid, index) >= 0) return malformed(problem, "role extension appears twice");
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(cert, index));
  if (value == nullptr) return malformed(problem, "role extension has no value");
  return role_from_value(value, role, problem);
}

CertRoleRead cert_role_from_der(const uint8_t* der, size_t length, std::string* role, std::string* problem) {
  role->clear();
  if (problem) problem->clear();
  if (der == nullptr || length == 0 || length > kCertDerMax) return malformed(problem, "certificate cannot be read");
  const unsigned char* at = der;
  X509Ptr cert(d2i_X509(nullptr, &at, static_cast<long>(length)));  // length <= kCertDerMax < LONG_MAX
  if (!cert) return malformed(problem, "certificate cannot be read");
  return cert_role_of_x509(cert.get(), role, problem);
}
