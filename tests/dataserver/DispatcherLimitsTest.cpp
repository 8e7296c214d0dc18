// The data server's dispatcher on units built for one case: an empty catalogue and
// one of 10300 sensors, detail rows and history records past what one answer holds
// (the caps of 1500 records and 20478 bytes), table names too long for the query,
// and the main service's queue removed or never there. End to end through the real
// daemon on 127.0.0.1, on units built by scripts/make_unit.py and changed before
// their daemon starts; expected bytes are computed from the values that script
// writes.
//
// The program runs in a System V queue namespace of its own, shared with every
// daemon it starts; each case is a process of its own. The clock commands are stubs
// first in the daemon's PATH.

#include <fcntl.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/ByteOrder.h"
#include "tests/support/ChildSetup.h"
#include "tests/support/Files.h"
#include "tests/support/FixtureUnit.h"
#include "tests/support/Frames.h"
#include "tests/support/MainService.h"
#include "tests/support/Sqlite.h"
#include "tests/support/Text.h"
#include "tests/support/UnitValues.h"

namespace testsupport {
namespace {

class DispatcherTest : public FixtureUnitTest {
protected:
  // A unit of its own for this case (no pause between tries): `prepare` changes it
  // before its daemon starts (`inChild` as for FixtureUnit::Start); with a fresh
  // client connection.
  FixtureUnit& Own(const std::string& options = "", const std::function<void(FixtureUnit&)>& prepare = nullptr,
                   const std::function<void()>& inChild = nullptr) {
    FixtureUnit& u = UseOwn(NewUnit(options, "0"), prepare, inChild);
    Connect(u);
    DrainQueue();
    return u;
  }
};

TEST_F(DispatcherTest, Fc3EmptyCatalogueCountsZero) {
  Own("", [](FixtureUnit& u) { ASSERT_TRUE(Sql(u.RealtimeDb(), "delete from tbSM")); });
  EXPECT_EQ(Hex(Answer(1, 3, W(0))), Ask(Req(1, 3, 0x8000, 1)));
  EXPECT_EQ(Hex(Answer(2, 0x83, W(0xFFFF))), Ask(Req(2, 3, 0, 5)));
}

TEST_F(DispatcherTest, Fc3HugeListIsCutAtLastWholeSid) {
  FixtureUnit& u = Own("--sensors 10300");
  const std::vector<int> sids = u.Sids();
  ASSERT_EQ(10300u, sids.size());
  ASSERT_TRUE(m_client.Send(Req(7, 3, 0, 0xFFFF)));
  std::string a = ReadFrame(m_client);
  std::string data;
  for (int i = 0; i < 10239; ++i) data += W(sids[i]);
  ASSERT_EQ(9u + 20478u, a.size());
  EXPECT_EQ(Hex(Answer(7, 3, data)), Hex(a));  // count byte 0xFE: the low 8 bits of 20478
  EXPECT_EQ(0xFE, static_cast<uint8_t>(a[8]));
  EXPECT_EQ(1, u.daemon().CountInLog("list cut to 10239 of 10300 sids"));
  // The window of the last SIDs is whole.
  std::string tail;
  for (int i = 10290; i < 10300; ++i) tail += W(sids[i]);
  EXPECT_EQ(Hex(Answer(8, 3, tail)), Ask(Req(8, 3, 10290, 100)));
}

TEST_F(DispatcherTest, Fc4LongBlocksCountByteAndCut) {
  FixtureUnit& u = Own("", [](FixtureUnit& unit) {
    // SID 2: 100 more calibration rows (detail of 101 x 6 bytes); SID 3: 6000 limit
    // rows (4 bytes each), more than an answer holds.
    std::string sql = "begin;";
    for (int i = 0; i < 100; ++i)
      sql += "insert into tbAnalogCal values (" + std::to_string(100 + i) + ", 2, " + std::to_string(i + 1) +
             ", 7, 8, 9);";
    for (int i = 0; i < 6000; ++i)
      sql += "insert into tbAnalogLimit values (" + std::to_string(100 + i) + ", 3, " + std::to_string(i % 1000) +
             ", 5);";
    sql += "commit;";
    ASSERT_TRUE(Sql(unit.RealtimeDb(), sql));
  });
  std::string detail = Words({0, 200, 600});
  for (int i = 0; i < 100; ++i) detail += Words({i + 1, 7, 8});
  std::string data = RtHeader(2, 1) + RtValues(2, 0, 6) + detail;
  ASSERT_EQ(636u, data.size());
  ASSERT_TRUE(m_client.Send(Req(3, 4, 2 << 8, 6)));
  std::string a = ReadFrame(m_client);
  EXPECT_EQ(Hex(Answer(3, 4, data)), Hex(a));
  ASSERT_GE(a.size(), 9u);
  EXPECT_EQ(636 & 0xFF, static_cast<uint8_t>(a[8]));                                       // the count byte
  EXPECT_EQ(3 + 636, byteorder::get16(a, 4));  // MBAP length: all

  // SID 3: header 18, values 12, then as many whole limit rows as fit 20478 bytes.
  std::string big = RtHeader(3, 1) + RtValues(3, 0, 6) + Words({15, 85});
  for (int i = 0; (big.size() + 4) <= 20478u; ++i) big += Words({i % 1000, 5});
  ASSERT_EQ(20478u, big.size());
  EXPECT_EQ(Hex(Answer(4, 4, big)), Ask(Req(4, 4, 3 << 8, 6)));
  EXPECT_TRUE(u.daemon().WaitForLog("detail rows of sid 3 cut at"));
  // The channel goes on answering.
  EXPECT_EQ(Hex(Answer(5, 3, W(13))), Ask(Req(5, 3, 0x8000, 1)));
}

TEST_F(DispatcherTest, Fc41LimitsOf1500RecordsAnd20478Bytes) {
  Own("--history-rows 1600");
  const long h0 = HistoryStart();
  const std::string all = Window(h0, h0 + 60L * 1599);
  // Records of 6 bytes: 1600 match, the newest 1500 are sent.
  std::string small = W(1500) + W(3);
  for (int r = 1599; r >= 100; --r) small += HistRecord(1, r, 0, 1);
  EXPECT_EQ(Hex(Answer41(1, small)), Ask(Req(1, 0x41, 1 << 8, 1, all)));
  // Records of 16 bytes: as many whole records as fit 20478 bytes.
  const int fit = (20478 - 4) / 16;
  ASSERT_EQ(1279, fit);
  std::string big = W(fit) + W(8);
  for (int r = 1599; r > 1599 - fit; --r) big += HistRecord(1, r, 0, 6);
  ASSERT_EQ(4u + 16u * 1279u, big.size());
  EXPECT_EQ(Hex(Answer41(2, big)), Ask(Req(2, 0x41, 1 << 8, 6, all)));
}

// A card log of 45 columns (37 value fields) with 354 records of SID 5, a minute
// apart from the usual history start: value field k of record r is r * 100 + k,
// field 4 the time text of the record's time minus 30 s. Records of fields 0-25
// are 4 + 25 * 2 + 4 = 58 bytes: 353 of them fill 20478 bytes exactly.
constexpr int kWideCardFields = 37;
constexpr int kWideCardRecords = 354;

bool MakeWideCardLog(const std::string& historyDb) {
  std::string columns = "ID, SID, Type, State, Quality, DateUpd, Alarm, Flags";
  std::string values = "n, 5, 3, 0, 192, strftime('%Y-%m-%d %H:%M:%S', '2024-06-10 08:00:00', '+' || n || ' minutes'), 0, 16";
  for (int k = 0; k < kWideCardFields; ++k) {
    columns += ", F" + std::to_string(k);
    values += k == 4 ? ", strftime('%Y-%m-%d %H:%M:%S', '2024-06-10 08:00:00', '+' || n || ' minutes', '-30 seconds')"
                     : ", n * 100 + " + std::to_string(k);
  }
  return Sql(historyDb, "drop table tbCardLog; create table tbCardLog(" + columns +
                                         "); with recursive r(n) as (select 0 union all select n + 1 from r where n < " +
                                         std::to_string(kWideCardRecords - 1) + ") insert into tbCardLog select " +
                                         values + " from r;");
}

std::string WideCardRecord(int r, int first, int last) {
  std::string s = L(At(r));
  for (int k = first; k < last; ++k) s += k == 4 ? L(At(r) - 30) : W(r * 100 + k);
  return s;
}

TEST_F(DispatcherTest, Fc41AnswerOfExactly20478BytesGoesOutWhole) {
  FixtureUnit& u = Own("", [](FixtureUnit& unit) { ASSERT_TRUE(MakeWideCardLog(unit.HistoryDb())); });
  // All 354 records are in the window; the oldest would pass 20478 bytes and stays out.
  const std::string window = Window(At(0), At(kWideCardRecords - 1));
  std::string full = W(kWideCardRecords - 1) + W(26 + 2 + 1);
  for (int r = kWideCardRecords - 1; r >= 1; --r) full += WideCardRecord(r, 0, 26);
  ASSERT_EQ(20478u, full.size());
  const std::string expected = Answer41(1, full);
  ASSERT_EQ(8u + 2u + 20478u, expected.size());
  EXPECT_EQ(Hex(expected), Ask(Req(1, 0x41, 5 << 8, 26, window)));

  // In a pipelined block, the answers behind it keep their places.
  const std::string behind = Answer41(3, W(1) + W(4) + WideCardRecord(7, 0, 2));
  ASSERT_TRUE(m_client.Send(Req(2, 0x41, 5 << 8, 26, window) + Req(3, 0x41, 5 << 8, 2, Window(At(7), At(7))) +
                            Req(4, 3, 0x8000, 1)));
  EXPECT_EQ(Hex(Answer41(2, full)), Hex(ReadFrame(m_client)));
  EXPECT_EQ(Hex(behind), Hex(ReadFrame(m_client)));
  EXPECT_EQ(Hex(Answer(4, 3, W(13))), Hex(ReadFrame(m_client)));
  EXPECT_EQ(0, u.daemon().CountInLog("ERROR modbus_send")) << u.daemon().Log();
}

TEST_F(DispatcherTest, WritesAnsweredWhenQueueIsGone) {
  Own();
  int id = QueueId();
  ASSERT_GE(id, 0);
  ASSERT_EQ(0, msgctl(id, IPC_RMID, nullptr));
  EXPECT_EQ(Hex(Frame(1, 6, "", W(0x8004) + W(5))), Ask(Req(1, 6, 0x8004, 5)));
  EXPECT_EQ(Hex(Answer(2, 16, Bytes({1, 2, 3, 4, 5, 6}))),
            Ask(Req(2, 16, 0x8004, 3, Bytes({6, 1, 2, 3, 4, 5, 6}))));
  EXPECT_EQ(Hex(Answer(3, 3, W(13))), Ask(Req(3, 3, 0x8000, 1)));
}

// With no message queue (the daemon's own queue namespace allows none, so its msgget
// fails), a single-register write gets the error answer and sends nothing; function
// 16 does not look at the queue and answers as usual.
TEST_F(DispatcherTest, Fc6WithoutQueueGetsTheErrorAnswer) {
  FixtureUnit& u = Own("", nullptr, [] {
    if (unshare(CLONE_NEWIPC) != 0) RefusedInChild("queues of its own (unshare CLONE_NEWIPC, needs root)");
    const int f = open("/proc/sys/kernel/msgmni", O_WRONLY);
    if (f < 0) RefusedInChild("to open /proc/sys/kernel/msgmni");
    if (write(f, "0", 1) != 1) RefusedInChild("to allow no queue (write /proc/sys/kernel/msgmni)");
    close(f);
  });
  EXPECT_EQ(Hex(Answer(1, 0x86, W(0xFFFF))), Ask(Req(1, 6, 0x8004, 5)));
  EXPECT_NE(u.daemon().Log().find("fc6. m_msgid:-1 reg:0x8004 nb:0x0005"), std::string::npos) << u.daemon().Log();
  EXPECT_EQ(Hex(Answer(2, 16, Bytes({1, 2, 3, 4, 5, 6}))),
            Ask(Req(2, 16, 0x8004, 3, Bytes({6, 1, 2, 3, 4, 5, 6}))));
  EXPECT_EQ(Hex(Answer(3, 3, W(13))), Ask(Req(3, 3, 0x8000, 1)));
}

// Table names that do not fit the 256-byte query texts are refused with error 5;
// a name that fits the real-time query but names no table fails the read.
TEST_F(DispatcherTest, TableNamesTooLongForTheQuery) {
  const std::string tooLong(240, 'T');
  const std::string fitsRealtime(200, 'R');
  FixtureUnit& u = Own("", [&](FixtureUnit& unit) {
    std::string ini = ReadFile(unit.dir() + "/Telvor.ini");
    for (auto& [line, name] : {std::make_pair(std::string("\n1=tbAnalog\n"), tooLong),
                               std::make_pair(std::string("\n2=tbDigital\n"), fitsRealtime)}) {
      size_t at = ini.find(line);
      ASSERT_NE(std::string::npos, at) << ini;
      ini.replace(at, line.size(), "\n" + line.substr(1, 2) + name + "\n");
    }
    WriteFile(unit.dir() + "/Telvor.ini", ini);
  });
  const long h0 = HistoryStart();
  EXPECT_EQ(Hex(Answer(1, 0x84, W(5))), Ask(Req(1, 4, 1 << 8, 6)));
  EXPECT_TRUE(u.daemon().WaitForLog("[CModbusDat0::GetDataWithSID] Error! table name too long for the query. sid: 1"));
  EXPECT_EQ(Hex(Answer(2, 0xC1, W(5))), Ask(Req(2, 0x41, 1 << 8, 6, Window(h0, h0 + 600))));
  EXPECT_TRUE(u.daemon().WaitForLog("[CModbusDat0::GetHistDataWithSID] Error! table name too long for the query. sid: 1"));
  // SID 4 (type 2): the real-time query runs and finds no such table.
  EXPECT_EQ(Hex(Answer(3, 0x84, W(0xFFFF))), Ask(Req(3, 4, 4 << 8, 4)));
  EXPECT_EQ(Hex(Answer(4, 0xC1, W(5))), Ask(Req(4, 0x41, 4 << 8, 4, Window(h0, h0 + 600))));
  EXPECT_EQ(0, u.daemon().CountInLog("select * from " + tooLong));
}

}  // namespace
}  // namespace testsupport
