// The data server's request dispatcher and register map: sensor count, clock and
// sensor list reads (function 3), real-time blocks (function 4), history records
// (function 0x41), register writes passed to the main service over the System V
// queue (functions 6 and 16), the clock setting, other function codes, and the
// query delay from zqSvr.ini.
//
// End to end through the real daemon on 127.0.0.1, serving one unit built by
// scripts/make_unit.py for all the cases (the program is one CTest test); expected
// bytes are computed from the values that script writes. (Units built for one case:
// DispatcherLimitsTest; TimeStr2UTC: TimeTextTest.) The test plays the main service on the queue. The program runs in a
// System V queue namespace of its own, shared with every daemon it starts, so the
// key 0x8000 never meets the machine's queue. The shell commands `date` and
// `hwclock` are stubs first in the daemon's PATH: the machine's clock is never set.

#include <fcntl.h>
#include <modbus.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/dataserver/ModbusDat0.h"
#include "protocol/ByteOrder.h"
#include "tests/support/Constants.h"
#include "tests/support/Files.h"
#include "tests/support/FixtureUnit.h"
#include "tests/support/Frames.h"
#include "tests/support/MainService.h"
#include "tests/support/PrivateQueues.h"
#include "tests/support/Sqlite.h"
#include "tests/support/Text.h"
#include "tests/support/UnitValues.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------
// The unit and its daemon.

// Moves a file away for a while and back when it goes.
class FileAway {
public:
  explicit FileAway(const std::string& path) : m_path(path) { m_moved = rename(path.c_str(), (path + ".away").c_str()) == 0; }
  ~FileAway() {
    if (m_moved) rename((m_path + ".away").c_str(), m_path.c_str());
  }
  bool moved() const { return m_moved; }

private:
  std::string m_path;
  bool m_moved;
};

class DispatcherTest : public FixtureUnitTest {
protected:
  // The default unit (200 history records of SID 1, no pause between tries),
  // started once for the program, with a fresh client connection and an empty queue.
  FixtureUnit& Use() {
    FixtureUnit& u = UseShared([] { return NewUnit("", "0"); });
    Connect(u);
    DrainQueue();
    return u;
  }
};

// ---------------------------------------------------------------------------------
// Function 3: sensor count, clock, sensor list.

TEST_F(DispatcherTest, Fc3CountClockAndListWindows) {
  FixtureUnit& u = Use();
  const std::vector<int> sids = u.Sids();
  ASSERT_EQ(13u, sids.size()) << u.summary();
  auto list = [&](size_t from, size_t to) {
    std::string s;
    for (size_t i = from; i < to && i < sids.size(); ++i) s += W(sids[i]);
    return s;
  };
  struct Case {
    int address, quantity;
    std::string data;  // empty: the error answer 0x83 FF FF
  } cases[] = {
      {0x8000, 1, W(13)},          {0x8000, 0, W(13)},          {0x8000, 0xFFFF, W(13)},
      {0, 13, list(0, 13)},        {0, 1, list(0, 1)},          {2, 3, list(2, 5)},
      {10, 10, list(10, 13)},      {12, 1, list(12, 13)},       {13, 1, ""},
      {0, 0, ""},                  {0x8002, 1, ""},             {0x8001, 2, ""},
      {0x7FFF, 5, ""},
  };
  int tid = 0x100;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "address 0x" << std::hex << c.address << " quantity 0x" << c.quantity);
    ++tid;
    std::string expected = c.data.empty() ? Answer(tid, 0x83, W(0xFFFF)) : Answer(tid, 3, c.data);
    EXPECT_EQ(Hex(expected), Ask(Req(tid, 3, c.address, c.quantity)));
  }

  // Quantity 2 at 0x8002: the unit's time, 4 bytes.
  ASSERT_TRUE(m_client.Send(Req(0x200, 3, 0x8002, 2)));
  long before = static_cast<long>(time(nullptr));
  std::string a = ReadFrame(m_client);
  long after = static_cast<long>(time(nullptr));
  ASSERT_EQ(13u, a.size()) << Hex(a);
  EXPECT_EQ(Hex(W(0x200) + W(0) + W(7) + Bytes({1, 3, 4})), Hex(a.substr(0, 9)));
  long t = static_cast<long>(byteorder::get32(a, 9));
  EXPECT_GE(t, before - 2);
  EXPECT_LE(t, after + 2);
}

