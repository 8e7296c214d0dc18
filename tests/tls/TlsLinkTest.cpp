// CTlsLink as a channel drives it: the server side over a non-blocking accepted
// socket on 127.0.0.1 (TlsTestServer), the clients third-party programs: Python's
// ssl module (tests/support/mbap_tls.py) for what is served, openssl s_client and plain bytes
// for what is refused.

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "gateway/tls/TlsContext.h"
#include "tests/support/Programs.h"
#include "tests/support/TestCerts.h"
#include "tests/tls/TlsPair.h"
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

// The Python master's output (tests/support/mbap_tls.py) for the client certificate
// (none when cert is null); one frame, kFrame, when the options send no record.
std::string PythonClient(int port, const CertPair* cert, const std::string& options = "") {
  std::string command = "/usr/bin/python3 '" + SourceDir() + "/tests/support/mbap_tls.py' " + std::to_string(port) +
                        " '" + test_certs().ca + "'";
  if (options.find("--record") == std::string::npos) command += " --record " + kFrame;
  if (cert) command += " --cert '" + cert->cert + "' --key '" + cert->key + "'";
  return RunCommand(command + " " + options + " 2>&1");
}

// openssl s_client's output against the port; its input ends at once.
std::string SClient(int port, const CertPair* cert, const std::string& options = "") {
  std::string command = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -CAfile '" +
                        test_certs().ca + "' " + options;
  if (cert) command += " -cert '" + cert->cert + "' -key '" + cert->key + "'";
  return RunCommand(command + " </dev/null 2>&1");
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(TlsLinkTest, CertifiedClientsAreServedWithTheirSubjectAndRole) {
  const TestCerts& certs = test_certs();
  struct Case {
    const CertPair* cert;
    const char* options;
    const char* version;
    const char* subject;
    const char* role;
    const char* roleProblem;
  } cases[] = {
      {&certs.operatorRole, "", "TLSv1.3", "CN=master-1,O=Plant", "Operator", ""},
      {&certs.operatorRole, "--tls12", "TLSv1.2", "CN=master-1,O=Plant", "Operator", ""},
      {&certs.viewerRole, "", "TLSv1.3", "CN=panel-1,O=Plant", "Viewer", ""},
      {&certs.noRole, "", "TLSv1.3", "CN=laptop-1,O=Plant", "", ""},
      {&certs.brokenRole, "", "TLSv1.3", "CN=odd-1,O=Plant", "", "role extension is no UTF8String"},
  };
  std::unique_ptr<CTlsContext> context = MakeContext();
  TlsTestServer server(*context);
  size_t n = 0;
  for (const Case& c : cases) {
    const std::string out = PythonClient(server.port(), c.cert, c.options);
    EXPECT_NE(out.find("answers " + kFrame), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("version ") + c.version), std::string::npos) << out;
    const std::vector<Served> served = server.WaitServed(++n);
    ASSERT_EQ(served.size(), n);
    const Served& s = served.back();
    EXPECT_EQ(s.failure, "") << c.subject;
    EXPECT_EQ(s.subject, c.subject);
    EXPECT_EQ(s.role, c.role);
    EXPECT_EQ(s.roleProblem, c.roleProblem);
    EXPECT_FALSE(s.resumed);
    EXPECT_EQ(s.frames, 1);
  }
}

