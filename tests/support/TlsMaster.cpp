/*
 * Runs a Python TLS client through the shell, once per call, and keeps what it printed. Records
 * travel as hex on the command line. The result's methods search the printed text afterwards and
 * turn answer hex back into bytes.
 */
#include "tests/support/TlsMaster.h"

#include "tests/support/Programs.h"
#include "tests/support/Text.h"

namespace testsupport {

namespace {

// Without spaces, so that a record stays one shell word.
std::string hex_word(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string unhex(const std::string& text) {
  std::string spaced;
  // Spaces out the pairs for Bytes(); an odd last digit is dropped.
  for (size_t i = 0; i + 1 < text.size(); i += 2) spaced += text.substr(i, 2) + " ";
  return Bytes(spaced.c_str());
}

}  // namespace

std::string TlsRun::Answers() const {
  // "answers " is looked for first in the whole output, "bytes " only when it is absent.
  for (const char* lead : {"answers ", "bytes "}) {
    const size_t at = out.find(lead);
    if (at == std::string::npos) continue;
    const size_t from = at + std::string(lead).size();
    return unhex(out.substr(from, out.find('\n', from) - from));
  }
  return "";
}

bool TlsRun::Refused() const { return Contains(out, "refused:"); }

TlsRun TlsMaster(int port, const CertPair* client, const std::vector<std::string>& records,
                 const std::string& options) {
  std::string command = "/usr/bin/python3 '" + SourceDir() + "/tests/support/mbap_tls.py' " + std::to_string(port) +
                        " '" + test_certs().ca + "'";
  if (client != nullptr) command += " --cert '" + client->cert + "' --key '" + client->key + "'";
  for (const std::string& r : records) command += " --record " + hex_word(r);
  // Options go in unquoted, so the shell splits them into separate arguments.
  command += " " + options + " 2>&1";
  TlsRun run;
  run.out = RunCommand(command);
  return run;
}

}  // namespace testsupport
