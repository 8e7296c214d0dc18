// The Modbus data server channel ("ModbusDat0") up to its dispatcher, through the
// real daemon (its port on 127.0.0.1) with raw TCP clients: the frame splitter,
// the sensor catalogue and the sensor list and count reads, the read-only use of
// the real-time database, two data servers in one process, and the queue left at
// the exit after a bind failure. Databases are small SQLite files made here
// (tests/support/Catalogue.h); the trace log tells which frames the splitter took.
// (The channel in-process: DataServerInProcessTest.)
//
// The program runs in a System V queue namespace of its own, and so does each
// daemon but the one whose exit leaves the program's queue.

#include <dirent.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/ByteOrder.h"
#include "protocol/RegisterMap.h"
#include "tests/support/Catalogue.h"
#include "tests/support/ChildSetup.h"
#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/Frames.h"
#include "tests/support/HeldPort.h"
#include "tests/support/LogEntries.h"
#include "tests/support/MainService.h"
#include "tests/support/Ports.h"
#include "tests/support/PrivateQueues.h"
#include "tests/support/TcpClient.h"
#include "tests/support/TempDir.h"
#include "tests/support/Text.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

const char kRunPrefix[] = "[CModbusDat0::run] ";

// Sends one request and expects `answer` back.
void Exchange(TcpClient& c, const std::string& request, const std::string& answer) {
  ASSERT_TRUE(c.Send(request));
  EXPECT_EQ(Hex(answer), Hex(c.Read(answer.size(), kDeadline)));
}

