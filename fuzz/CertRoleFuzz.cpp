// Fuzz target: cert_role_from_der, the role a client certificate carries, read from
// the certificate's DER bytes as a TLS channel reads it after the handshake.
//
// The input is the certificate. Whatever it holds, the reading stays within it and
// its outcome is consistent: a role found is 1 to kRoleMax bytes of the input
// itself, with no control character and valid UTF-8 (a second opinion here, byte by
// byte), and no problem; no role and no problem when the extension is absent; no
// role and a problem when it is malformed. The same bytes give the same outcome.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "gateway/tls/CertRole.h"

const char* filename = nullptr;

namespace {

constexpr size_t kInputMax = 8192;

// Valid UTF-8 without C0, DEL or C1 controls, by the table of well-formed byte
// sequences of the Unicode standard (its table 3-7).
bool PrintableUtf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned c = p[i];
    size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0x20 && c < 0x7F) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    else return false;
    if (len > n - i) return false;
    if (len >= 2 && (p[i + 1] < lo || p[i + 1] > hi)) return false;
    for (size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    if (c == 0xC2 && p[i + 1] <= 0x9F) return false;  // U+0080 .. U+009F: C1 controls
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kInputMax) return 0;
  // A copy of exactly the input's length, so that ASan sees any read past it.
  std::vector<uint8_t> der(data, data + size);
  std::string role = "?", problem = "?";
  const CertRoleRead read = cert_role_from_der(der.data(), der.size(), &role, &problem);
  switch (read) {
    case CertRoleRead::kFound:
      FUZZ_CHECK(!role.empty() && role.size() <= kRoleMax, "role of %zu bytes", role.size());
      FUZZ_CHECK(problem.empty(), "role found with a problem: %s", problem.c_str());
      FUZZ_CHECK(PrintableUtf8(role), "role with control characters or no valid UTF-8");
      FUZZ_CHECK(std::string(der.begin(), der.end()).find(role) != std::string::npos, "role not in the input");
      break;
    case CertRoleRead::kNone:
      FUZZ_CHECK(role.empty() && problem.empty(), "no role, yet role \"%s\" problem \"%s\"", role.c_str(),
                 problem.c_str());
      break;
    case CertRoleRead::kMalformed:
      FUZZ_CHECK(role.empty() && !problem.empty(), "malformed, yet role \"%s\" and no problem", role.c_str());
      break;
  }
  std::string again, problemAgain;
  FUZZ_CHECK(cert_role_from_der(der.data(), der.size(), &again, &problemAgain) == read && again == role &&
                 problemAgain == problem,
             "two readings of one certificate differ");
  return 0;
}
