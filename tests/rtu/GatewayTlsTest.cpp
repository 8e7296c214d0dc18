// The Modbus gateway over TLS (keys tls, cert, key, ca, roles), through the real
// daemon between a third-party master (Python's ssl module, tests/support/
// mbap_tls.py) and an RTU device on a pseudo-terminal, with the fixed pauses, in
// waiting mode with one master and with three at once: a certificate with a
// writing role writes to the device; one with another role, or none, gets the
// reading functions' answers and exception 0x01 for every other function, none of
// which reaches the line (in waiting mode they come at once, ahead of the reads
// that wait for the line, as its other exceptions do); requests cut across TLS records and pipelined are
// answered as over TCP, three masters at once each their own.

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/GatewayFixture.h"
#include "tests/support/TestCerts.h"
#include "tests/support/Text.h"
#include "tests/support/TlsMaster.h"
#include "tests/support/WaitChannelFixture.h"

namespace testsupport {
namespace {

const TestCerts& Certs() { return test_certs(); }

struct Mode {
  const char* name;
  const char* keys;
};
const Mode kModes[] = {{"FixedPauses", ""}, {"Waiting", "timeout=500\n"}, {"ThreeMasters", "timeout=500\nclients=3\n"}};

// The frames of a stream, framed by their MBAP length, in hex, sorted: the waiting
// mode answers an exception at once, while the reads before it wait for the line.
std::vector<std::string> SortedFrames(const std::string& bytes) {
  std::vector<std::string> frames;
  size_t at = 0;
  while (at + 6 <= bytes.size()) {
    const size_t size = 6 + (static_cast<unsigned char>(bytes[at + 4]) << 8) + static_cast<unsigned char>(bytes[at + 5]);
    frames.push_back(Hex(bytes.substr(at, size)));
    at += size;
  }
  std::sort(frames.begin(), frames.end());
  return frames;
}

class GatewayTlsTest : public WaitChannelFixture, public ::testing::WithParamInterface<Mode> {
protected:
  void SetUp() override {
    Start(std::string(GetParam().keys) + "tls=1\ncert=" + Certs().unit.cert + "\nkey=" + Certs().unit.key +
          "\nca=" + Certs().ca + "\nroles=Operator\n");
  }
};

// Holding register i of the device is 0x1100 + i, input register i 0x2200 + i.
TEST_P(GatewayTlsTest, OnlyAWritingRoleGetsPastTheReadingFunctions) {
  const TlsRun op = TlsMaster(port_, &Certs().operatorRole, {Mbap(1, 1, Pdu(6, 3, 0x0777))});
  EXPECT_EQ(Hex(Mbap(1, 1, Pdu(6, 3, 0x0777))), Hex(op.Answers())) << op.out;
  EXPECT_EQ(0x0777, device_.Register(3));
  ASSERT_EQ(1u, device_.RequestCount());

  const std::string reads = Mbap(2, 1, Pdu(3, 0, 2)) + Mbap(3, 1, Pdu(4, 1, 1)) + Mbap(4, 1, Pdu(1, 0, 8));
  const std::string readAnswers =
      Mbap(2, 1, B("03 04 11 00 11 01")) + Mbap(3, 1, B("04 02 22 01")) + Mbap(4, 1, B("01 01 00"));
  const struct {
    const char* what;
    std::string pdu;
  } others[] = {
      {"write single", Pdu(6, 3, 1)},
      {"write multiple", B("10 00 03 00 01 02 00 01")},
      {"write single coil", Pdu(5, 0, 0xFF00)},
      {"read/write", B("17 00 00 00 01 00 03 00 01 02 00 01")},
      {"diagnostics", B("08 00 00 12 34")},
      {"a user code", B("41 00 01")},
  };
  std::string refusedBlock, refusedAnswers;
  int tid = 10;
  for (const auto& o : others) {
    ++tid;
    refusedBlock += Mbap(tid, 1, o.pdu);
    refusedAnswers += Mbap(tid, 1, std::string(1, static_cast<char>(o.pdu[0] | 0x80)) + B("01"));
  }
  for (const CertPair* reader : {&Certs().viewerRole, &Certs().noRole}) {
    SCOPED_TRACE(reader->cert);
    const TlsRun run = TlsMaster(port_, reader, {reads + refusedBlock});
    EXPECT_EQ(SortedFrames(readAnswers + refusedAnswers), SortedFrames(run.Answers())) << run.out;
  }
  EXPECT_EQ(7u, device_.RequestCount()) << "only the reads reach the line";
  EXPECT_EQ(0x0777, device_.Register(3));
  EXPECT_TRUE(daemon_->WaitForLog("TLS client 127.0.0.1 (CN=panel-1,O=Plant, role Viewer) may only read: "
                                  "function 6 refused\n"))
      << daemon_->Log();
}

// Each master's requests, cut across records and pipelined, answered in order.
TEST_P(GatewayTlsTest, RequestsCutAcrossRecordsAndPipelinedAreAnsweredAsOverTcp) {
  const std::string block = Mbap(1, 1, Pdu(3, 4, 1)) + Mbap(2, 1, Pdu(3, 5, 2)) + Mbap(3, 1, Pdu(4, 0, 1));
  const std::string answers =
      Mbap(1, 1, B("03 02 11 04")) + Mbap(2, 1, B("03 04 11 05 11 06")) + Mbap(3, 1, B("04 02 22 00"));
  const std::vector<std::vector<std::string>> cuts = {
      {block}, {block.substr(0, 3), block.substr(3)}, {block.substr(0, 7), block.substr(7, 9), block.substr(16)}};
  const int masters = GetParam().keys[0] != '\0' && std::string(GetParam().keys).find("clients=3") != std::string::npos
                          ? 3
                          : 1;
  for (const std::vector<std::string>& records : cuts) {
    SCOPED_TRACE(records.size());
    std::vector<std::future<TlsRun>> runs;
    for (int m = 0; m < masters; ++m) {
      runs.push_back(std::async(std::launch::async, [&] { return TlsMaster(port_, &Certs().viewerRole, records); }));
    }
    for (std::future<TlsRun>& r : runs) {
      const TlsRun run = r.get();
      EXPECT_EQ(Hex(answers), Hex(run.Answers())) << run.out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, GatewayTlsTest, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace testsupport
