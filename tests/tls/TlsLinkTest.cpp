// CTlsLink as a channel drives it: the server side over a non-blocking accepted
// socket on 127.0.0.1 (TlsTestServer), the clients third-party programs: Python's
// ssl module (tls_client.py) for what is served, openssl s_client and plain bytes
// for what is refused.

#include <gtest/gtest.h>

#include <string>

#include "gateway/tls/TlsContext.h"
#include "tests/support/Programs.h"
#include "tests/support/TestCerts.h"
#include "tests/tls/TlsTestServer.h"

namespace testsupport {
namespace {

const std::string kFrame = "000100000006010300000001";

std::unique_ptr<CTlsContext> MakeContext(bool checkDates = true, CertKind kind = CertKind::kEcdsa) {
  const TestCerts& certs = test_certs(kind);
  TlsSettings settings;
  settings.on = true;
  settings.cert = certs.unit.cert;
  settings.key = certs.unit.key;
  settings.ca = certs.ca;
  settings.checkDates = checkDates;
  std::string why;
  std::unique_ptr<CTlsContext> context = CTlsContext::Make(settings, &why, nullptr);
  EXPECT_TRUE(context) << why;
  return context;
}

// tls_client.py's output for the client certificate (none when cert is null).
std::string PythonClient(int port, const CertPair* cert, const std::string& options = "") {
  std::string command = "/usr/bin/python3 '" + std::string(TELVOR_TLS_TESTS) + "/tls_client.py' " +
                        std::to_string(port) + " '" + test_certs().ca + "'";
  if (cert) command += " --cert '" + cert->cert + "' --key '" + cert->key + "'";
  return RunCommand(command + " " + options + " 2>&1");
}

TEST(TlsLinkTest, CertifiedClientsAreServedWithTheirSubjectAndRole) {
  const TestCerts& certs = test_certs();
  struct Case {
    const CertPair* cert;
    const char* subject;
    const char* role;
  } cases[] = {
      {&certs.operatorRole, "CN=master-1,O=Plant", "Operator"},
      {&certs.viewerRole, "CN=panel-1,O=Plant", "Viewer"},
      {&certs.noRole, "CN=laptop-1,O=Plant", ""},
  };
  std::unique_ptr<CTlsContext> context = MakeContext();
  TlsTestServer server(*context);
  size_t n = 0;
  for (const Case& c : cases) {
    const std::string out = PythonClient(server.port(), c.cert);
    EXPECT_NE(out.find("echo " + kFrame), std::string::npos) << out;
    const std::vector<Served> served = server.WaitServed(++n);
    ASSERT_EQ(served.size(), n);
    EXPECT_EQ(served.back().failure, "") << c.subject;
    EXPECT_EQ(served.back().subject, c.subject);
    EXPECT_EQ(served.back().role, c.role);
    EXPECT_EQ(served.back().roleProblem, "");
    EXPECT_EQ(served.back().frames, 1);
  }
}

}  // namespace
}  // namespace testsupport
