// The data server's stream cut in two receives at chosen places: the same bytes
// get the same answers as when they come whole, with one client and with key
// "clients" 2 (where another client is served while the first one's frame waits
// for its rest), paced and served as bytes come (key "pace" 0). The stream is a
// read whose length (300) takes in the read behind it, then a third read: the
// first and the third are answered, however it is cut.
//
// Through the real daemon on a fixture unit (scripts/make_unit.py, 13 sensors),
// with raw TCP clients on 127.0.0.1. The rest is sent only once the trace log
// shows the first part received on its own ("recv data size: N").
//
// The program runs in a System V queue namespace of its own, which the daemons it
// starts share.

#include <string>

#include <gtest/gtest.h>

#include "tests/support/ChannelKeys.h"
#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/FixtureUnit.h"
#include "tests/support/Frames.h"
#include "tests/support/TcpClient.h"
#include "tests/support/Text.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

constexpr int kSensors = 13;  // what make_unit.py lists

std::string CountRequest(int tid) { return Req(tid, 3, 0x8000, 1); }
std::string CountAnswer(int tid) { return Answer(tid, 3, W(kSensors)); }

// 318 bytes: a count read of length 300 (306 bytes, the second read inside it),
// then a count read of 12 bytes.
std::string SwallowingStream() {
  return W(0x1111) + W(0) + W(300) + B("01 03 80 00 00 01") + std::string(88, '\0') + W(0x2222) + W(0) + W(6) +
         B("01 03 80 00 00 01") + std::string(194, '\0') + CountRequest(0x3333);
}

class DataServerCutsTest : public FixtureUnitTest {
protected:
  // Sends bytes and waits until the daemon has logged a receive of exactly them.
  static void SendReceived(FixtureUnit& u, TcpClient& c, const std::string& bytes) {
    const std::string line = std::string(kRecvSize) + std::to_string(bytes.size()) + "\n";
    const int before = u.daemon().CountInLog(line);
    ASSERT_TRUE(c.Send(bytes));
    ASSERT_TRUE(WaitUntil([&] { return u.daemon().CountInLog(line) > before; }, kDeadline))
        << "the part was not received on its own";
  }
};

TEST_F(DataServerCutsTest, TheSameBytesGetTheSameAnswersHoweverTheyAreCut) {
  const std::string stream = SwallowingStream();
  const std::string answers = CountAnswer(0x1111) + CountAnswer(0x3333);
  for (const char* keys : {"", "clients=2\n", "pace=0\n", "pace=0\nclients=2\n"}) {
    SCOPED_TRACE(std::string("keys \"") + keys + "\"");
    FixtureUnit& u = UseOwn(NewUnit("", "0"), [&](FixtureUnit& x) { AddChannelKeys(x, keys); });
    const bool two = std::string(keys).find("clients=2") != std::string::npos;
    TcpClient c, other;
    ASSERT_TRUE(c.Connect(u.port(), kDeadline));
    if (two) {
      ASSERT_TRUE(other.Connect(u.port(), kDeadline));
    }
    int otherTid = 0x500;
    // 0: whole; 7: the MBAP header; 50 and 100: inside the long read, before and
    // at the read inside it; 306: at the third read; 317: its last byte apart.
    for (size_t cut : {0, 7, 50, 100, 306, 317}) {
      SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
      ASSERT_NO_FATAL_FAILURE(SendReceived(u, c, stream.substr(0, cut == 0 ? stream.size() : cut)));
      if (cut > 0 && two) {
        ++otherTid;  // served while the first client's frame waits for its rest
        ASSERT_TRUE(other.Send(CountRequest(otherTid)));
        EXPECT_EQ(Hex(CountAnswer(otherTid)), Hex(ReadFrame(other)));
      }
      if (cut > 0) {
        ASSERT_TRUE(c.Send(stream.substr(cut)));
      }
      EXPECT_EQ(Hex(answers), Hex(c.Read(answers.size(), kDeadline)));
      EXPECT_EQ("", Hex(c.Read(1, 200ms))) << "bytes beyond the answers";
    }
    EXPECT_EQ(0, u.daemon().CountInLog("cut short"));
  }
}

}  // namespace
}  // namespace testsupport