TEST_F(DispatcherTest, Fc3ThroughLibmodbus) {
  FixtureUnit& u = Use();
  m_client.Close();
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", u.port());
  ASSERT_NE(nullptr, ctx);
  modbus_set_slave(ctx, 1);
  modbus_set_response_timeout(ctx, 10, 0);
  ASSERT_EQ(0, modbus_connect(ctx)) << modbus_strerror(errno);
  uint16_t regs[16] = {0};
  EXPECT_EQ(1, modbus_read_registers(ctx, 0x8000, 1, regs));
  EXPECT_EQ(13, regs[0]);
  const std::vector<int> sids = u.Sids();
  ASSERT_EQ(5, modbus_read_registers(ctx, 3, 5, regs));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sids[3 + i], regs[i]) << i;
  // The 8-column table of SID 7: the 9-register header.
  ASSERT_EQ(9, modbus_read_input_registers(ctx, 7 << 8, 9, regs)) << modbus_strerror(errno);
  EXPECT_EQ(1007, regs[0]);
  EXPECT_EQ(7, regs[1]);
  EXPECT_EQ(5, regs[2]);
  EXPECT_EQ(192, regs[4]);
  EXPECT_EQ(static_cast<uint32_t>(Local(2024, 6, 10, 12, 0, 7)), (static_cast<uint32_t>(regs[5]) << 16) | regs[6]);
  EXPECT_EQ(16, regs[8]);
  EXPECT_EQ(1, modbus_write_register(ctx, 0x8004, 0x1234));
  QueueMessage m = NextMessage();
  EXPECT_EQ(0x800B, m.mtype);
  EXPECT_EQ(1, m.code);
  EXPECT_EQ(0x1234, m.value);
  modbus_close(ctx);
  modbus_free(ctx);
}

// ---------------------------------------------------------------------------------
// Function 4: real-time blocks.

TEST_F(DispatcherTest, Fc4BlocksByteForByte) {
  Use();
  struct Case {
    const char* what;
    int sid, start, quantity;
    std::string data;
    int function;
  } cases[] = {
      {"all fields and detail", 1, 0, 6, RtHeader(1, 1) + RtValues(1, 0, 6) + DetailSid1(), 4},
      {"quantity 0: header and detail", 1, 0, 0, RtHeader(1, 1) + DetailSid1(), 4},
      {"window cut at the last field", 1, 2, 100, RtHeader(1, 1) + RtValues(1, 2, 6) + DetailSid1(), 4},
      {"start beyond the fields", 1, 7, 3, RtHeader(1, 1) + DetailSid1(), 4},
      {"one detail row of one sub-table", 2, 1, 1, RtHeader(2, 1) + RtValues(2, 1, 2) + Words({0, 200, 600}), 4},
      {"detail from the second sub-table only", 3, 5, 1, RtHeader(3, 1) + RtValues(3, 5, 6) + Words({15, 85}), 4},
      {"invalid sub-table entry: no detail", 4, 0, 4, RtHeader(4, 2) + RtValues(4, 0, 4), 4},
      {"sub-table start beyond its columns", 6, 0, 4, RtHeader(6, 4) + RtValues(6, 0, 4), 4},
      {"exactly 8 columns", 7, 0, 5, RtHeader(7, 5), 4},
      {"tbCardLog 3..5, field 4 a time", 5, 3, 3, RtHeader(5, 3) + RtValues(5, 3, 6, true), 4},
      {"type above 0xFFF", 13, 1, 2, RtHeader(13, 4097) + RtValues(13, 1, 3), 4},
      {"type 0x900 uses all columns", 11, 0, 32, RtHeader(11, 2304) + RtValues(11, 0, 32), 4},
      {"7 columns: error 4", 8, 0, 1, W(4), 0x84},
      {"type without a table: error 5", 10, 0, 1, W(5), 0x84},
      {"unknown sensor: error 1", 99, 0, 1, W(1), 0x84},
      {"listed sensor without a row: error 7", 9, 0, 1, W(7), 0x84},
  };
  int tid = 0x400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++tid;
    EXPECT_EQ(Hex(Answer(tid, c.function, c.data)), Ask(Req(tid, 4, (c.sid << 8) | c.start, c.quantity)));
  }
  EXPECT_EQ(26u, (RtHeader(5, 3) + RtValues(5, 3, 6, true)).size());
}