// Telvor.ini with one data server section per port, then `extra`.
std::string DataServerIni(const std::vector<int>& ports, const std::string& extra = "") {
  std::ostringstream ini;
  ini << "[App]\ncount=" << ports.size() << "\n";
  for (size_t n = 0; n < ports.size(); ++n) {
    ini << "[T" << n << "]\ntype=ModbusDat0\nip=127.0.0.1\nport=" << ports[n] << "\ndevice=/dev/null\n";
  }
  ini << extra;
  return ini.str();
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Messages of the trace-log entries from entry `from` on that begin with `prefix`.
std::vector<std::string> Messages(const std::string& log, const std::string& prefix, size_t from = 0) {
  std::vector<std::string> out;
  std::vector<LogEntry> entries = ParseLog(log);
  for (size_t i = from; i < entries.size(); ++i) {
    if (StartsWith(entries[i].message, prefix)) out.push_back(entries[i].message);
  }
  return out;
}

std::string RecvLine(size_t n) { return std::string(kRecvSize) + std::to_string(n) + "\n"; }

std::string ReqLine(int protocol, int idx, int size, int fc) {
  return "[CModbusDat0::run] data req: protocol=" + std::to_string(protocol) + ", idx=" + std::to_string(idx) +
         ", size=" + std::to_string(size) + ", fc=" + std::to_string(fc) + "\n";
}

const std::string kProtocolError = "[CModbusDat0::run] data req: Error! protocol is not modbus\n";
// A frame unfinished for 0.5 s, of which n bytes came.
std::string CutShortLine(int n) {
  return "[CModbusDat0::run] data req: Error! frame cut short: " + std::to_string(n) +
         " bytes of it came, no more within 0.5 s\n";
}
const std::string kFunctionError = "[CModbusDat0::run] data req: Error! func code must be greater than 0\n";

// ---------------------------------------------------------------------------------
// A unit for the real daemon: a scratch directory with flash/tmp/, its Telvor.ini
// and databases, and the daemon started in it with queues of its own.

void ExpectNothingMore(TcpClient& c) { EXPECT_EQ("", Hex(c.Read(1, 200ms))) << "bytes beyond the answers"; }

class ServerUnit {
public:
  explicit ServerUnit(size_t channels = 1) {
    mkdir((dir_ / "flash").c_str(), 0755);
    mkdir((dir_ / "flash/tmp").c_str(), 0755);
    for (size_t n = 0; n < channels; ++n) ports_.push_back(FreePort());
  }

  std::string RealtimeDb() const { return dir_ / "flash/tmp/dbDat0.db3"; }
  std::string HistoryDb() const { return dir_ / "flash/dbData.db3"; }
  std::string TmpDir() const { return dir_ / "flash/tmp"; }
  int port(size_t n = 0) const { return ports_[n]; }

  void WriteIni(const std::string& extra = "") { WriteFile(dir_ / "Telvor.ini", DataServerIni(ports_, extra)); }

  // ownQueues false: the daemon shares this program's queue namespace and its queue.
  void Start(bool ownQueues = true) {
    daemon_.reset(new Daemon(dir_.path(), {}, {}, ownQueues ? EnterPrivateQueues : nullptr));
  }
  bool WaitStarted() const { return daemon_->WaitForLog(kStartEnd, kDeadline); }
  bool started() const { return daemon_ != nullptr; }
  bool stopped() const { return stopped_; }
  // Ends the daemon on purpose; returns its status as Daemon::Wait gives it.
  int Stop() {
    stopped_ = true;
    daemon_->Kill(SIGTERM);
    return daemon_->Wait(kDeadline);
  }
  // Waits for a daemon that ends by itself; returns its status as Daemon::Wait gives it.
  int WaitEnded() {
    stopped_ = true;
    return daemon_->Wait(kDeadline);
  }
  Daemon& daemon() { return *daemon_; }
  std::string Log() const { return daemon_->Log(); }

private:
  TempDir dir_;
  std::vector<int> ports_;
  std::unique_ptr<Daemon> daemon_;
  bool stopped_ = false;
};

class DataServerTest : public PrivateQueueTest {
protected:
  ServerUnit& NewUnit(size_t channels = 1) {
    units_.emplace_back(new ServerUnit(channels));
    return *units_.back();
  }

  // A started daemon serving the catalogue `rows`, `extra` added to its Telvor.ini.
  ServerUnit& StartUnit(const std::vector<SmRow>& rows, const std::string& extra = "", size_t channels = 1) {
    ServerUnit& u = NewUnit(channels);
    WriteCatalogue(u.RealtimeDb(), rows);
    u.WriteIni(extra);
    u.Start();
    return u;
  }

  void TearDown() override {
    for (auto& u : units_) {
      if (!u->started() || u->stopped()) continue;
      EXPECT_DAEMON_RUNS(u->daemon());
      EXPECT_NO_SANITIZER_REPORT(u->daemon());
    }
  }

  // Sends `bytes` and waits until the worker has taken them in one receive.
  static void SendBlock(ServerUnit& u, TcpClient& c, const std::string& bytes) {
    size_t before = Messages(u.Log(), kRecvSize).size();
    ASSERT_TRUE(c.Send(bytes));
    std::vector<std::string> lines;
    ASSERT_TRUE(WaitUntil(
        [&] {
          lines = Messages(u.Log(), kRecvSize);
          return lines.size() > before;
        },
        kDeadline))
        << "the block was not received";
    ASSERT_EQ(before + 1, lines.size()) << "the block came in more than one receive";
    ASSERT_EQ(RecvLine(bytes.size()), lines[before]) << "the block came in more than one receive";
  }

  std::vector<std::unique_ptr<ServerUnit>> units_;
};

// ---------------------------------------------------------------------------------
// The frame splitter, on the wire.

TEST_F(DataServerTest, SplitterTakesEachFrameOfABlockAndSkipsWhatItMust) {
  std::vector<SmRow> rows = Sensors(Twelve());
  ServerUnit& u = StartUnit(rows);
  ASSERT_TRUE(u.WaitStarted()) << u.Log();
  TcpClient c;
  ASSERT_TRUE(c.Connect(u.port()));

  const std::string sixEmpty = B("00 07 00 00 00 00");  // a frame of 6 bytes, length 0
  const std::string oversize = B("00 05 00 00 00 64 01 03 80 00 00 01");  // says 100 bytes follow
  struct Case {
    const char* name;
    std::string block;
    std::string answers;               // in this order, and nothing else
    std::vector<std::string> runLines;  // the worker's lines for the block
    bool unfinished = false;  // the block leaves a frame unfinished, given up after 0.5 s
  } cases[] = {
      {"two frames in one block, each with its own identity",
       CountRequest(0x0A01, 0x11) + Request(0x0A02, 0x22, 3, 0, 2),
       CountAnswer(0x0A01, 12, 0x11) + UnitAnswer(0x0A02, 0x22, 3, Sids({101, 102})),
       {RecvLine(24), ReqLine(0, 0, 12, 3), ReqLine(0, 12, 12, 3)}},
      // A frame is taken by its length whatever its function: one the block does
      // not finish waits for its rest, and is given up when none comes.
      {"a length field that reaches past the block", oversize, "", {RecvLine(12), CutShortLine(12)}, true},
      {"a frame that does not fit takes the rest of the block with it",
       CountRequest(0x0B01) + oversize + CountRequest(0x0B03), CountAnswer(0x0B01, 12),
       {RecvLine(36), ReqLine(0, 0, 12, 3), CutShortLine(24)}, true},
      {"protocol identifier 1 is skipped, the frame after it answered",
       Request(0x0C01, 1, 3, 0x8000, 1, 1) + CountRequest(0x0C02), CountAnswer(0x0C02, 12),
       {RecvLine(24), ReqLine(1, 0, 12, 3), kProtocolError, ReqLine(0, 12, 12, 3)}},
      {"function code 0 is skipped, the frame after it answered",
       Request(0x0D01, 1, 0, 0x8000, 1) + CountRequest(0x0D02), CountAnswer(0x0D02, 12),
       {RecvLine(24), ReqLine(0, 0, 12, 0), kFunctionError, ReqLine(0, 12, 12, 3)}},
      {"a block of fewer than 6 bytes", B("00 41 00 00 00"), "", {RecvLine(5), CutShortLine(5)}, true},
      {"a 6-byte frame of length 0 at the block's end", sixEmpty, "",
       {RecvLine(6), ReqLine(0, 0, 6, 0), kFunctionError}},
      {"a 6-byte frame of length 0, then a frame whose byte 1 is 0", sixEmpty + CountRequest(0x0100),
       CountAnswer(0x0100, 12), {RecvLine(18), ReqLine(0, 0, 6, 0), kFunctionError, ReqLine(0, 6, 12, 3)}},
      // The 6-byte frame's fields past its end read as 0, not as the next frame's
      // bytes (which would give function 3 from its transaction id): the same as
      // when the two frames come in receives of their own.
      {"a 6-byte frame of length 0 never reads its fields from the next frame", sixEmpty + CountRequest(0x0003),
       CountAnswer(0x0003, 12), {RecvLine(18), ReqLine(0, 0, 6, 0), kFunctionError, ReqLine(0, 6, 12, 3)}},
      // Address low byte and quantity lie past the block: they read as 0, so this
      // is the count read at 0x8000.
      {"fields past the block's end read as 0", B("00 51 00 00 00 03 01 03 80"), CountAnswer(0x0051, 12),
       {RecvLine(9), ReqLine(0, 0, 9, 3)}},
  };

  int probeTid = 0x7000;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    size_t mark = ParseLog(u.Log()).size();
    const int cutBefore = EntriesWith(u.Log(), "frame cut short");
    ASSERT_NO_FATAL_FAILURE(SendBlock(u, c, k.block));
    if (k.unfinished) {
      ASSERT_TRUE(WaitUntil([&] { return EntriesWith(u.Log(), "frame cut short") > cutBefore; }, kDeadline))
          << "the unfinished frame is not given up";
    }
    // A request in a block of its own: its answer follows the block's answers
    // directly, so nothing else was answered for the block.
    ++probeTid;
    ASSERT_NO_FATAL_FAILURE(SendBlock(u, c, CountRequest(probeTid)));
    std::string expected = k.answers + CountAnswer(probeTid, 12);
    EXPECT_EQ(Hex(expected), Hex(c.Read(expected.size(), kDeadline)));
    ExpectNothingMore(c);

    std::vector<std::string> lines = Messages(u.Log(), kRunPrefix, mark);
    size_t probeAt = lines.empty() ? 0 : 1;
    while (probeAt < lines.size() && !StartsWith(lines[probeAt], kRecvSize)) ++probeAt;
    EXPECT_EQ(k.runLines, std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(probeAt)));
  }
}

