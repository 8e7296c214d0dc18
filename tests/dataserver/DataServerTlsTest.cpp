// The data server over TLS (keys tls, cert, key, ca, roles), through the real
// daemon on a fixture unit (scripts/make_unit.py), with a third-party master
// (Python's ssl module, tests/support/mbap_tls.py), paced with one client, with
// three at once and unpaced: a client whose certificate carries a writing role
// (roles=Operator) reads and writes; one with another role, or none, gets its
// reads and the error answer of writes=0 for every write, the clock's included,
// and nothing reaches the main service's queue or the clock; and the same
// pipelined blocks, cut anywhere across TLS records, are answered byte for byte as
// the same channel's plain twin answers them over TCP.
//
// The program runs in a System V queue namespace of its own (the test plays the
// main service); `date` and `hwclock` are stubs first in the daemon's PATH.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/RegisterMap.h"
#include "tests/support/ChannelKeys.h"
#include "tests/support/Constants.h"
#include "tests/support/Files.h"
#include "tests/support/FixtureUnit.h"
#include "tests/support/Frames.h"
#include "tests/support/MainService.h"
#include "tests/support/Ports.h"
#include "tests/support/PrivateQueues.h"
#include "tests/support/TestCerts.h"
#include "tests/support/Text.h"
#include "tests/support/TlsMaster.h"
#include "tests/support/UnitValues.h"

namespace testsupport {
namespace {

const TestCerts& Certs() { return test_certs(); }

std::string TlsKeys() {
  return "tls=1\ncert=" + Certs().unit.cert + "\nkey=" + Certs().unit.key + "\nca=" + Certs().ca +
         "\nroles=Engineer, Operator\n";
}

struct Mode {
  const char* name;
  const char* keys;
};
const Mode kModes[] = {{"Paced", ""}, {"ThreeClients", "clients=3\n"}, {"Unpaced", "pace=0\n"}};

class DataServerTlsTest : public FixtureUnitTest, public ::testing::WithParamInterface<Mode> {
protected:
  // A unit of this case whose data server serves TLS in the case's mode; with
  // `twin`, a second data server [T1] on twinPort_ serves the same plainly.
  FixtureUnit& Unit(bool twin = false) {
    return UseOwn(NewUnit("", "0"), [&](FixtureUnit& x) {
      AddChannelKeys(x, GetParam().keys);
      if (twin) AddTwin(x);
      AddChannelKeys(x, TlsKeys());
      x.ClearClockCalls();
    });
  }

  // [T0] copied as [T1] on a port of its own, before T0 gets its TLS keys.
  void AddTwin(FixtureUnit& x) {
    twinPort_ = FreePort();
    std::string ini = ReadFile(x.path("Telvor.ini"));
    const size_t at = ini.find("[T0]\n");
    const size_t end = ini.find("\n\n", at);
    std::string twin = ini.substr(at, end + 2 - at);
    twin.replace(0, 4, "[T1]");
    const std::string port = "port=" + std::to_string(x.port()) + "\n";
    twin.replace(twin.find(port), port.size(), "port=" + std::to_string(twinPort_) + "\n");
    ini.insert(end + 2, twin);
    ini.replace(ini.find("count=1\n"), 8, "count=2\n");
    WriteFile(x.path("Telvor.ini"), ini);
  }