TEST_F(DispatcherTest, Fc4MissingDatabaseAndUnknownSid) {
  FixtureUnit& u = Use();
  FileAway away(u.RealtimeDb());
  ASSERT_TRUE(away.moved());
  EXPECT_EQ(Hex(Answer(1, 0x84, W(8))), Ask(Req(1, 4, 1 << 8, 6)));
  EXPECT_TRUE(u.daemon().WaitForLog("[CModbusDat0::GetDataWithSID] Error! database open error. path: "));
  // An unknown SID is refused before any database access: still error 1.
  EXPECT_EQ(Hex(Answer(2, 0x84, W(1))), Ask(Req(2, 4, 99 << 8, 6)));
}

// A writer holding the real-time database: three tries with the delay from
// zqSvr.ini, read afresh for every request, then the error answer 0x84 FF FF.
TEST_F(DispatcherTest, Fc4RetriesWhileLockedAndDelayFollowsSettings) {
  FixtureUnit& u = Use();
  struct Restore {
    FixtureUnit& u;
    ~Restore() { u.SetDelay("0"); }
  } restore{u};
  const int cnt0 = u.daemon().CountInLog("fc4. Try again. Cnt:0");
  const int cnt1 = u.daemon().CountInLog("fc4. Try again. Cnt:1");
  const int cnt2 = u.daemon().CountInLog("fc4. Try again. Cnt:2");
  struct Case {
    const char* delay;
    long minElapsedMs;
  } cases[] = {{"0", 0}, {"-5000", 0}, {"", 900}};
  int tid = 0x500;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("QryDelayMs=") + c.delay);
    u.SetDelay(c.delay);
    DbLock lock(u.RealtimeDb());
    ASSERT_TRUE(lock.locked());
    const int before = u.daemon().CountInLog("fc4. Try again. Cnt:");
    ++tid;
    auto t0 = Clock::now();
    EXPECT_EQ(Hex(Answer(tid, 0x84, W(0xFFFF))), Ask(Req(tid, 4, 7 << 8, 5)));
    auto ms = std::chrono::duration_cast<Millis>(Clock::now() - t0).count();
    EXPECT_GE(ms, c.minElapsedMs);
    EXPECT_EQ(before + 3, u.daemon().CountInLog("fc4. Try again. Cnt:"));
  }
  EXPECT_EQ(cnt0 + 3, u.daemon().CountInLog("fc4. Try again. Cnt:0"));
  EXPECT_EQ(cnt1 + 3, u.daemon().CountInLog("fc4. Try again. Cnt:1"));
  EXPECT_EQ(cnt2 + 3, u.daemon().CountInLog("fc4. Try again. Cnt:2"));

  // A long delay now: the lock goes during the first pause, so the second try reads.
  u.SetDelay("3000");
  DbLock lock(u.RealtimeDb());
  ASSERT_TRUE(lock.locked());
  ASSERT_TRUE(m_client.Send(Req(0x600, 4, 7 << 8, 5)));
  ASSERT_TRUE(WaitUntil([&] { return u.daemon().CountInLog("fc4. Try again. Cnt:0") == cnt0 + 4; }, kDeadline));
  lock.Release();
  EXPECT_EQ(Hex(Answer(0x600, 4, RtHeader(7, 5))), Hex(ReadFrame(m_client)));
  EXPECT_EQ(cnt1 + 3, u.daemon().CountInLog("fc4. Try again. Cnt:1"));
}

// zqSvr.ini rewritten in place with a value of the same size, its modification time
// put back (as a second write within one time stamp leaves it): the very next
// request pauses by the new value.
TEST_F(DispatcherTest, Fc4DelayFollowsARewriteOfTheSameSizeAndTime) {
  FixtureUnit& u = Use();
  struct Restore {
    FixtureUnit& u;
    ~Restore() { u.SetDelay("0"); }
  } restore{u};
  u.SetDelay("0000");
  {
    DbLock lock(u.RealtimeDb());
    ASSERT_TRUE(lock.locked());
    EXPECT_EQ(Hex(Answer(0x610, 0x84, W(0xFFFF))), Ask(Req(0x610, 4, 7 << 8, 5)));
  }
  struct stat before {};
  ASSERT_EQ(0, stat(u.SettingsFile().c_str(), &before));
  u.SetDelay("0400");
  const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
  ASSERT_EQ(0, utimensat(AT_FDCWD, u.SettingsFile().c_str(), times, 0));
  struct stat after {};
  ASSERT_EQ(0, stat(u.SettingsFile().c_str(), &after));
  ASSERT_EQ(before.st_size, after.st_size);
  DbLock lock(u.RealtimeDb());
  ASSERT_TRUE(lock.locked());
  const auto t0 = Clock::now();
  EXPECT_EQ(Hex(Answer(0x611, 0x84, W(0xFFFF))), Ask(Req(0x611, 4, 7 << 8, 5)));
  EXPECT_GE(std::chrono::duration_cast<Millis>(Clock::now() - t0).count(), 3 * 400);
}

