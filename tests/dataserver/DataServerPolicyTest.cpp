// The data server's key "writes" and its reused buffers, through the real daemon
// on a fixture unit (scripts/make_unit.py): with writes=0 every write of the
// register map gets the error answer, no message reaches the main service's queue
// and no clock command runs, while reads answer as before; and answers and
// receives that follow longer ones come out byte for byte right, although each
// request clears only what the one before wrote; and, with the channel in-process,
// every read begins on answer data that is all zero.
//
// The program runs in a System V queue namespace of its own (the test plays the
// main service); `date` and `hwclock` are stubs first in the daemon's PATH (and in
// the in-process case's own).

#include <stdlib.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/dataserver/ModbusDat0.h"

#include "tests/support/ChannelKeys.h"
#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/FixtureUnit.h"
#include "tests/support/Frames.h"
#include "tests/support/MainService.h"
#include "tests/support/PrivateQueues.h"
#include "tests/support/TcpClient.h"
#include "tests/support/Text.h"
#include "tests/support/UnitValues.h"
#include "tests/support/WaitUntil.h"
#include "zqPub/zqLog.h"

namespace testsupport {
namespace {

const char kRefused[] = "refused: writes are off on this channel";

// The channel in-process, its reads looking, as each begins, at the whole answer
// data: what an earlier request wrote there must have been cleared.
class ZeroCheckChannel : public CModbusDat0 {
public:
  ~ZeroCheckChannel() override { Close(); }
  int GetDataWithSID(_sft& sft, uint16_t sid, uint16_t start, uint16_t quantity, uint8_t* out) override {
    Check(out);
    return CModbusDat0::GetDataWithSID(sft, sid, start, quantity, out);
  }
  int GetHistDataWithSID(_sft& sft, const uint8_t* req, uint16_t sid, uint16_t start, uint16_t quantity,
                         uint8_t* out) override {
    Check(out);
    return CModbusDat0::GetHistDataWithSID(sft, req, sid, start, quantity, out);
  }
  int GetSensorIDList(_sft& sft, uint16_t start, uint16_t quantity, uint8_t* out) override {
    Check(out);
    return CModbusDat0::GetSensorIDList(sft, start, quantity, out);
  }
  std::atomic<int> reads{0};
  std::atomic<int> dirty{0};  // reads that found a byte left over

private:
  void Check(const uint8_t* out) {
    ++reads;
    for (int k = 0; k < kModbusFrameMax; ++k) {
      if (out[k] != 0) {
        ++dirty;
        return;
      }
    }
  }
};

// History records hi .. lo of SID 1, fields first .. last - 1, newest first.
std::string Records(int hi, int lo, int first, int last) {
  std::string s;
  for (int r = hi; r >= lo; --r) s += HistRecord(1, r, first, last);
  return s;
}

class DataServerPolicyTest : public FixtureUnitTest {
protected:
  // A unit of this case whose data server has `keys`, connected.
  FixtureUnit& Unit(const std::string& keys) {
    FixtureUnit& u = UseOwn(NewUnit("", "0"), [&](FixtureUnit& x) { AddChannelKeys(x, keys); });
    Connect(u);
    u.ClearClockCalls();
    return u;
  }