TEST_F(DataServerTest, ABlockOfManyFramesIsAnsweredFrameByFrameInOrder) {
  std::vector<SmRow> rows = Sensors(Twelve());
  ServerUnit& u = StartUnit(rows);
  ASSERT_TRUE(u.WaitStarted()) << u.Log();
  TcpClient c;
  ASSERT_TRUE(c.Connect(u.port()));
  // Room for the whole block at once, so that it leaves in one piece.
  int big = 1 << 20;
  setsockopt(c.fd(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

  const int kFrames = 1700;  // 20400 bytes: one receive takes at most 20487
  std::string block, expected;
  for (int k = 0; k < kFrames; ++k) {
    int tid = k + 1;
    int unit = k & 0xFF;
    if (k % 2 == 0) {
      block += CountRequest(tid, unit);
      expected += CountAnswer(tid, 12, unit);
    } else {
      int start = k % 12, quantity = 1 + k % 4;
      block += Request(tid, unit, 3, start, quantity);
      int end = std::min(start + quantity, 12);
      expected += UnitAnswer(tid, unit, 3, Sids(Range(101 + start, 100 + end)));
    }
  }
  ASSERT_EQ(20400u, block.size());
  ASSERT_NO_FATAL_FAILURE(SendBlock(u, c, block));
  std::string got = c.Read(expected.size(), Millis(60000));
  ASSERT_EQ(expected.size(), got.size());
  EXPECT_TRUE(expected == got) << "the answers differ from the first at byte "
                               << std::mismatch(expected.begin(), expected.end(), got.begin()).first -
                                      expected.begin();
  ExpectNothingMore(c);
  EXPECT_EQ(kFrames, EntriesWith(u.Log(), "[CModbusDat0::run] data req: protocol=0"));
}

// ---------------------------------------------------------------------------------
// The catalogue and the reads of function 3, on the wire.

TEST_F(DataServerTest, CatalogueTakesTheSensorsOfTheQueryInTypeAndSidOrder) {
  std::vector<SmRow> rows = {
      // sid, type, State, DataMode, Kind; in no particular order
      {7, 2304, 0, 1, 100},     // in
      {70000, 3000, 0, 1, 1},   // in, listed as its low 16 bits (4464)
      {3, 2304, 0, 1, 3583},    // in: Kind just below 3584
      {4, 2304, 0, 1, 3584},    // out: Kind 3584 and Type not above 4095
      {5, 4095, 0, 1, 3584},    // out: Type 4095 is not above 4095
      {6, 4096, 0, 1, 5000},    // in: Type above 4095 takes any Kind
      {8, 1, 1, 1, 1},          // out: State 1
      {9, 1, 0, 0, 1},          // out: DataMode 0
      {10, 1, 0, 2, 1},         // out: DataMode 2
      {11, 1, -1, 1, 1},        // out: State -1
      {2, 1, 0, 1, 0},          // in
      {5000, 3000, 0, 1, 1},    // in: before 70000, by the full SID
      {65535, 1, 0, 1, 1},      // in: the largest 16-bit SID
  };
  // Only type 2304 has a table; the others are listed all the same.
  ServerUnit& u = StartUnit(rows, "[SMS]\n2304=tbA\n");
  ASSERT_TRUE(u.WaitStarted()) << u.Log();
  TcpClient c;
  ASSERT_TRUE(c.Connect(u.port()));

  std::vector<int> listed = {2, 65535, 3, 7, 5000, 4464, 6};
  Exchange(c, CountRequest(1), CountAnswer(1, static_cast<int>(listed.size())));
  Exchange(c, Request(2, 1, 3, 0, 100), UnitAnswer(2, 1, 3, Sids(listed)));
  ExpectNothingMore(c);

  std::string log = u.Log();
  EXPECT_EQ(1, EntriesWith(log, "[CModbusDat0::LoadSMItems] sid=3  table=tbA \n"));
  EXPECT_EQ(1, EntriesWith(log, "[CModbusDat0::LoadSMItems] sid=7  table=tbA \n"));
  EXPECT_EQ(2, EntriesWith(log, "  table=")) << "only the sensors of type 2304 have a table";
  EXPECT_EQ(0, EntriesWith(log, kNoCatalogue));
}

TEST_F(DataServerTest, SensorListWindowsCountAndTime) {
  std::vector<SmRow> rows = Sensors(Twelve());
  ServerUnit& u = StartUnit(rows);
  ASSERT_TRUE(u.WaitStarted()) << u.Log();
  TcpClient c;
  ASSERT_TRUE(c.Connect(u.port()));

  struct Case {
    int address;
    int quantity;
    std::vector<int> sids;  // empty: the error answer
    bool count;             // the sensor count instead
  } cases[] = {
      {0x8000, 1, {}, true},
      {0x8000, 0, {}, true},
      {0x8000, 0xFFFF, {}, true},
      {0, 100, Twelve(), false},  // quantity beyond the list: the whole list
      {0, 12, Twelve(), false},
      {0, 1, {101}, false},
      {10, 5, {111, 112}, false},
      {11, 1, {112}, false},
      {1, 0xFFFF, Range(102, 112), false},  // start + quantity beyond 16 bits
      {12, 1, {}, false},                   // start at the end
      {200, 3, {}, false},
      {3, 0, {}, false},  // nothing asked
      {0xFFFF, 0xFFFF, {}, false},
      {0x8002, 1, {}, false},  // quantity 1 is a list read from position 0x8002
      {0x8001, 2, {}, false},
  };
  int tid = 0x100;
  for (const Case& k : cases) {
    SCOPED_TRACE("address " + std::to_string(k.address) + " quantity " + std::to_string(k.quantity));
    ++tid;
    std::string answer = k.count            ? UnitAnswer(tid, 0x11, 3, W(12))
                         : k.sids.empty()   ? ErrorAnswer(tid, 0x11, 3)
                                            : UnitAnswer(tid, 0x11, 3, Sids(k.sids));
    Exchange(c, Request(tid, 0x11, 3, k.address, k.quantity), answer);
  }

  // The unit's time: seconds since 1970, high byte first.
  uint32_t before = static_cast<uint32_t>(time(nullptr));
  ASSERT_TRUE(c.Send(Request(0x200, 0x11, 3, 0x8002, 2)));
  std::string got = c.Read(13, kDeadline);
  uint32_t after = static_cast<uint32_t>(time(nullptr));
  ASSERT_EQ(13u, got.size());
  EXPECT_EQ(Hex(B("02 00 00 00 00 07 11 03 04")), Hex(got.substr(0, 9)));
  const uint32_t t = byteorder::get32(got, 9);
  EXPECT_LE(before - 1, t);
  EXPECT_GE(after + 1, t);
  ExpectNothingMore(c);
}

TEST_F(DataServerTest, AListLongerThanOneAnswerIsCutAfterTheLastWholeSid) {
  std::vector<SmRow> rows = Sensors(Range(1, 10300));
  ServerUnit& u = StartUnit(rows);
  ASSERT_TRUE(u.WaitStarted()) << u.Log();
  TcpClient c;
  ASSERT_TRUE(c.Connect(u.port()));
  int big = 1 << 20;
  setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

  Exchange(c, CountRequest(1), CountAnswer(1, 10300));
  // 20478 data bytes hold 10239 SIDs; the count byte has the low 8 bits (0xFE) and
  // the MBAP length covers all of them.
  struct Case {
    int start;
    int first, last;  // the SIDs answered
    bool cut;
  } cases[] = {
      {0, 1, 10239, true},
      {60, 61, 10299, true},    // 10240 asked for
      {61, 62, 10300, false},   // exactly 10239
      {100, 101, 10300, false},
  };
  int tid = 10;
  for (const Case& k : cases) {
    SCOPED_TRACE("start " + std::to_string(k.start));
    int cutsBefore = EntriesWith(u.Log(), "[CModbusDat0::GetSensorIDList]");
    ++tid;
    std::string answer = UnitAnswer(tid, 1, 3, Sids(Range(k.first, k.last)));
    Exchange(c, Request(tid, 1, 3, k.start, 0xFFFF), answer);
    EXPECT_EQ(Hex(W(static_cast<int>(answer.size()) - 6)), Hex(answer.substr(4, 2)));
    if (k.cut) {
      EXPECT_EQ(Hex(B("FE")), Hex(answer.substr(8, 1)));
    }
    EXPECT_EQ(cutsBefore + (k.cut ? 1 : 0), EntriesWith(u.Log(), "[CModbusDat0::GetSensorIDList]"))
        << "a cut list is logged, a whole one not";
  }
  EXPECT_EQ(1, EntriesWith(u.Log(), "[CModbusDat0::GetSensorIDList] list cut to 10239 of 10300 sids"));
  ExpectNothingMore(c);
}

TEST_F(DataServerTest, WithoutACatalogueTheChannelTriesThreeTimesAndServesAnEmptyList) {
  struct Case {
    const char* name;
    std::vector<SmRow> rows;
    bool database;  // the file exists
    bool table;     // and has tbSM
    int exceptions;  // database errors logged
  } cases[] = {
      {"no real-time database", {}, false, false, 0},
      {"no row passes the query", {{1, 2304, 1, 1, 1}, {2, 2304, 0, 0, 1}, {3, 100, 0, 1, 4000}}, true, true, 0},
      {"no catalogue table", {}, true, false, 3},
  };
  // Each start spends its three pauses; the daemons start side by side.
  std::vector<ServerUnit*> started;
  for (const Case& k : cases) {
    ServerUnit& u = NewUnit();
    if (k.database) WriteCatalogue(u.RealtimeDb(), k.rows, k.table);
    u.WriteIni("[SMS]\n2304=tbA\n");
    u.Start();
    started.push_back(&u);
  }
  for (size_t i = 0; i < started.size(); ++i) {
    const Case& k = cases[i];
    ServerUnit& u = *started[i];
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(u.WaitStarted()) << u.Log();
    TcpClient c;
    ASSERT_TRUE(c.Connect(u.port()));
    Exchange(c, CountRequest(1), CountAnswer(1, 0));
    Exchange(c, Request(2, 1, 3, 0, 10), ErrorAnswer(2, 1, 3));
    ExpectNothingMore(c);
    std::string log = u.Log();
    EXPECT_EQ(1, EntriesWith(log, kNoCatalogue));
    EXPECT_EQ(k.exceptions, EntriesWith(log, "[CModbusDat0::UpdDat1] exception: "));
    EXPECT_EQ(0, EntriesWith(log, "[CModbusDat0::LoadSMItems] sid="));
    EXPECT_EQ(k.database, FileExists(u.RealtimeDb())) << "the database file was created";
  }
}

TEST_F(DataServerTest, TheRealtimeDatabaseIsOnlyRead) {
  ServerUnit& u = NewUnit();
  WriteCatalogue(u.RealtimeDb(), Sensors(Twelve()));
  WriteCatalogue(u.HistoryDb(), {});
  const std::string realtime = ReadFile(u.RealtimeDb());
  const std::string history = ReadFile(u.HistoryDb());
  ASSERT_FALSE(realtime.empty());
  u.WriteIni("[SMS]\n2304=tbA\n");
  u.Start();
  ASSERT_TRUE(u.WaitStarted()) << u.Log();
  {
    TcpClient c;
    ASSERT_TRUE(c.Connect(u.port()));
    Exchange(c, CountRequest(1), CountAnswer(1, 12));
    Exchange(c, Request(2, 1, 3, 0, 12), UnitAnswer(2, 1, 3, Sids(Twelve())));
  }
  EXPECT_NE(-2, u.Stop());
  EXPECT_NO_SANITIZER_REPORT(u.daemon());
  EXPECT_TRUE(realtime == ReadFile(u.RealtimeDb())) << "the real-time database changed";
  EXPECT_TRUE(history == ReadFile(u.HistoryDb())) << "the history database changed";
  EXPECT_EQ((std::vector<std::string>{"dbDat0.db3", "zqtelvor.log.ini"}), FilesIn(u.TmpDir()))
      << "no journal or other file beside the database";
}

// Answers go to the client being served: the context follows each new client.
TEST_F(DataServerTest, EachNewClientIsAnsweredOnItsOwnConnection) {
  std::vector<SmRow> rows = Sensors(Twelve());
  ServerUnit& u = StartUnit(rows);
  ASSERT_TRUE(u.WaitStarted()) << u.Log();
  int tid = 0;
  for (const char* leaves : {"closes", "resets", "closes"}) {
    SCOPED_TRACE(std::string("the client before ") + leaves);
    TcpClient c;
    ASSERT_TRUE(c.Connect(u.port()));
    ++tid;
    Exchange(c, CountRequest(tid), CountAnswer(tid, 12));
    ++tid;
    Exchange(c, Request(tid, 1, 3, 4, 2), UnitAnswer(tid, 1, 3, Sids({105, 106})));
    if (std::string(leaves) == "resets") {
      c.Reset();
    } else {
      c.Close();
    }
  }
}

// ---------------------------------------------------------------------------------
// Two data servers in one process, serving at the same time.

TEST_F(DataServerTest, TwoDataServersServeTwoClientsAtTheSameTime) {
  std::vector<SmRow> rows = Sensors(Twelve());
  ServerUnit& u = StartUnit(rows, "", 2);
  ASSERT_TRUE(u.WaitStarted()) << u.Log();
  EXPECT_EQ(2, EntriesWith(u.Log(), "OK: Listening the Port "));

  struct Result {
    int answered = 0;
    std::string firstMismatch;
  };
  const int kRounds = 40;  // a round trip takes up to one 100 ms pass of each worker
  auto serve = [&](int port, int unit, Result* r) {
    TcpClient c;
    if (!c.Connect(port)) {
      r->firstMismatch = "no connection";
      return;
    }
    for (int k = 0; k < kRounds; ++k) {
      int tid = (unit << 8) + k;
      std::string request, answer;
      if (k % 2 == 0) {
        request = CountRequest(tid, unit);
        answer = CountAnswer(tid, 12, unit);
      } else {
        int start = (k + unit) % 12;
        request = Request(tid, unit, 3, start, 3);
        answer = UnitAnswer(tid, unit, 3, Sids(Range(101 + start, 100 + std::min(start + 3, 12))));
      }
      std::string got;
      if (c.Send(request)) got = c.Read(answer.size(), kDeadline);
      if (got != answer) {
        r->firstMismatch = "round " + std::to_string(k) + ": " + Hex(got) + " instead of " + Hex(answer);
        return;
      }
      ++r->answered;
    }
  };
  Result r0, r1;
  std::thread t0(serve, u.port(0), 0x21, &r0);
  std::thread t1(serve, u.port(1), 0x42, &r1);
  t0.join();
  t1.join();
  EXPECT_EQ(kRounds, r0.answered) << r0.firstMismatch;
  EXPECT_EQ(kRounds, r1.answered) << r1.firstMismatch;
}

// The exit after a port that cannot be bound (status 255; the service file starts
// the daemon again 5 s later, and again while the port stays taken): a queue that
// was there before, the main service's, stays with the messages it has not read
// yet; the queue the daemon made itself and left empty goes.
TEST_F(DataServerTest, ExitAfterABindFailureLeavesTheMainServicesQueue) {
  struct Case {
    const char* name;
    bool queueBefore;  // made by this test, another process than the daemon
    bool message;
  } cases[] = {
      {"the main service's queue with a message", true, true},
      {"the main service's queue, empty", true, false},
      {"no queue before: the daemon's own, left empty", false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RemoveQueue();
    const int before = k.queueBefore ? msgget(regmap::kQueueKey, IPC_CREAT | 0666) : -1;
    if (k.queueBefore) {
      ASSERT_GE(before, 0);
    }
    if (k.message) {
      ASSERT_TRUE(PutMessage(before, 77));
    }
    ServerUnit& u = NewUnit(2);
    WriteCatalogue(u.RealtimeDb(), Sensors(Twelve()));
    u.WriteIni();
    // The second channel's port is taken; the first has started by then.
    {
      HeldPort taken(u.port(1));
      ASSERT_EQ(u.port(1), taken.port()) << strerror(errno);
      u.Start(false);
      EXPECT_EQ(255, u.WaitEnded());
    }
    EXPECT_TRUE(Contains(u.daemon().Stdout(), "ERROR: Failed to bind Port " + std::to_string(u.port(1))));
    EXPECT_EQ(1, EntriesWith(u.Log(), "OK: Listening the Port ")) << "the first channel did not start";
    EXPECT_NO_SANITIZER_REPORT(u.daemon());

    const int after = QueueId();
    if (k.queueBefore) {
      EXPECT_EQ(before, after) << "the main service's queue is gone";
      EXPECT_EQ(k.message ? 77 : -1, OnlyMessage()) << "its messages changed";
    } else {
      EXPECT_EQ(-1, after) << "the daemon left its own empty queue behind";
    }
  }
  RemoveQueue();
}

}  // namespace
}  // namespace testsupport