// ---------------------------------------------------------------------------------
// Function 0x41: history records.

TEST_F(DispatcherTest, Fc41RecordsByteForByte) {
  FixtureUnit& u = Use();
  const long h0 = HistoryStart();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(u.summary(), m, std::regex("\"table\": \"tbAnalog\", \"sid\": 1, [^}]*\"first_utc\": (\\d+)")));
  ASSERT_EQ(h0, std::stol(m[1].str()));
  auto at = [&](int r) { return h0 + 60L * r; };
  // Records r = hi .. lo, newest first.
  auto records = [](int sid, int hi, int lo, int first, int last, bool cardLog = false) {
    std::string s;
    for (int r = hi; r >= lo; --r) s += HistRecord(sid, r, first, last, cardLog);
    return s;
  };
  struct Case {
    const char* what;
    int sid, start, quantity;
    long from, to;
    std::string data;
    int function;
  } cases[] = {
      {"analog, fields 1-2, three records", 1, 1, 2, at(10), at(12), W(3) + W(4) + records(1, 12, 10, 1, 3), 0x41},
      {"analog, quantity past the fields", 2, 4, 50, at(48), at(60), W(2) + W(4) + records(2, 49, 48, 4, 6), 0x41},
      {"one record, whole window ends inclusive", 1, 0, 6, at(7), at(7), W(1) + W(8) + records(1, 7, 7, 0, 6), 0x41},
      {"tbDio: value fields from column 9", 6, 0, 10, at(5), at(6), W(2) + W(5) + records(6, 6, 5, 0, 3), 0x41},
      {"type 0x900: 21 columns cut", 11, 0, 100, at(0), at(1), W(2) + W(13) + records(11, 1, 0, 0, 11), 0x41},
      {"type 0x9A0: 16 columns cut", 12, 2, 100, at(9), at(9), W(1) + W(6) + records(12, 9, 9, 2, 6), 0x41},
      {"tbCardLog, all fields", 5, 0, 6, at(3), at(4), W(2) + W(9) + records(5, 4, 3, 0, 6, true), 0x41},
      {"tbCardLog, field 4 not sent", 5, 0, 3, at(3), at(3), W(1) + W(5) + records(5, 3, 3, 0, 3, true), 0x41},
      {"tbCardLog, field 4 alone", 5, 4, 1, at(3), at(3), W(1) + W(4) + records(5, 3, 3, 4, 5, true), 0x41},
      {"end before start", 1, 0, 6, at(12), at(10), W(0) + W(0), 0x41},
      {"window without records", 1, 0, 6, at(-100), at(-50), W(0) + W(0), 0x41},
      {"excluded sensor with records: error 1", 20, 0, 1, at(0), at(9), W(1), 0xC1},
      {"unknown sensor: error 1", 99, 0, 1, at(0), at(9), W(1), 0xC1},
      {"type without a table: error 5", 10, 0, 1, at(0), at(9), W(5), 0xC1},
      {"8-column table: error 4", 7, 0, 1, at(0), at(9), W(4), 0xC1},
  };
  int tid = 0x4100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++tid;
    // An error answer carries the function code 0xC1, and with it a 1-byte count.
    std::string expected = c.function == 0x41 ? Answer41(tid, c.data) : Answer(tid, c.function, c.data);
    EXPECT_EQ(Hex(expected),
              Ask(Req(tid, 0x41, (c.sid << 8) | c.start, c.quantity, Window(c.from, c.to))));
  }
  // The 2-byte byte count of a longer answer: 40 records of 16 bytes.
  ASSERT_TRUE(m_client.Send(Req(0x4200, 0x41, 1 << 8, 6, Window(at(100), at(139)))));
  std::string a = ReadFrame(m_client);
  EXPECT_EQ(Hex(Answer41(0x4200, W(40) + W(8) + records(1, 139, 100, 0, 6))), Hex(a));
  EXPECT_EQ("02 84", Hex(a.substr(8, 2)));
}