  int twinPort_ = 0;
};

// One connection's block: reads, every kind of write, a function the register map
// does not know; and the answers a writing role and a reading one get.
TEST_P(DataServerTlsTest, OnlyAWritingRoleWritesTheOthersRead) {
  FixtureUnit& u = Unit();
  const std::string reads = Req(1, 3, 0x8000, 1) + Req(2, 4, 1 << 8, 6);
  const std::string readAnswers =
      Answer(1, 3, W(13)) + Answer(2, 4, RtHeader(1, 1) + RtValues(1, 0, 6) + DetailSid1());
  const std::string unknown = Req(6, 0x11, 0, 1);
  const std::string unknownAnswer = Answer(6, 0x11, W(regmap::kUnknownFunctionCode));

  const TlsRun op = TlsMaster(u.port(), &Certs().operatorRole, {reads + Req(3, 6, 0x8004, 0x1234) + unknown});
  EXPECT_EQ(Hex(readAnswers + Frame(3, 6, "", W(0x8004) + W(0x1234)) + unknownAnswer), Hex(op.Answers())) << op.out;
  EXPECT_EQ(0x800B, NextMessage().mtype) << "the operator's write did not reach the main service";

  const std::string writes = Req(3, 6, 0x8004, 0x1234) + Req(4, 16, 0x8003, 3, Bytes({6, 1, 2, 3, 4, 5, 6})) +
                             Req(5, 16, 0x8002, 2, Bytes({4}) + L(Local(2024, 6, 10, 12, 34, 56)));
  const std::string refused =
      Answer(3, 0x86, W(0xFFFF)) + Answer(4, 0x90, W(0xFFFF)) + Answer(5, 0x90, W(0xFFFF));
  for (const CertPair* reader : {&Certs().viewerRole, &Certs().noRole}) {
    SCOPED_TRACE(reader->cert);
    const TlsRun run = TlsMaster(u.port(), reader, {reads + writes + unknown});
    EXPECT_EQ(Hex(readAnswers + refused + unknownAnswer), Hex(run.Answers())) << run.out;
  }
  EXPECT_TRUE(QueueEmpty()) << Show(TakeMessages());
  EXPECT_EQ("", u.ClockCalls());
  // One line, the rest of the second summed up.
  EXPECT_TRUE(u.daemon().WaitForLog("TLS client 127.0.0.1 (CN=panel-1,O=Plant, role Viewer) may only read: "
                                    "function 6 refused\n",
                                    kDeadline))
      << u.daemon().Log();
  EXPECT_TRUE(u.daemon().WaitForLog("requests without a writing role in the last second, the last from 127.0.0.1",
                                    kDeadline))
      << u.daemon().Log();
  EXPECT_DAEMON_RUNS(u.daemon());
}

// The same bytes give the same answers over TLS as over TCP, however the records
// cut them: whole, cut in two at every field's edge, a byte a record.
TEST_P(DataServerTlsTest, BlocksCutAcrossRecordsAreAnsweredAsOverPlainTcp) {
  FixtureUnit& u = Unit(true);
  const std::string block = Req(1, 3, 0x8000, 1) + Req(2, 3, 0x0000, 5) + Req(3, 4, (11 << 8), 32) +
                            Req(4, 0x41, 1 << 8, 6, Window(At(3), At(5))) + Req(5, 0x11, 0, 1);
  const std::string answers = "--answers 5";
  const TlsRun whole = TlsMaster(twinPort_, nullptr, {block}, "--plain " + answers);
  ASSERT_FALSE(whole.Answers().empty()) << whole.out;
  std::vector<std::vector<std::string>> cuts = {{block}};
  for (size_t at : {1, 5, 6, 7, 8, 11, 12, 13, 17, 24, 30, 47}) cuts.push_back({block.substr(0, at), block.substr(at)});
  std::vector<std::string> bytes;
  for (size_t i = 0; i < 20; ++i) bytes.push_back(block.substr(i, 1));
  bytes.push_back(block.substr(20));
  cuts.push_back(bytes);
  for (const std::vector<std::string>& records : cuts) {
    SCOPED_TRACE(std::to_string(records.size()) + " records, the first " + std::to_string(records[0].size()));
    const TlsRun tls = TlsMaster(u.port(), &Certs().viewerRole, records, answers);
    EXPECT_EQ(Hex(whole.Answers()), Hex(tls.Answers())) << tls.out;
  }
  EXPECT_DAEMON_RUNS(u.daemon());
}

INSTANTIATE_TEST_SUITE_P(Modes, DataServerTlsTest, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace testsupport
