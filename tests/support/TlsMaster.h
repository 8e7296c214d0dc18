#ifndef TESTS_SUPPORT_TLSMASTER_H
#define TESTS_SUPPORT_TLSMASTER_H

// A Modbus/TCP Security master of the channel tests: Python's ssl module with a
// plain MBAP framer (tests/support/mbap_tls.py), run once per call against
// 127.0.0.1:port, trusting the test authority (tests/support/TestCerts.h).
#include <string>
#include <vector>

#include "tests/support/TestCerts.h"

namespace testsupport {

// What a run printed: "answers HEX", "bytes HEX", "refused: ...", and the lines of
// its options ("closed after 2.1 s", "resumed True").
struct TlsRun {
  std::string out;
  // The answers' bytes (of "answers HEX" or "bytes HEX"); "" when none came.
  std::string Answers() const;
  bool Refused() const;
};

// `client`: its certificate, or null for none. Each record goes as one TLS record.
// `options`: more arguments of the script ("--answers 2", "--plain", "--hold 3").
TlsRun TlsMaster(int port, const CertPair* client, const std::vector<std::string>& records,
                 const std::string& options = "");

}  // namespace testsupport

#endif