TEST_F(DispatcherTest, Fc41FrameWithoutWindowIsError9) {
  Use();
  const long h0 = HistoryStart();
  struct Case {
    const char* what;
    std::string extra;
  } cases[] = {{"no window", ""}, {"4 bytes", L(h0)}, {"7 bytes", L(h0) + W(0) + Bytes({0})}};
  int tid = 0x4300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++tid;
    EXPECT_EQ(Hex(Answer(tid, 0xC1, W(9))), Ask(Req(tid, 0x41, 1 << 8, 6, c.extra)));
  }
}

TEST_F(DispatcherTest, Fc41MissingHistoryFileIsError8) {
  FixtureUnit& u = Use();
  FileAway away(u.HistoryDb());
  ASSERT_TRUE(away.moved());
  const long h0 = HistoryStart();
  EXPECT_EQ(Hex(Answer(1, 0xC1, W(8))), Ask(Req(1, 0x41, 1 << 8, 6, Window(h0, h0 + 600))));
  EXPECT_TRUE(u.daemon().WaitForLog("[CModbusDat0::GetHistDataWithSID] Error! database open error. path: "));
  EXPECT_FALSE(FileExists(u.HistoryDb())) << "the read must not create the file";
}

TEST_F(DispatcherTest, Fc41LockedHistoryFailsThreeTimes) {
  FixtureUnit& u = Use();
  DbLock lock(u.HistoryDb());
  ASSERT_TRUE(lock.locked());
  const long h0 = HistoryStart();
  const int tries[3] = {u.daemon().CountInLog("fc65. Try again. Cnt:0"), u.daemon().CountInLog("fc65. Try again. Cnt:1"),
                        u.daemon().CountInLog("fc65. Try again. Cnt:2")};
  // The count of a failed read is one byte: C1 02 FF FF.
  EXPECT_EQ(Hex(W(1) + W(0) + W(5) + Bytes({1, 0xC1, 2, 0xFF, 0xFF})),
            Ask(Req(1, 0x41, 1 << 8, 6, Window(h0, h0 + 600))));
  EXPECT_EQ(tries[0] + 1, u.daemon().CountInLog("fc65. Try again. Cnt:0"));
  EXPECT_EQ(tries[1] + 1, u.daemon().CountInLog("fc65. Try again. Cnt:1"));
  EXPECT_EQ(tries[2] + 1, u.daemon().CountInLog("fc65. Try again. Cnt:2"));
  lock.Release();
  EXPECT_EQ(Hex(Answer41(2, W(1) + W(3) + HistRecord(1, 5, 0, 1))),
            Ask(Req(2, 0x41, 1 << 8, 1, Window(h0 + 300, h0 + 300))));
}

// ---------------------------------------------------------------------------------
// Function 6: messages to the main service.

TEST_F(DispatcherTest, Fc6MessagesAndEcho) {
  Use();
  struct Case {
    int address, value, code, sent;
  } cases[] = {
      {0x8003, 0x1234, 3, 0x1234},    {0x8004, 0x1234, 1, 0x1234},    {0x8005, 0xFFFF, 2, 0xFFFF},
      {0x8006, 0x0001, 4, 1},         {0x0010, 0x1234, 16, 1179700},  {0x8002, 0x0102, 0x8002, 65538},
      {0xFFFF, 0xFF00, 0xFFFF, 0xFF0000}, {0x0000, 0x0000, 0, 0},
  };
  int tid = 0x600;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "address 0x" << std::hex << c.address << " value 0x" << c.value);
    ++tid;
    // The echo of a single-register write: no byte count.
    EXPECT_EQ(Hex(Frame(tid, 6, "", W(c.address) + W(c.value))), Ask(Req(tid, 6, c.address, c.value)));
    QueueMessage m = NextMessage();
    EXPECT_EQ(0x800B, m.mtype);
    EXPECT_EQ(76, m.size);
    EXPECT_EQ(c.code, m.code);
    EXPECT_EQ(c.sent, m.value);
    EXPECT_TRUE(m.fillZero);
    EXPECT_TRUE(QueueEmpty()) << "one message per write";
  }
}

// ---------------------------------------------------------------------------------
// Function 16: block messages and the clock.

