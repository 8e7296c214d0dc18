// Every channel type served over TLS (keys tls, cert, key, ca), through the real
// daemon, with a third-party master (Python's ssl module, tests/support/
// mbap_tls.py) and `openssl s_client`: a client with the Operator certificate is
// served as over plain TCP; one without a certificate, with an expired one, with
// one of another authority, and plain TCP to the TLS port are refused at the
// handshake, each logged with its reason, and the next good client is served at
// once; the allow list still refuses before any handshake; the idle limit still
// lets a silent TLS client go; a reconnecting client resumes its session; the
// status line tells the handshakes and each client's role. A channel whose
// certificate is missing does not start, and says so, while the others run.
//
// The program runs in a network of its own (tests/support/PrivateNetwork.h) and,
// for the data servers, a queue namespace of its own.

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/AccessChannel.h"
#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/Frames.h"
#include "tests/support/GatewayFixture.h"
#include "tests/support/Ports.h"
#include "tests/support/Programs.h"
#include "tests/support/Pty.h"
#include "tests/support/StatusLines.h"
#include "tests/support/TcpClient.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCerts.h"
#include "tests/support/Text.h"
#include "tests/support/TlsMaster.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

const TestCerts& Certs() { return test_certs(); }

std::string TlsKeys() {
  return "tls=1\ncert=" + Certs().unit.cert + "\nkey=" + Certs().unit.key + "\nca=" + Certs().ca + "\n";
}

std::string HandshakeFailed(const std::string& why) { return "TLS handshake with 127.0.0.1 failed: " + why; }

// True when the peer closed the connection before the deadline.
bool PeerClosed(int fd, Millis deadline) {
  const Clock::time_point end = Clock::now() + deadline;
  while (Clock::now() < end) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char c;
    const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
  return false;
}

std::string HexWord(const std::string& bytes) {
  std::string out;
  for (char c : Hex(bytes)) {
    if (c != ' ') out += static_cast<char>(tolower(c));
  }
  return out;
}

class ChannelTlsTest : public PrivateNetworkTest, public ::testing::WithParamInterface<ChannelKind> {
protected:
  bool Bridge() const { return GetParam() == ChannelKind::kBridge; }
  bool Gateway() const { return GetParam() != ChannelKind::kBridge && !DataServer(); }
  bool DataServer() const {
    return GetParam() == ChannelKind::kDataServer || GetParam() == ChannelKind::kDataServerClients;
  }

  void Start(const std::string& keys = "") {
    ch_.reset(new AccessChannel(GetParam(), TlsKeys() + keys));
    ASSERT_TRUE(ch_->started()) << ch_->Why();
  }
  void TearDown() override {
    if (!ch_ || !ch_->started()) return;
    EXPECT_DAEMON_RUNS(ch_->daemon());
    EXPECT_NO_SANITIZER_REPORT(ch_->daemon());
  }

  // The request of exchange `tag`: a register read, or the bridge's bytes.
  std::string Request(int tag) const {
    if (Bridge()) return "ping" + std::to_string(tag) + ";";
    return Gateway() ? Mbap(tag, 1, Pdu(3, 0, 1)) : Req(tag, 3, 0x8000, 1);
  }
  std::string BridgeAnswer(int tag) const { return "pong" + std::to_string(tag) + ";"; }
  std::string ReadOptions(int tag) const { return Bridge() ? "--chunk " + HexWord(BridgeAnswer(tag)) : ""; }

  // One exchange over TLS begun: the master runs meanwhile; the bridge's line
  // answers it here.
  std::future<TlsRun> Begin(const CertPair* cert, int tag, const std::string& options = "") {
    const int port = ch_->port();
    const std::vector<std::string> records = {Request(tag)};
    const std::string all = ReadOptions(tag) + " " + options;
    std::future<TlsRun> run =
        std::async(std::launch::async, [=] { return TlsMaster(port, cert, records, all); });
    if (Bridge()) {
      const std::string got = ch_->line().ReadUntil(Request(tag), kDeadline);
      if (Contains(got, Request(tag))) ch_->line().Write(BridgeAnswer(tag));
    }
    return run;
  }

  ::testing::AssertionResult Served(const TlsRun& run, int tag) const {
    const std::string answer = run.Answers();
    bool ok = false;
    if (Bridge()) {
      std::string text;
      for (char c : answer) {
        if (c != '\0') text += c;
      }
      ok = Contains(text, BridgeAnswer(tag));
    } else if (Gateway()) {
      ok = answer == Mbap(tag, 1, B("03 02 11 00"));
    } else {
      ok = answer.size() > 8 && answer.compare(0, 4, W(tag) + W(0)) == 0 && answer[7] == 3;
    }
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "exchange " << tag << " gave: " << run.out;
  }