  // Reads of each kind, answered as always.
  void ExpectReads(int tid) {
    EXPECT_EQ(Hex(Answer(tid, 3, W(13))), Ask(Req(tid, 3, 0x8000, 1)));
    EXPECT_EQ(Hex(Answer(tid + 1, 4, RtHeader(1, 1) + RtValues(1, 0, 6) + DetailSid1())),
              Ask(Req(tid + 1, 4, 1 << 8, 6)));
    EXPECT_EQ(Hex(Answer41(tid + 2, W(3) + W(4) + Records(12, 10, 1, 3))),
              Ask(Req(tid + 2, 0x41, (1 << 8) | 1, 2, Window(At(10), At(12)))));
  }
};

TEST_F(DataServerPolicyTest, WritesOffRefusesEveryWriteRowAndReadsStay) {
  FixtureUnit& u = Unit("writes=0\n");
  struct Case {
    const char* what;
    int function, address, quantity;
    std::string extra;
  } cases[] = {
      {"fc6 0x8003", 6, 0x8003, 0x1234, ""},
      {"fc6 0x8004", 6, 0x8004, 0x1234, ""},
      {"fc6 0x8005", 6, 0x8005, 0xFFFF, ""},
      {"fc6 0x8006", 6, 0x8006, 1, ""},
      {"fc6 any other register", 6, 0x0010, 0x1234, ""},
      {"fc6 the clock register", 6, 0x8002, 0x0102, ""},
      {"fc16 the clock", 16, 0x8002, 2, Bytes({4}) + L(Local(2024, 6, 10, 12, 34, 56))},
      {"fc16 0x8003", 16, 0x8003, 3, Bytes({6, 1, 2, 3, 4, 5, 6})},
      {"fc16 0x8004", 16, 0x8004, 3, Bytes({6, 1, 2, 3, 4, 5, 6})},
      {"fc16 0x8005 (refused anyway)", 16, 0x8005, 3, Bytes({6, 1, 2, 3, 4, 5, 6})},
  };
  int tid = 0x100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++tid;
    EXPECT_EQ(Hex(Answer(tid, c.function | 0x80, W(0xFFFF))), Ask(Req(tid, c.function, c.address, c.quantity, c.extra)));
  }
  // The answers came after the refusals: anything sent would be in the queue now.
  EXPECT_TRUE(QueueEmpty()) << Show(TakeMessages());
  EXPECT_EQ("", u.ClockCalls());
  EXPECT_EQ(static_cast<int>(sizeof cases / sizeof cases[0]), u.daemon().CountInLog(kRefused));
  EXPECT_EQ(0, u.daemon().CountInLog("sync time: "));
  ExpectReads(0x200);
  EXPECT_DAEMON_RUNS(u.daemon());
}

TEST_F(DataServerPolicyTest, WritesOneTakesWritesAsWithoutTheKey) {
  FixtureUnit& u = Unit("writes=1\n");
  EXPECT_EQ(Hex(Frame(1, 6, "", W(0x8004) + W(0x1234))), Ask(Req(1, 6, 0x8004, 0x1234)));
  QueueMessage m = NextMessage();
  EXPECT_EQ(0x800B, m.mtype);
  EXPECT_EQ(1, m.code);
  EXPECT_EQ(0x1234, m.value);
  EXPECT_EQ(Hex(Answer(2, 16, Bytes({1, 2, 3, 4, 5, 6}))), Ask(Req(2, 16, 0x8003, 3, Bytes({6, 1, 2, 3, 4, 5, 6}))));
  EXPECT_EQ(0x800C, NextMessage().mtype);
  ASSERT_TRUE(m_client.Send(Req(3, 16, 0x8002, 2, Bytes({4}) + L(Local(2024, 6, 10, 12, 34, 56)))));
  EXPECT_EQ(13u, ReadFrame(m_client).size());
  EXPECT_TRUE(Contains(u.ClockCalls(), "hwclock -w"));
  EXPECT_EQ(0, u.daemon().CountInLog(kRefused));
  ExpectReads(0x10);
}

// Each short answer follows a longer one; the bytes behind it must not show.
TEST_F(DataServerPolicyTest, ShortAnswersAfterLongOnesByteForByte) {
  FixtureUnit& u = Unit("");
  const std::vector<int> sids = u.Sids();
  ASSERT_GE(sids.size(), 2u);
  const std::string many = Records(199, 0, 0, 6);  // 200 records of 16 bytes
  ASSERT_EQ(3200u, many.size());
  struct Case {
    const char* what;
    std::string request, answer;
  } cases[] = {
      {"0x41, 200 records", Req(1, 0x41, 1 << 8, 6, Window(At(0), At(199))), Answer41(1, W(200) + W(8) + many)},
      {"fc3, one register", Req(2, 3, 0x8000, 1), Answer(2, 3, W(13))},
      {"0x41, 200 records again", Req(3, 0x41, 1 << 8, 6, Window(At(0), At(199))), Answer41(3, W(200) + W(8) + many)},
      {"0x41 without its window: error 9", Req(4, 0x41, 1 << 8, 6), Answer(4, 0xC1, W(9))},
      {"fc4, 32 fields", Req(5, 4, 11 << 8, 32), Answer(5, 4, RtHeader(11, 2304) + RtValues(11, 0, 32))},
      {"fc4, unknown sensor: error 1", Req(6, 4, 99 << 8, 1), Answer(6, 0x84, W(1))},
      {"fc16 0x8004, 200 bytes echoed", Req(7, 16, 0x8004, 100, Bytes({200}) + std::string(200, '\x5A')),
       Answer(7, 16, std::string(200, '\x5A'))},
      {"fc6 echo", Req(8, 6, 0x8003, 0x0102), Frame(8, 6, "", W(0x8003) + W(0x0102))},
      {"fc3, list of two", Req(9, 3, 0, 2), Answer(9, 3, W(sids[0]) + W(sids[1]))},
      {"fc1: 00 03", Req(10, 1, 0, 1), Answer(10, 1, W(3))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Hex(c.answer), Ask(c.request));
  }
  DrainQueue();
}

// Each short receive follows a longer one; only its own bytes count.
TEST_F(DataServerPolicyTest, ShortReceivesAfterLongOnesReadOnlyTheirBytes) {
  FixtureUnit& u = Unit("");
  // 100 requests in one block, then shorter blocks whose frames reach past their end.
  std::string block, answers;
  for (int k = 0; k < 100; ++k) {
    block += Req(0x1000 + k, 16, 0x8004, 3, Bytes({6, 1, 2, 3, 4, 5, 6}));
    answers += Answer(0x1000 + k, 16, Bytes({1, 2, 3, 4, 5, 6}));
  }
  struct Case {
    const char* what;
    std::string request, answer;  // answer empty: none comes, then a fc3 is answered
    const char* logged;
  } cases[] = {
      {"100 frames", block, answers, nullptr},
      {"fc16 with 3 of its 6 bytes", Req(1, 16, 0x8004, 3, Bytes({6, 1, 2, 3})), Answer(1, 0x90, W(0xFFFF)),
       "fc16. Error! 6 bytes of data needed, 3 received"},
      {"100 frames again", block, answers, nullptr},
      {"0x41 with half its window: error 9", Req(2, 0x41, 1 << 8, 6, L(At(0))), Answer(2, 0xC1, W(9)), nullptr},
      {"100 frames once more", block, answers, nullptr},
      {"6 bytes, length 0: function code 0", W(3) + W(0) + W(0), "", "func code must be greater than 0"},
  };
  int tid = 0x50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = c.logged != nullptr ? u.daemon().CountInLog(c.logged) : 0;
    ASSERT_TRUE(m_client.Send(c.request));
    if (!c.answer.empty()) {
      EXPECT_EQ(Hex(c.answer), Hex(m_client.Read(c.answer.size(), kDeadline)));
    } else {
      // Its receive taken alone (the next request would lend it a function code),
      // the next request's answer comes first: nothing came for this one.
      EXPECT_TRUE(WaitUntil([&] { return u.daemon().CountInLog(c.logged) == before + 1; }, kDeadline));
      ++tid;
      EXPECT_EQ(Hex(Answer(tid, 3, W(13))), Ask(Req(tid, 3, 0x8000, 1)));
    }
    if (c.logged != nullptr) {
      EXPECT_EQ(before + 1, u.daemon().CountInLog(c.logged));
    }
    if (c.request == block) {
      EXPECT_EQ(100u, TakeMessages(100).size());  // the queue holds 100 at a time
    }
  }
}