TEST_F(DispatcherTest, Fc16MessagesAndAnswers) {
  FixtureUnit& u = Use();
  struct Case {
    const char* what;
    int address, quantity;
    std::string extra;     // byte count and values as sent
    std::string answer;    // data of a good answer; empty: 0x90 FF FF
    long mtype;            // 0: no message
    int code, value;
    bool pastBlock = false;  // refused with "fc16. Error! ... bytes of data needed"
  } cases[] = {
      {"0x8003 count 6", 0x8003, 3, Bytes({6, 1, 2, 3, 4, 5, 6}), Bytes({1, 2, 3, 4, 5, 6}), 0x800C,
       1 * 65536 + 2, 3 * 65536 + 4 * 256 + 5},
      {"0x8003 high bytes", 0x8003, 3, Bytes({6, 0xFF, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA}),
       Bytes({0xFF, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA}), 0x800C, 0xFF * 65536 + 0xFE, 0xFD * 65536 + 0xFC * 256 + 0xFB},
      {"0x8004 count 6", 0x8004, 3, Bytes({6, 1, 2, 3, 4, 5, 6}), Bytes({1, 2, 3, 4, 5, 6}), 0x800B,
       2 * 65536 + 3 * 256 + 4, 1 * 65536 + 5 * 256 + 6},
      {"0x8004 count 8 copied whole", 0x8004, 4, Bytes({8, 9, 8, 7, 6, 5, 4, 3, 2}),
       Bytes({9, 8, 7, 6, 5, 4, 3, 2}), 0x800B, 8 * 65536 + 7 * 256 + 6, 9 * 65536 + 5 * 256 + 4},
      {"0x8003 count 0, bytes present: message, error answer", 0x8003, 0, Bytes({0, 1, 2, 3, 4, 5}), "", 0x800C,
       1 * 65536 + 2, 3 * 65536 + 4 * 256 + 5},
      {"0x8005: no message", 0x8005, 3, Bytes({6, 1, 2, 3, 4, 5, 6}), "", 0, 0, 0},
      {"0x0000: no message", 0x0000, 1, Bytes({2, 1, 2}), "", 0, 0, 0},
      {"0x8003 count 6, 3 bytes in the block", 0x8003, 3, Bytes({6, 1, 2, 3}), "", 0, 0, 0, true},
      {"0x8003 count 4, 4 bytes (5 needed)", 0x8003, 2, Bytes({4, 1, 2, 3, 4}), "", 0, 0, 0, true},
      {"0x8004 count 2, 2 bytes (6 needed)", 0x8004, 1, Bytes({2, 1, 2}), "", 0, 0, 0, true},
      {"0x8004 no byte count at all", 0x8004, 3, "", "", 0, 0, 0, true},
      {"0x8003 count 200, 6 bytes", 0x8003, 100, Bytes({200, 1, 2, 3, 4, 5, 6}), "", 0, 0, 0, true},
      {"0x8002 quantity 1: no clock", 0x8002, 1, Bytes({4, 0x60, 0, 0, 0}), "", 0, 0, 0},
      {"0x8002 count 2: no clock", 0x8002, 2, Bytes({2, 0x60, 0, 0, 0}), "", 0, 0, 0},
      {"0x8002 count 4, 2 bytes: no clock", 0x8002, 2, Bytes({4, 0x60, 0}), "", 0, 0, 0, true},
  };
  u.ClearClockCalls();
  const int pastBefore = u.daemon().CountInLog("fc16. Error! ");
  int tid = 0x1600;
  int past = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++tid;
    std::string expected = c.answer.empty() ? Answer(tid, 0x90, W(0xFFFF)) : Answer(tid, 16, c.answer);
    EXPECT_EQ(Hex(expected), Ask(Req(tid, 16, c.address, c.quantity, c.extra)));
    if (c.mtype != 0) {
      QueueMessage m = NextMessage();
      EXPECT_EQ(c.mtype, m.mtype);
      EXPECT_EQ(76, m.size);
      EXPECT_EQ(c.code, m.code);
      EXPECT_EQ(c.value, m.value);
      EXPECT_TRUE(m.fillZero);
    }
    EXPECT_TRUE(QueueEmpty());
    if (c.pastBlock) ++past;
  }
  EXPECT_EQ(pastBefore + past, u.daemon().CountInLog("fc16. Error! "));
  EXPECT_TRUE(u.daemon().WaitForLog("fc16. Error! 6 bytes of data needed, 3 received"));
  EXPECT_EQ("", u.ClockCalls()) << "no clock command for a refused write";
}