  // A client the handshake refuses: the master sees it refused; nothing of it
  // reaches the line.
  TlsRun Refused(const CertPair* cert, int tag, const std::string& options = "") {
    return TlsMaster(ch_->port(), cert, {Request(tag)}, ReadOptions(tag) + " " + options);
  }

  std::unique_ptr<AccessChannel> ch_;
};

TEST_P(ChannelTlsTest, RefusedHandshakesAreLoggedAndTheNextClientIsServedAtOnce) {
  Start();
  const struct {
    const char* what;
    const CertPair* cert;
    const char* options;
    const char* why;
  } cases[] = {
      {"no certificate", nullptr, "", "no client certificate"},
      {"expired", &Certs().expired, "", "certificate expired"},
      {"another authority", &Certs().otherAuthority, "", "certificate of an unknown authority"},
      {"plain TCP", nullptr, "--plain", "not TLS"},
  };
  int tag = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One refusal line a second, the rest summed up: each case in a second of its own.
    if (tag > 100) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const TlsRun bad = Refused(c.cert, ++tag, c.options);
    EXPECT_TRUE(bad.Refused()) << bad.out;
    EXPECT_TRUE(ch_->daemon().WaitForLog(HandshakeFailed(c.why), kDeadline)) << ch_->daemon().Log();
    // The failed handshake is over: the next client does not wait for its limit.
    const Clock::time_point from = Clock::now();
    const TlsRun good = Begin(&Certs().operatorRole, ++tag).get();
    EXPECT_TRUE(Served(good, tag));
    EXPECT_LT(Clock::now() - from, std::chrono::seconds(4)) << "the handshake's 5 s limit held the next client";
  }
  EXPECT_TRUE(ch_->daemon().WaitForLog("TLS client 127.0.0.1: CN=master-1,O=Plant role Operator", kDeadline))
      << ch_->daemon().Log();
  const std::vector<std::string> lines = Snapshot(ch_->daemon(), 1);
  ASSERT_EQ(1u, lines.size());
  EXPECT_TRUE(Contains(lines[0], " tls_done=4 tls_refused=4")) << lines[0];
}

TEST_P(ChannelTlsTest, StatusLineTellsEachClientsRoleAndASessionIsResumed) {
  Start();
  std::future<TlsRun> held = Begin(&Certs().viewerRole, 1, "--hold 3");
  ASSERT_TRUE(ch_->daemon().WaitForLog("CN=panel-1,O=Plant role Viewer", kDeadline)) << ch_->daemon().Log();
  const std::vector<std::string> lines = Snapshot(ch_->daemon(), 1);
  ASSERT_EQ(1u, lines.size());
  const std::string line = WithoutTimes(lines[0]);
  EXPECT_TRUE(Contains(line, ServesSeveral(GetParam()) ? "[127.0.0.1 role Viewer]" : "client=127.0.0.1 role Viewer"))
      << line;
  EXPECT_TRUE(Contains(line, " refused=0 tls_done=1 tls_refused=0")) << line;
  EXPECT_TRUE(Served(held.get(), 1));

  // A master that reconnects with its session pays the full handshake once.
  std::future<TlsRun> again = Begin(&Certs().noRole, 2, "--again");
  if (Bridge()) {  // the second connection's exchange, answered on the line as well
    ch_->line().ReadUntil(Request(2), kDeadline);
    ch_->line().Write(BridgeAnswer(2));
  }
  const TlsRun run = again.get();
  EXPECT_TRUE(Contains(run.out, "resumed True")) << run.out;
  EXPECT_TRUE(ch_->daemon().WaitForLog("CN=laptop-1,O=Plant no role (resumed)", kDeadline)) << ch_->daemon().Log();
}

TEST_P(ChannelTlsTest, AllowRefusesBeforeTheHandshakeAndIdleLetsASilentClientGo) {
  Start("allow=10.0.0.1\n");
  const TlsRun bad = Refused(&Certs().operatorRole, 1);
  EXPECT_TRUE(bad.Refused()) << bad.out;
  EXPECT_TRUE(ch_->daemon().WaitForLog(RefusedLine("127.0.0.1", ch_->port()), kDeadline)) << ch_->daemon().Log();
  EXPECT_EQ(0, ch_->daemon().CountInLog("TLS handshake with")) << "the handshake ran for a host not allowed";
  EXPECT_EQ(0, ch_->daemon().CountInLog("TLS client"));

  Start("idle=1\n");
  const TlsRun run = Begin(&Certs().operatorRole, 2, "--wait-close 8").get();
  EXPECT_TRUE(Served(run, 2));
  EXPECT_TRUE(Contains(run.out, "closed after")) << run.out;
  EXPECT_TRUE(ch_->daemon().WaitForLog(LetGoLine("127.0.0.1", 1), kDeadline)) << ch_->daemon().Log();
}

// A client that says nothing in its handshake holds a one-client channel for the
// handshake's limit; with several at once the others are served meanwhile.
class ChannelTlsLongTest : public ChannelTlsTest {};