// Each refused client is told why in one line, and the next one is served at once.
TEST(TlsLinkTest, RefusedHandshakesSayWhyAndTheNextClientIsServed) {
  const TestCerts& certs = test_certs();
  const std::string datesTail = ", the unit's clock ";
  // A Modbus TCP request in plain bytes (read holding register 0), and a client
  // that connects and closes at once, both through bash's /dev/tcp.
  const std::string frame = "\\x00\\x01\\x00\\x00\\x00\\x06\\x01\\x03\\x00\\x00\\x00\\x01";
  auto plain = [](int port, const std::string& then) {
    return RunCommand("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + then + "' 2>&1");
  };
  struct Case {
    const char* name;
    std::function<std::string(int port)> client;
    std::string failure;  // its start
  } cases[] = {
      // -showcerts: the unit's whole chain, its certificate and the authority, went
      // out before the refusal.
      {"no certificate", [](int port) { return SClient(port, nullptr, "-showcerts"); }, "no client certificate"},
      {"expired", [&](int port) { return SClient(port, &certs.expired); },
       "certificate expired (valid from 2020-01-01 00:00:00 UTC until 2021-01-01 00:00:00 UTC" + datesTail},
      {"not yet valid", [&](int port) { return SClient(port, &certs.notYet); },
       "certificate not yet valid (valid from 2099-01-01 00:00:00 UTC until 2100-01-01 00:00:00 UTC" + datesTail},
      {"other authority", [&](int port) { return SClient(port, &certs.otherAuthority); },
       "certificate of an unknown authority"},
      {"TLS 1.1", [&](int port) { return SClient(port, &certs.operatorRole, "-tls1_1 -cipher DEFAULT@SECLEVEL=0"); },
       "handshake failed: unsupported protocol"},
      {"plain frame", [&](int port) { return plain(port, " && printf \"" + frame + "\" >&3 && cat <&3"); },
       "not TLS"},
      {"plain close", [&](int port) { return plain(port, ""); },
       "the client ended the connection during the handshake"},
  };
  std::unique_ptr<CTlsContext> context = MakeContext();
  TlsTestServer server(*context);
  size_t n = 0;
  for (const Case& c : cases) {
    const int port = server.port();
    const std::string out = c.client(port);
    if (c.failure == "no client certificate") {
      EXPECT_EQ(Count(out, "-----BEGIN CERTIFICATE-----"), 2u) << out;
    }
    const std::vector<Served> served = server.WaitServed(++n);
    ASSERT_EQ(served.size(), n) << c.name;
    EXPECT_EQ(served.back().failure.substr(0, c.failure.size()), c.failure) << c.name << "\n" << out;
    EXPECT_EQ(served.back().failure.find('\n'), std::string::npos);
    // The next certified client goes through at once.
    EXPECT_NE(PythonClient(port, &certs.operatorRole).find("answers " + kFrame), std::string::npos) << c.name;
    ASSERT_EQ(server.WaitServed(++n).size(), n);
    EXPECT_EQ(server.WaitServed(n).back().failure, "");
  }
}

TEST(TlsLinkTest, WithoutDateChecksCertificatesOutsideTheirDatesAreTaken) {
  const TestCerts& certs = test_certs();
  std::unique_ptr<CTlsContext> context = MakeContext(false);
  TlsTestServer server(*context);
  size_t n = 0;
  for (const CertPair* cert : {&certs.expired, &certs.notYet}) {
    EXPECT_NE(PythonClient(server.port(), cert).find("answers " + kFrame), std::string::npos) << cert->cert;
    const std::vector<Served> served = server.WaitServed(++n);
    ASSERT_EQ(served.size(), n);
    EXPECT_EQ(served.back().failure, "");
    EXPECT_EQ(served.back().role, "Operator");
  }
  // The chain is still checked.
  SClient(server.port(), &certs.otherAuthority);
  EXPECT_EQ(server.WaitServed(++n).back().failure, "certificate of an unknown authority");
}

TEST(TlsLinkTest, ASecondConnectionResumesWithItsTicketAndKeepsTheRole) {
  const TestCerts& certs = test_certs();
  std::unique_ptr<CTlsContext> context = MakeContext();
  TlsTestServer server(*context);
  size_t n = 0;
  for (const char* options : {"--again", "--again --tls12"}) {
    const std::string out = PythonClient(server.port(), &certs.viewerRole, options);
    EXPECT_NE(out.find("resumed True"), std::string::npos) << options << "\n" << out;
    n += 2;
    const std::vector<Served> served = server.WaitServed(n);
    ASSERT_EQ(served.size(), n);
    EXPECT_FALSE(served[n - 2].resumed);
    EXPECT_TRUE(served[n - 1].resumed);
    EXPECT_EQ(served[n - 1].failure, "");
    EXPECT_EQ(served[n - 1].role, "Viewer");
    EXPECT_EQ(served[n - 1].subject, "CN=panel-1,O=Plant");
  }
}

// Frames are cut and joined by the MBAP length whatever the records: two frames in
// one record, one frame over two records. The server receives 7 bytes at a time,
// so most of a record waits decrypted in the link, where no readiness of the
// socket announces it: only Buffered() does.
TEST(TlsLinkTest, FramesAcrossAndWithinRecordsComeWholeThroughSmallReceives) {
  const TestCerts& certs = test_certs();
  const std::string a = "000100000006010300000001", b = "0002000000060104000a0002";
  const std::string frame41 = "00030000000a0141010200030000000a";
  struct Case {
    std::vector<std::string> records;
    int frames;
  } cases[] = {
      {{a + b}, 2},
      {{a.substr(0, 10), a.substr(10)}, 1},
      {{a + b.substr(0, 4), b.substr(4) + frame41}, 3},
      {{a.substr(0, 2), a.substr(2, 10), a.substr(12) + b + frame41}, 3},
  };
  std::unique_ptr<CTlsContext> context = MakeContext();
  TlsTestServer server(*context, 7);
  size_t n = 0;
  for (const Case& c : cases) {
    std::string options, all;
    for (const std::string& r : c.records) options += " --record " + r, all += r;
    const std::string out = PythonClient(server.port(), &certs.operatorRole, options);
    EXPECT_NE(out.find("answers " + all + "\n"), std::string::npos) << out;
    const std::vector<Served> served = server.WaitServed(++n);
    ASSERT_EQ(served.size(), n);
    EXPECT_EQ(served.back().frames, c.frames) << options;
    EXPECT_GE(served.back().receives, static_cast<int>(all.size() / 2 / 7)) << options;
  }
}

// The channel keeps each session for the client's next connection, also when the
// link goes without a close_notify (a master that only closes its socket), but not
// a session that ended in a fatal alert: that client's next handshake is a full one.
TEST(TlsLinkTest, SessionsOutliveALinkDroppedWithoutCloseButNotOneEndedByAFatalAlert) {
  const TestCerts& certs = test_certs();
  std::unique_ptr<CTlsContext> context = MakeContext();
  TlsTestClient client(certs.ca, &certs.operatorRole);
  for (bool fatal : {false, true}) {
    SSL_SESSION* session = nullptr;
    {
      TlsPair first(*context, client);
      ASSERT_TRUE(first.Handshake()) << first.server().Failure();
      ASSERT_TRUE(first.ClientRead());
      session = first.TakeSession();
      if (fatal) {
        const char garbage[] = "\x17\x03\x03\x00\x05hello";
        ASSERT_EQ(write(first.clientFd(), garbage, sizeof garbage - 1), static_cast<ssize_t>(sizeof garbage - 1));
        char buffer[16];
        EXPECT_EQ(first.server().Receive(buffer, sizeof buffer), -1);
      }
    }
    TlsPair again(*context, client, session);
    SSL_SESSION_free(session);
    ASSERT_TRUE(again.Handshake()) << again.server().Failure();
    EXPECT_EQ(again.server().Resumed(), !fatal);
    EXPECT_EQ(again.server().Role(), "Operator");
    EXPECT_EQ(again.server().Subject(), "CN=master-1,O=Plant");
  }
}

// RSA-2048 certificates (the authority, the unit, the client) serve as ECDSA ones
// do, resumption included.
TEST(TlsLinkTest, RsaCertificatesServeAndResume) {
  const TestCerts& certs = test_certs(CertKind::kRsa);
  std::unique_ptr<CTlsContext> context = MakeContext(true, CertKind::kRsa);
  ASSERT_TRUE(context);
  TlsTestClient client(certs.ca, &certs.viewerRole);
  TlsPair first(*context, client);
  ASSERT_TRUE(first.Handshake()) << first.server().Failure();
  EXPECT_EQ(first.server().Role(), "Viewer");
  ASSERT_TRUE(first.ClientRead());
  SSL_SESSION* session = first.TakeSession();
  TlsPair again(*context, client, session);
  SSL_SESSION_free(session);
  ASSERT_TRUE(again.Handshake()) << again.server().Failure();
  EXPECT_TRUE(again.server().Resumed());
  EXPECT_EQ(again.server().Role(), "Viewer");
}

// Send as send(MSG_DONTWAIT): a socket that takes no more gives part of the bytes
// or EAGAIN with WantsOutput(), and the bytes go on from where they stopped once
// the client reads, each exactly once.
TEST(TlsLinkTest, SendIntoAFullSocketTakesPartsThenEagainAndGoesOnWithTheSameBytes) {
  const TestCerts& certs = test_certs();
  std::unique_ptr<CTlsContext> context = MakeContext();
  TlsTestClient client(certs.ca, &certs.operatorRole);
  TlsPair pair(*context, client);
  ASSERT_TRUE(pair.Handshake()) << pair.server().Failure();
  ASSERT_TRUE(pair.ClientRead());
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  std::string got;
  size_t sent = 0;
  int eagains = 0, parts = 0;
  while (sent < data.size()) {
    const size_t asked = data.size() - sent;
    const ssize_t n = pair.server().Send(data.data() + sent, asked);
    if (n > 0) {
      parts += static_cast<size_t>(n) < asked;
      sent += static_cast<size_t>(n);
      continue;
    }
    ASSERT_EQ(n, -1);
    ASSERT_EQ(errno, EAGAIN);
    EXPECT_TRUE(pair.server().WantsOutput());
    ++eagains;
    ASSERT_TRUE(pair.ClientRead(&got));
  }
  ASSERT_TRUE(pair.ClientRead(&got));
  EXPECT_GT(eagains, 0);
  EXPECT_GT(parts, 0);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// Receive as recv: EAGAIN with nothing there, the bytes, 0 at the client's
// close_notify or at the socket's end without one, another errno for bytes that
// are no TLS record.
TEST(TlsLinkTest, ReceiveGivesBytesEagainEndAndFailureAsRecvDoes) {
  const TestCerts& certs = test_certs();
  std::unique_ptr<CTlsContext> context = MakeContext();
  TlsTestClient client(certs.ca, &certs.noRole);
  enum class End { kCloseNotify, kSocketEnd, kGarbage };
  for (End end : {End::kCloseNotify, End::kSocketEnd, End::kGarbage}) {
    TlsPair pair(*context, client);
    ASSERT_TRUE(pair.Handshake()) << pair.server().Failure();
    char buffer[64];
    errno = 0;
    EXPECT_EQ(pair.server().Receive(buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_FALSE(pair.server().Buffered());
    ASSERT_EQ(SSL_write(pair.client(), "abc", 3), 3);
    EXPECT_EQ(pair.server().Receive(buffer, 2), 2);
    EXPECT_TRUE(pair.server().Buffered());
    EXPECT_EQ(pair.server().Receive(buffer + 2, sizeof buffer - 2), 1);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_FALSE(pair.server().Buffered());
    if (end == End::kCloseNotify) {
      SSL_shutdown(pair.client());
      EXPECT_EQ(pair.server().Receive(buffer, sizeof buffer), 0);
    } else if (end == End::kSocketEnd) {
      ASSERT_EQ(shutdown(pair.clientFd(), SHUT_WR), 0);
      EXPECT_EQ(pair.server().Receive(buffer, sizeof buffer), 0);
    } else {
      const char garbage[] = "\x17\x03\x03\x00\x05hello";
      ASSERT_EQ(write(pair.clientFd(), garbage, sizeof garbage - 1), static_cast<ssize_t>(sizeof garbage - 1));
      errno = 0;
      EXPECT_EQ(pair.server().Receive(buffer, sizeof buffer), -1);
      EXPECT_NE(errno, EAGAIN);
      EXPECT_NE(errno, 0);
    }
    pair.server().Shutdown();  // after the end or the failure: harmless
  }
}

}  // namespace
}  // namespace testsupport