TEST_F(DispatcherTest, Fc16SetsClockThroughDateAndHwclock) {
  FixtureUnit& u = Use();
  u.ClearClockCalls();
  struct Case {
    long t;
  } cases[] = {{Local(2024, 6, 10, 12, 34, 56)}, {Local(2023, 1, 2, 3, 4, 5)}, {0x7FFFFFF0L}};
  int tid = 0x1700;
  std::string expectedCalls;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    ++tid;
    time_t when = static_cast<time_t>(c.t);
    struct tm lt;
    localtime_r(&when, &lt);
    char text[64];
    snprintf(text, sizeof text, "date %d.%02d.%02d-%02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
             lt.tm_hour, lt.tm_min, lt.tm_sec);
    expectedCalls += std::string(text) + "\nhwclock -w\n";
    ASSERT_TRUE(m_client.Send(Req(tid, 16, 0x8002, 2, Bytes({4}) + L(c.t))));
    long before = static_cast<long>(time(nullptr));
    std::string a = ReadFrame(m_client);
    long after = static_cast<long>(time(nullptr));
    ASSERT_EQ(13u, a.size()) << Hex(a);
    EXPECT_EQ(Hex(W(tid) + W(0) + W(7) + Bytes({1, 16, 4})), Hex(a.substr(0, 9)));
    long got = static_cast<long>(byteorder::get32(a, 9));
    // The stubs leave the clock alone: the answer is the time now.
    EXPECT_GE(got, before - 2);
    EXPECT_LE(got, after + 2);
    EXPECT_EQ(expectedCalls, u.ClockCalls());
    EXPECT_TRUE(u.daemon().WaitForLog("sync time: " + std::to_string(static_cast<int32_t>(c.t)) + ", "));
  }
  EXPECT_TRUE(QueueEmpty()) << "setting the clock sends no message";
}

// The clock write on a unit whose `date` is BusyBox's, coreutils' (which refuses the
// dotted form) or one that refuses both forms: the commands run, in order, and
// the log lines. hwclock -w and "sync time" only once a date command took.
TEST_F(DispatcherTest, Fc16ClockWriteTriesSecondDateFormAndLogsFailure) {
  FixtureUnit& u = Use();
  struct Restore {
    FixtureUnit& u;
    ~Restore() { u.SetDateStub(FixtureUnit::DateStub::Any); }
  } restore{u};
  using Stub = FixtureUnit::DateStub;
  struct Case {
    const char* what;
    Stub stub;
    long t;
    bool second;  // the -s form ran
    bool set;     // a form took: hwclock -w and "sync time"
  } cases[] = {
      {"BusyBox", Stub::BusyBox, Local(2024, 6, 10, 12, 34, 56), false, true},
      {"coreutils", Stub::Coreutils, Local(2024, 6, 11, 1, 2, 3), true, true},
      {"refuses both", Stub::Refuses, Local(2024, 6, 12, 23, 59, 58), true, false},
  };
  int tid = 0x1780;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    u.SetDateStub(c.stub);
    u.ClearClockCalls();
    const size_t logFrom = u.daemon().Log().size();
    time_t when = static_cast<time_t>(c.t);
    struct tm lt;
    localtime_r(&when, &lt);
    char dotted[64], dashed[64];
    snprintf(dotted, sizeof dotted, "date %d.%02d.%02d-%02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
             lt.tm_hour, lt.tm_min, lt.tm_sec);
    snprintf(dashed, sizeof dashed, "%d-%02d-%02d %02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
             lt.tm_hour, lt.tm_min, lt.tm_sec);
    const std::string second = std::string("date -s \"") + dashed + "\"";
    const long before = static_cast<long>(time(nullptr));
    ASSERT_TRUE(m_client.Send(Req(++tid, 16, 0x8002, 2, Bytes({4}) + L(c.t))));
    std::string a = ReadFrame(m_client);
    const long after = static_cast<long>(time(nullptr));
    ASSERT_EQ(13u, a.size()) << Hex(a);
    EXPECT_EQ(Hex(W(tid) + W(0) + W(7) + Bytes({1, 16, 4})), Hex(a.substr(0, 9)));
    const long got = static_cast<long>(byteorder::get32(a, 9));
    EXPECT_GE(got, before - 2) << "the answer is the unit's time after the attempt";
    EXPECT_LE(got, after + 2);

    std::string calls = std::string(dotted) + "\n";
    if (c.second) calls += std::string("date -s ") + dashed + "\n";
    if (c.set) calls += "hwclock -w\n";
    EXPECT_EQ(calls, u.ClockCalls());

    const std::string sync = "sync time: " + std::to_string(static_cast<int32_t>(c.t)) + ", " + dashed + "  " + dotted;
    const std::string used = "[CModbusDat0::OnModbusTcpMsg] clock set by " + second + " (" + dotted + ": status 1)\n";
    const std::string failed = "ERROR [CModbusDat0::OnModbusTcpMsg] clock not set: " + std::string(dotted) +
                               ": status 1; " + second + ": status 2\n";
    ASSERT_TRUE(u.daemon().WaitForLog(c.set ? sync : failed));
    const std::string log = u.daemon().Log().substr(logFrom);
    const size_t syncAt = log.find(sync);
    EXPECT_EQ(c.set, syncAt != std::string::npos) << log;
    EXPECT_EQ(c.set && c.second, Contains(log, used)) << log;
    EXPECT_EQ(!c.set, Contains(log, failed)) << log;
    if (c.set && c.second) {
      EXPECT_LT(log.find(used), syncAt) << "the second form's line comes first";
    }
  }
  EXPECT_TRUE(QueueEmpty()) << "setting the clock sends no message";
}