TEST_P(ChannelTlsLongTest, SilentHandshakeIsLetGoAtItsLimit) {
  Start();
  TcpClient silent;
  ASSERT_TRUE(silent.Connect(ch_->port()));
  const Clock::time_point from = Clock::now();
  if (ServesSeveral(GetParam())) {
    ASSERT_TRUE(ch_->daemon().WaitForLog(AcceptedLine("127.0.0.1"), kDeadline));
    EXPECT_TRUE(Served(Begin(&Certs().operatorRole, 1).get(), 1));
    EXPECT_LT(Clock::now() - from, std::chrono::seconds(4)) << "the silent handshake held the other client";
  }
  EXPECT_TRUE(ch_->daemon().WaitForLog(HandshakeFailed("no handshake within 5 s"), kDeadline)) << ch_->daemon().Log();
  EXPECT_GE(Clock::now() - from, std::chrono::milliseconds(4900));
  EXPECT_TRUE(PeerClosed(silent.fd(), kDeadline)) << "the silent client was not let go";
  EXPECT_TRUE(Served(Begin(&Certs().operatorRole, 2).get(), 2));
}

const auto kKinds = ::testing::Values(ChannelKind::kBridge, ChannelKind::kGateway, ChannelKind::kGatewayMasters,
                                     ChannelKind::kDataServer, ChannelKind::kDataServerClients);
INSTANTIATE_TEST_SUITE_P(Kinds, ChannelTlsTest, kKinds, KindParamName);
// Seconds each, by the handshake's limit: the host build only.
INSTANTIATE_TEST_SUITE_P(Long, ChannelTlsLongTest, kKinds, KindParamName);

// openssl s_client without a certificate: the handshake fails with the reason the
// log gives, and the channel serves the next client.
class ChannelTlsPeerTest : public PrivateNetworkTest {};

TEST_F(ChannelTlsPeerTest, OpensslClientWithoutACertificateIsRefused) {
  AccessChannel ch(ChannelKind::kGateway, TlsKeys());
  ASSERT_TRUE(ch.started()) << ch.Why();
  int status = -1;
  const std::string out = RunCommand("echo | timeout 10 openssl s_client -connect 127.0.0.1:" +
                                         std::to_string(ch.port()) + " -CAfile '" + Certs().ca + "' -quiet 2>&1",
                                     &status);
  EXPECT_TRUE(ch.daemon().WaitForLog(HandshakeFailed("no client certificate"), kDeadline)) << out << ch.daemon().Log();
  const TlsRun good = TlsMaster(ch.port(), &Certs().operatorRole, {Mbap(7, 1, Pdu(3, 0, 1))});
  EXPECT_EQ(Hex(Mbap(7, 1, B("03 02 11 00"))), Hex(good.Answers())) << good.out;
  EXPECT_DAEMON_RUNS(ch.daemon());
}

// A channel whose certificate cannot be read is not made: one line in the log and
// on standard error names the section, the file and the reason; the other
// channel runs.
TEST_F(ChannelTlsPeerTest, ChannelWhoseCertificateIsMissingDoesNotStartTheOtherRuns) {
  TempDir dir;
  Pty line0, line1;
  const int port0 = FreePort(), port1 = FreePort();
  WriteFile(dir / "Telvor.ini", "[App]\ncount=2\n[T0]\ntype=SeriaNet\nip=127.0.0.1\nport=" + std::to_string(port0) +
                                    "\ndevice=" + line0.slavePath() + "\ntls=1\ncert=" + dir.path() +
                                    "/missing.pem\nkey=" + Certs().unit.key + "\nca=" + Certs().ca +
                                    "\n[T1]\ntype=SeriaNet\nip=127.0.0.1\nport=" + std::to_string(port1) +
                                    "\ndevice=" + line1.slavePath() + "\n");
  Daemon d(dir.path());
  ASSERT_TRUE(d.WaitForLog(kStartEnd, kDeadline)) << d.Log() << d.Ending();
  const std::string line = "ERROR CAppDummy::LoadTransItem: [T0] cert " + dir.path() +
                           "/missing.pem cannot be read: No such file or directory: the channel does not start";
  EXPECT_EQ(1, d.CountInLog(line)) << d.Log();
  EXPECT_EQ("telvor: [T0] " + line + "\n", d.Stderr());
  TcpClient none;
  EXPECT_FALSE(none.Connect(port0, Millis(300))) << "the channel without its certificate listens";
  TcpClient plain;
  ASSERT_TRUE(plain.Connect(port1));
  ASSERT_TRUE(plain.Send("ping;"));
  EXPECT_TRUE(Contains(line1.ReadUntil("ping;", kDeadline), "ping;"));
  EXPECT_DAEMON_RUNS(d);
  EXPECT_NO_SANITIZER_REPORT(d);
}

}  // namespace
}  // namespace testsupport
