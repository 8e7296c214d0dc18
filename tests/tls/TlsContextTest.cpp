// CTlsContext made from a channel's TLS keys: what it refuses, with the key name,
// the path and the reason in one line, and what it takes with a warning. The
// handshakes a made context gives are in TlsLinkTest.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "gateway/tls/TlsContext.h"
#include "tests/support/BoundedCall.h"
#include "tests/support/Files.h"
#include "tests/support/Programs.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCerts.h"

namespace testsupport {
namespace {

// "made" or "refused: <why>", then " warning: <warning>" when there is one. Run in
// a child: a file that waits (a FIFO) must not hold the test up.
std::string Outcome(const TlsSettings& settings) {
  return CallInChild([&] {
    std::string why, warning;
    // Only whether a context came back matters here; it is destroyed at the end of this statement,
    // and the text alone leaves the lambda.
    const bool made = CTlsContext::Make(settings, &why, &warning) != nullptr;
    std::string text = made ? "made" : "refused: " + why;
    // A context must come with an empty why, and a refusal with a reason. Either mismatch adds
    // this text, so the exact comparisons in the tests fail.
    if (made != why.empty()) text += " (why and the result disagree)";
    if (!warning.empty()) text += " warning: " + warning;
    return text;
  });
}

// Sets just the three paths and the switch; the remaining fields, such as roles, keep their
// defaults.
TlsSettings Settings(const std::string& cert, const std::string& key, const std::string& ca) {
  TlsSettings s;
  s.on = true;
  s.cert = cert;
  s.key = key;
  s.ca = ca;
  return s;
}

TEST(TlsContextTest, FilesThatDoNotServeAreRefusedByKeyPathAndReason) {
  const TestCerts& certs = test_certs();
  TempDir dir;
  // missing is only a path: nothing creates it, which gives the "No such file" cases.
  const std::string text = dir / "notes.txt", fifo = dir / "ca.fifo", folder = dir / "certs",
                    big = dir / "big.pem", locked = dir / "locked.key", missing = dir / "missing.pem";
  WriteFile(text, "not a certificate\n");
  // Nobody opens the writing end, so a plain blocking open for reading would never return.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // 1 << 20 is 1048576 bytes, exactly 1 MiB; the one byte more makes this the smallest size to be
  // refused as too large.
  WriteFile(big, std::string((1 << 20) + 1, '-'));
  int status = -1;
  // This is the unit's own key, only encrypted, so it would match the certificate and the
  // passphrase is the sole reason to refuse it.
  RunCommand("openssl pkey -in '" + certs.unit.key + "' -aes256 -passout pass:secret -out '" + locked + "'", &status);
  ASSERT_EQ(status, 0);
  const std::string& cert = certs.unit.cert;
  const std::string& key = certs.unit.key;
  const std::string& ca = certs.ca;
  // Each refused case spoils one setting and leaves the other two good, so the key name in the
  // message can only come from that one. The last case, with all three good, shows that the shared
  // files are not the cause.
  struct Case {
    TlsSettings settings;
    std::string outcome;
  } cases[] = {
      {Settings(missing, key, ca), "refused: cert " + missing + " cannot be read: No such file or directory"},
      {Settings(cert, missing, ca), "refused: key " + missing + " cannot be read: No such file or directory"},
      {Settings(cert, key, missing), "refused: ca " + missing + " cannot be read: No such file or directory"},
      {Settings(folder, key, ca), "refused: cert " + folder + " cannot be read: not a regular file"},
      {Settings(cert, key, fifo), "refused: ca " + fifo + " cannot be read: not a regular file"},
      {Settings(cert, "/dev/zero", ca), "refused: key /dev/zero cannot be read: not a regular file"},
      {Settings(big, key, ca), "refused: cert " + big + " cannot be read: larger than 1 MiB"},
      {Settings("", key, ca), "refused: cert names no file"},
      {Settings(text, key, ca), "refused: cert " + text + " holds no PEM certificate"},
      {Settings(cert, text, ca), "refused: key " + text + " holds no PEM private key without a passphrase"},
      {Settings(cert, locked, ca), "refused: key " + locked + " holds no PEM private key without a passphrase"},
      {Settings(cert, key, text), "refused: ca " + text + " holds no PEM certificate"},
      {Settings(cert, certs.operatorRole.key, ca),
       "refused: key " + certs.operatorRole.key + " does not match the certificate of cert " + cert},
      {Settings(cert, key, ca), "made"},
  };
  // The whole text is compared, so "made" also means that no warning was given.
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.settings), c.outcome);
}