// A history answer cut at the answer's bound leaves the record that did not fit
// partly written behind it; a failed read leaves what it wrote; the clock command's
// text goes through the answer data. Every read after them begins on zeros.
class DataServerBuffersTest : public PrivateQueueTest {};

TEST_F(DataServerBuffersTest, ReadsBeginOnClearedAnswerDataAfterEveryKindOfAnswer) {
  FixtureUnit u("--history-rows 1500");
  ASSERT_TRUE(u.built()) << u.summary();
  static std::string logPath;
  logPath = u.path("trace.log");
  const char* parked = filename;
  filename = logPath.c_str();  // no worker runs now
  setenv("TELVOR_FLASH_ROOT", u.path("flash").c_str(), 1);
  // The clock commands: the unit's stubs first in this process's PATH.
  const char* path = getenv("PATH");
  const std::string savedPath = path != nullptr ? path : "/usr/bin:/bin";
  ASSERT_TRUE(FileExists(u.path("stubs/date")) && FileExists(u.path("stubs/hwclock")));
  setenv("PATH", (u.path("stubs") + ":" + savedPath).c_str(), 1);
  TelvorIni ini(false, false, false);
  ASSERT_GE(ini.LoadFile(u.path("Telvor.ini").c_str()), 0);
  std::unique_ptr<ZeroCheckChannel> ch(new ZeroCheckChannel());
  ch->setIniFileHandle(&ini);
  ch->setHistDataPath(u.HistoryDb());
  ch->SetTcp("127.0.0.1", u.port());
  ASSERT_EQ(0, ch->start());
  TcpClient c;
  ASSERT_TRUE(c.Connect(u.port(), kDeadline));
  const std::vector<int> sids = u.Sids();
  const int fit = (20478 - 4) / 16;  // whole records of 16 bytes behind the two count words
  struct Case {
    const char* what;
    std::string request, answer;
  } cases[] = {
      {"0x41 cut at the bound", Req(1, 0x41, 1 << 8, 6, Window(At(0), At(1499))),
       Answer41(1, W(fit) + W(8) + Records(1499, 1500 - fit, 0, 6))},
      {"fc3 list", Req(2, 3, 0, 1), Answer(2, 3, W(sids[0]))},
      {"0x41 cut again", Req(3, 0x41, 1 << 8, 6, Window(At(0), At(1499))),
       Answer41(3, W(fit) + W(8) + Records(1499, 1500 - fit, 0, 6))},
      {"fc4 after it", Req(4, 4, 1 << 8, 6), Answer(4, 4, RtHeader(1, 1) + RtValues(1, 0, 6) + DetailSid1())},
      {"fc16 clock", Req(5, 16, 0x8002, 2, Bytes({4}) + L(Local(2024, 6, 10, 12, 0, 0))), ""},
      {"fc3 list after the clock", Req(6, 3, 1, 2), Answer(6, 3, W(sids[1]) + W(sids[2]))},
      {"fc16 echo of 200 bytes", Req(7, 16, 0x8004, 100, Bytes({200}) + std::string(200, '\x33')),
       Answer(7, 16, std::string(200, '\x33'))},
      {"0x41 of few records after it", Req(8, 0x41, (1 << 8) | 1, 2, Window(At(10), At(12))),
       Answer41(8, W(3) + W(4) + Records(12, 10, 1, 3))},
      {"fc4 of a sensor without a row: error 7", Req(9, 4, 9 << 8, 1), Answer(9, 0x84, W(7))},
      {"fc3 list after the error", Req(10, 3, 0, 1), Answer(10, 3, W(sids[0]))},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(c.Send(k.request));
    const std::string got = ReadFrame(c);
    if (!k.answer.empty()) {
      EXPECT_EQ(Hex(k.answer), Hex(got));
    }
  }
  EXPECT_TRUE(Contains(u.ClockCalls(), "hwclock -w")) << "the stubs ran";
  EXPECT_EQ(8, ch->reads.load());
  EXPECT_EQ(0, ch->dirty.load()) << "reads that began on bytes an earlier request left";
  ch.reset();
  DrainQueue();
  filename = parked;
  unsetenv("TELVOR_FLASH_ROOT");
  setenv("PATH", savedPath.c_str(), 1);
}

}  // namespace
}  // namespace testsupport