TEST_F(DispatcherTest, WritesAnsweredWhenQueueIsFull) {
  Use();
  int id = QueueId();
  ASSERT_GE(id, 0);
  const int filled = FillQueue(1);
  ASSERT_EQ(EAGAIN, errno);
  ASSERT_GT(filled, 0);
  EXPECT_EQ(Hex(Frame(1, 6, "", W(0x8003) + W(7))), Ask(Req(1, 6, 0x8003, 7)));
  EXPECT_EQ(Hex(Answer(2, 16, Bytes({1, 2, 3, 4, 5, 6}))),
            Ask(Req(2, 16, 0x8003, 3, Bytes({6, 1, 2, 3, 4, 5, 6}))));
  EXPECT_EQ(Hex(Answer(3, 3, W(13))), Ask(Req(3, 3, 0x8000, 1)));
  // Only our own messages are in the queue: the daemon's were lost.
  int ours = 0;
  for (const QueueMessage& m : TakeMessages()) {
    EXPECT_EQ(1, m.mtype);
    ++ours;
  }
  EXPECT_EQ(filled, ours);
}

// ---------------------------------------------------------------------------------
// Other function codes and several frames in one block.

TEST_F(DispatcherTest, OtherFunctionCodesAnswer0003) {
  Use();
  int tid = 0x900;
  for (int fc : {1, 2, 5, 15, 0x2B, 0x17, 0x42, 0x7F}) {
    SCOPED_TRACE(fc);
    ++tid;
    EXPECT_EQ(Hex(Answer(tid, fc, W(3))), Ask(Req(tid, fc, 0x8000, 1)));
  }
  EXPECT_TRUE(QueueEmpty());
}

TEST_F(DispatcherTest, FramesOfOneBlockAnsweredInOrder) {
  Use();
  const long h0 = HistoryStart();
  std::string block = Req(1, 3, 0x8000, 1) + Req(2, 6, 0x8005, 9) + Req(3, 4, 7 << 8, 0) +
                      Req(4, 0x41, 1 << 8, 1, Window(h0, h0)) + Req(5, 16, 0x8004, 3, Bytes({6, 1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(m_client.Send(block));
  EXPECT_EQ(Hex(Answer(1, 3, W(13))), Hex(ReadFrame(m_client)));
  EXPECT_EQ(Hex(Frame(2, 6, "", W(0x8005) + W(9))), Hex(ReadFrame(m_client)));
  EXPECT_EQ(Hex(Answer(3, 4, RtHeader(7, 5))), Hex(ReadFrame(m_client)));
  EXPECT_EQ(Hex(Answer41(4, W(1) + W(3) + HistRecord(1, 0, 0, 1))), Hex(ReadFrame(m_client)));
  EXPECT_EQ(Hex(Answer(5, 16, Bytes({1, 2, 3, 4, 5, 6}))), Hex(ReadFrame(m_client)));
  QueueMessage a = NextMessage();
  QueueMessage b = NextMessage();
  EXPECT_EQ(2, a.code);
  EXPECT_EQ(9, a.value);
  EXPECT_EQ(0x800B, b.mtype);
  EXPECT_EQ(2 * 65536 + 3 * 256 + 4, b.code);
}

}  // namespace
}  // namespace testsupport