TEST(TlsContextTest, OwnCertificateOutsideItsDatesIsAWarningNamingTheDatesAndTheClock) {
  const TestCerts& certs = test_certs();
  const std::string outcome = Outcome(Settings(certs.unitExpired.cert, certs.unitExpired.key, certs.ca));
  // Stops before the clock's reading, which differs from run to run.
  const std::string expected = "made warning: cert " + certs.unitExpired.cert +
                               " has expired: valid from 2020-01-01 00:00:00 UTC until 2021-01-01 00:00:00 UTC, "
                               "the unit's clock ";
  EXPECT_EQ(outcome.substr(0, expected.size()), expected);
  // Searching from the end of the fixed part finds the clock's own " UTC", not those of the two
  // dates, so a time must follow whatever its value.
  EXPECT_NE(outcome.find(" UTC", expected.size()), std::string::npos) << outcome;
}

TEST(TlsContextTest, LinksToRegularFilesAndChainsWithTheirKeyInOneFileServe) {
  const TestCerts& certs = test_certs();
  TempDir dir;
  const std::string link = dir / "unit.pem", both = dir / "both.pem";
  // The check for a regular file has to look at the link's target; looking at the link itself
  // would refuse this.
  ASSERT_EQ(symlink(certs.unit.cert.c_str(), link.c_str()), 0);
  // The key stands first, so reading the certificate has to pass over a PEM block of another kind.
  WriteFile(both, ReadFile(certs.unit.key) + ReadFile(certs.unit.cert));
  EXPECT_EQ(Outcome(Settings(link, certs.unit.key, certs.ca)), "made");
  EXPECT_EQ(Outcome(Settings(both, both, certs.ca)), "made");
  // Two authorities in one file: both are taken.
  const std::string cas = dir / "cas.pem";
  WriteFile(cas, ReadFile(certs.otherCa) + ReadFile(certs.ca));
  EXPECT_EQ(Outcome(Settings(certs.unit.cert, certs.unit.key, cas)), "made");
}

TEST(TlsContextTest, MayWriteByTheListedRoles) {
  const TestCerts& certs = test_certs();
  TlsSettings settings = Settings(certs.unit.cert, certs.unit.key, certs.ca);
  std::string why;
  // Called directly and not through Outcome, because the context is needed in this process to ask
  // it about roles. A null warning is accepted.
  std::unique_ptr<CTlsContext> open = CTlsContext::Make(settings, &why, nullptr);
  ASSERT_TRUE(open) << why;
  // With no roles listed, every client may write, even one whose certificate carries no role.
  for (const char* role : {"", "Operator", "Viewer"}) EXPECT_TRUE(open->MayWrite(role)) << role;
  settings.roles = {"Operator", "Engineer"};
  std::unique_ptr<CTlsContext> listed = CTlsContext::Make(settings, &why, nullptr);
  ASSERT_TRUE(listed) << why;
  // Roles match as whole strings: another case or a trailing space is another role, and once a
  // list exists, an empty role is refused.
  struct {
    const char* role;
    bool may;
  } cases[] = {{"Operator", true}, {"Engineer", true}, {"Viewer", false}, {"", false}, {"operator", false},
               {"Operator ", false}};
  // The quotes make the empty role and the trailing space visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(listed->MayWrite(c.role), c.may) << '"' << c.role << '"';
}

}  // namespace
}  // namespace testsupport
