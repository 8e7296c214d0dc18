// The Modbus data server channel ("ModbusDat0") up to its dispatcher: the frame
// splitter, the sensor catalogue and the sensor list and count reads, the read-only
// use of the real-time database, two data servers in one process, and the end of a
// running channel.
//
// Through the real daemon (a queue namespace of its own, its port on 127.0.0.1) with
// raw TCP clients, and in-process where the catalogue's members, a given client
// socket or an exact-size block show what the wire cannot. Databases are small
// SQLite files made here; the trace log tells which frames the splitter took.
//
// The whole program runs in a System V queue namespace of its own: the channel's
// queue key 0x8000 never meets the machine's queue.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/ModbusDat0.h"
#include "gateway/RegisterMap.h"
#include "tests/support/Frames.h"
#include "tests/support/MainService.h"
#include "tests/support/PrivateQueues.h"
#include "tests/support/TestSupport.h"
#include "zqPub/ByteOrder.h"
#include "zqPub/zqLog.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

const char kRunPrefix[] = "[CModbusDat0::run] ";

// ---------------------------------------------------------------------------------
// The main service's queue.

bool QueueExists() { return QueueId() >= 0; }

// One message of the main service's kind into the queue id; its code says which.
bool PutMessage(int id, int code) {
  struct {
    long mtype;
    int32_t words[19];
  } m;
  memset(&m, 0, sizeof m);
  m.mtype = regmap::kMsgTypeWrite;
  m.words[0] = code;
  return msgsnd(id, &m, sizeof m.words, IPC_NOWAIT) == 0;
}

// The code of the one message in the queue, or -1 when there is none or more.
int OnlyMessage() {
  std::vector<QueueMessage> msgs = TakeMessages();
  return msgs.size() == 1 ? msgs[0].code : -1;
}

// ---------------------------------------------------------------------------------
// Bytes.

std::string Sids(const std::vector<int>& sids) {
  std::string out;
  for (int s : sids) out += W(s);
  return out;
}

std::vector<int> Range(int first, int last) {
  std::vector<int> v;
  for (int s = first; s <= last; ++s) v.push_back(s);
  return v;
}

// A 12-byte request frame: transaction id, protocol, length 6, unit, function,
// address, quantity.
std::string Request(int tid, int unit, int function, int address, int quantity, int protocol = 0) {
  return W(tid) + W(protocol) + W(6) + static_cast<char>(unit) + static_cast<char>(function) +
         W(address) + W(quantity);
}

std::string CountRequest(int tid, int unit = 1) { return Request(tid, unit, 3, 0x8000, 1); }

// An answer: transaction id, protocol 0, MBAP length, unit, function, one count
// byte (the low 8 bits of the data length), data.
std::string UnitAnswer(int tid, int unit, int function, const std::string& data) {
  return W(tid) + W(0) + W(static_cast<int>(data.size()) + 3) + static_cast<char>(unit) +
         static_cast<char>(function) + static_cast<char>(data.size() & 0xFF) + data;
}

std::string ErrorAnswer(int tid, int unit, int function) { return UnitAnswer(tid, unit, function | 0x80, B("FF FF")); }

std::string CountAnswer(int tid, int count, int unit = 1) { return UnitAnswer(tid, unit, 3, W(count)); }

// ---------------------------------------------------------------------------------
// Databases and settings.

struct SmRow {
  long long sid;
  long long type;
  int state;
  int dataMode;
  int kind;
};

// A sensor that the catalogue query takes.
SmRow Sensor(long long sid, long long type) { return {sid, type, 0, 1, 1}; }

std::vector<SmRow> Sensors(const std::vector<int>& sids, int type = 2304) {
  std::vector<SmRow> rows;
  for (int s : sids) rows.push_back(Sensor(s, type));
  return rows;
}

void Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string what = err != nullptr ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(std::string(sql) + ": " + what);
  }
}

// The real-time database with its catalogue table tbSM (without the table when
// withTable is false). Rows are added to an existing table.
void WriteCatalogue(const std::string& path, const std::vector<SmRow>& rows, bool withTable = true) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + path);
  Exec(db, "create table if not exists tbOther(ID integer primary key, Value integer)");
  if (withTable) {
    Exec(db,
         "create table if not exists tbSM(ID integer primary key, SID integer, Type integer, Name text, "
         "State integer, DataMode integer, Kind integer)");
    Exec(db, "begin");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "insert into tbSM(SID, Type, Name, State, DataMode, Kind) values(?,?,?,?,?,?)", -1, &st,
                       nullptr);
    for (const SmRow& r : rows) {
      std::string name = "S" + std::to_string(r.sid);
      sqlite3_bind_int64(st, 1, r.sid);
      sqlite3_bind_int64(st, 2, r.type);
      sqlite3_bind_text(st, 3, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(st, 4, r.state);
      sqlite3_bind_int(st, 5, r.dataMode);
      sqlite3_bind_int(st, 6, r.kind);
      if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error("insert failed");
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    Exec(db, "commit");
  }
  sqlite3_close(db);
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
const std::string kFunctionError = "[CModbusDat0::run] data req: Error! func code must be greater than 0\n";

// ---------------------------------------------------------------------------------
// A unit for the real daemon: a scratch directory with flash/tmp/, its Telvor.ini
// and databases, and the daemon started in it with queues of its own.

// Sends one request and expects `answer` back.
void Exchange(TcpClient& c, const std::string& request, const std::string& answer) {
  ASSERT_TRUE(c.Send(request));
  EXPECT_EQ(Hex(answer), Hex(c.Read(answer.size(), kDeadline)));
}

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

const std::vector<int> kTwelve = Range(101, 112);

TEST_F(DataServerTest, SplitterTakesEachFrameOfABlockAndSkipsWhatItMust) {
  std::vector<SmRow> rows = Sensors(kTwelve);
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
  } cases[] = {
      {"two frames in one block, each with its own identity",
       CountRequest(0x0A01, 0x11) + Request(0x0A02, 0x22, 3, 0, 2),
       CountAnswer(0x0A01, 12, 0x11) + UnitAnswer(0x0A02, 0x22, 3, Sids({101, 102})),
       {RecvLine(24), ReqLine(0, 0, 12, 3), ReqLine(0, 12, 12, 3)}},
      {"a length field that reaches past the block", oversize, "", {RecvLine(12)}},
      {"a frame that does not fit takes the rest of the block with it",
       CountRequest(0x0B01) + oversize + CountRequest(0x0B03), CountAnswer(0x0B01, 12),
       {RecvLine(36), ReqLine(0, 0, 12, 3)}},
      {"protocol identifier 1 is skipped, the frame after it answered",
       Request(0x0C01, 1, 3, 0x8000, 1, 1) + CountRequest(0x0C02), CountAnswer(0x0C02, 12),
       {RecvLine(24), ReqLine(1, 0, 12, 3), kProtocolError, ReqLine(0, 12, 12, 3)}},
      {"function code 0 is skipped, the frame after it answered",
       Request(0x0D01, 1, 0, 0x8000, 1) + CountRequest(0x0D02), CountAnswer(0x0D02, 12),
       {RecvLine(24), ReqLine(0, 0, 12, 0), kFunctionError, ReqLine(0, 12, 12, 3)}},
      {"a block of fewer than 6 bytes", B("00 41 00 00 00"), "", {RecvLine(5)}},
      {"a 6-byte frame of length 0 at the block's end", sixEmpty, "",
       {RecvLine(6), ReqLine(0, 0, 6, 0), kFunctionError}},
      {"a 6-byte frame of length 0, then a frame whose byte 1 is 0", sixEmpty + CountRequest(0x0100),
       CountAnswer(0x0100, 12), {RecvLine(18), ReqLine(0, 0, 6, 0), kFunctionError, ReqLine(0, 6, 12, 3)}},
      // The 6-byte frame takes its fields from the next frame: unit 0x00 and
      // function 3 from its transaction id, address 0 from its protocol field and
      // quantity 6 from its length; its own transaction id stays.
      {"a 6-byte frame of length 0 reads its fields from the next frame", sixEmpty + CountRequest(0x0003),
       UnitAnswer(0x0007, 0x00, 3, Sids(Range(101, 106))) + CountAnswer(0x0003, 12),
       {RecvLine(18), ReqLine(0, 0, 6, 3), ReqLine(0, 6, 12, 3)}},
      // Address low byte and quantity lie past the block: they read as 0, so this
      // is the count read at 0x8000.
      {"fields past the block's end read as 0", B("00 51 00 00 00 03 01 03 80"), CountAnswer(0x0051, 12),
       {RecvLine(9), ReqLine(0, 0, 9, 3)}},
  };

  int probeTid = 0x7000;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    size_t mark = ParseLog(u.Log()).size();
    ASSERT_NO_FATAL_FAILURE(SendBlock(u, c, k.block));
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
  std::vector<SmRow> rows = Sensors(kTwelve);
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
  std::vector<SmRow> rows = Sensors(kTwelve);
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
      {0, 100, kTwelve, false},  // quantity beyond the list: the whole list
      {0, 12, kTwelve, false},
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
  WriteCatalogue(u.RealtimeDb(), Sensors(kTwelve));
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
    Exchange(c, Request(2, 1, 3, 0, 12), UnitAnswer(2, 1, 3, Sids(kTwelve)));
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
  std::vector<SmRow> rows = Sensors(kTwelve);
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
  std::vector<SmRow> rows = Sensors(kTwelve);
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
    WriteCatalogue(u.RealtimeDb(), Sensors(kTwelve));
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

// ---------------------------------------------------------------------------------
// In-process channels: paths from TELVOR_FLASH_ROOT, the trace log in the scratch
// directory.

// Trace-log paths stay valid for the program's life: a worker that failed to end
// keeps logging to its test's path.
std::deque<std::string>& LogPaths() {
  static auto* paths = new std::deque<std::string>();
  return *paths;
}

class InProcessTest : public PrivateQueueTest {
protected:
  void SetUp() override {
    PrivateQueueTest::SetUp();
    if (IsSkipped()) return;
    mkdir((dir_ / "flash").c_str(), 0755);
    mkdir((dir_ / "flash/tmp").c_str(), 0755);
    setenv("TELVOR_FLASH_ROOT", (dir_ / "flash").c_str(), 1);
    LogPaths().push_back(dir_ / "trace.log");
    parked_ = filename;
    filename = LogPaths().back().c_str();  // no worker runs now
  }

  void TearDown() override {
    if (parked_ != nullptr && !workerLeftRunning_) filename = parked_;
    unsetenv("TELVOR_FLASH_ROOT");
  }

  std::string RealtimeDb() const { return dir_ / "flash/tmp/dbDat0.db3"; }
  std::string Log() const { return ReadFile(LogPaths().back()); }
  bool WaitForLog(const std::string& text) const {
    return WaitUntil([&] { return Contains(Log(), text); }, kDeadline);
  }

  TempDir dir_;
  const char* parked_ = nullptr;
  bool workerLeftRunning_ = false;
};

// A channel whose catalogue the test can see, and which records what each load of
// the catalogue returned. `afterLoad`, when set, runs after each load.
class CatalogueProbe : public CModbusDat0 {
public:
  using CModbusDat0::m_sidList;
  using CModbusDat0::m_sidType;
  using CModbusDat0::m_subTables;
  using CModbusDat0::m_typeTable;

  ~CatalogueProbe() override { Close(); }

  int LoadSMItems(const char* sql) override {
    int r = CModbusDat0::LoadSMItems(sql);
    loads.push_back(r);
    if (afterLoad) afterLoad(static_cast<int>(loads.size()));
    return r;
  }

  std::vector<int> loads;
  std::function<void(int)> afterLoad;
};

using SubTables = std::vector<std::tuple<std::string, int, int>>;

SubTables Entries(SubTableTypeDef list) {
  SubTables out;
  for (int i = 0; i < list.size(); ++i) {
    std::string name;
    int start = 0, count = 0;
    list.at(i, name, start, count);
    out.emplace_back(name, start, count);
  }
  return out;
}

TEST_F(InProcessTest, CatalogueBuildsTypesTablesAndSubTables) {
  WriteCatalogue(RealtimeDb(), {Sensor(1, 2304), Sensor(2, 2305), Sensor(3, 2306), Sensor(4, 2306),
                                Sensor(5, 2307), Sensor(6, 2308), Sensor(7, 2400), Sensor(8, 2309),
                                Sensor(10, 2310), Sensor(70000, 70000), Sensor(9, 2304), Sensor(9, 2306)});
  const std::string tooLong(300, 'L');   // "<name>.n" does not fit 256 bytes
  const std::string longOk(200, 'M');
  TelvorIni ini(false, false, false);
  ASSERT_GE(ini.LoadData("[SMS]\n2304=tbA\n2305=tbB\n2306=tbC\n2307=tbD\n2308=tbE\n2309=" + tooLong +
                         "\n2310=" + longOk + "\n70000=tbF\n"
                         "[SMSubTables]\n"
                         "tbA.0=subA0 1 1\n"                                  // no count key
                         "tbB.n=0\ntbB.0=subB0 1 1\n"                         // count 0
                         "tbC.n=3\ntbC.0=subC0 1 2\ntbC.2=subC2 3 4\n"        // index 1 missing
                         "tbD.n=7\n"
                         "tbD.0=subD0 0 1\n"
                         "tbD.1=subD1 2 0\n"    // count 0
                         "tbD.2=subD2 -1 3\n"   // negative start
                         "tbD.3=subD3 5\n"      // no count
                         "tbD.4=subD4\n"        // no numbers
                         "tbD.5=subD5 x 3\n"    // not a number
                         "tbD.6=subD6 7 8\n"
                         "tbD.7=subD7 1 1\n"    // beyond the count
                         "tbE.n=2\ntbE.0=subE0 1 0\ntbE.1=\n" +  // nothing valid
                         tooLong + ".n=1\n" + tooLong + ".0=subL 1 1\n" + longOk + ".n=1\n" + longOk +
                         ".0=subM 0 4\n"
                         "tbF.n=1\ntbF.0=subF 2 2\n"),
            0);

  std::unique_ptr<CatalogueProbe> ch(new CatalogueProbe());
  ch->setIniFileHandle(&ini);
  ch->SetTcp("127.0.0.1", FreePort());
  ASSERT_EQ(0, ch->start());
  EXPECT_EQ((std::vector<int>{12}), ch->loads);

  // By type, then SID; 70000 keeps its low 16 bits; a SID in two rows is listed twice.
  EXPECT_EQ((std::vector<uint16_t>{1, 9, 2, 3, 4, 9, 5, 6, 8, 10, 7, 4464}), ch->m_sidList);
  EXPECT_EQ(2306, ch->m_sidType[9]) << "the later row gives the type";
  EXPECT_EQ(4464, ch->m_sidType[4464]);
  EXPECT_EQ(2304, ch->m_sidType[1]);
  EXPECT_EQ(11u, ch->m_sidType.size());

  EXPECT_STREQ("tbA", ch->GetTableNameWithType(2304));
  EXPECT_STREQ("tbF", ch->GetTableNameWithType(70000)) << "the type table keeps the type whole";
  EXPECT_EQ(nullptr, ch->GetTableNameWithType(4464));
  EXPECT_EQ(nullptr, ch->GetTableNameWithType(2400)) << "a type without a table";
  EXPECT_STREQ(tooLong.c_str(), ch->GetTableNameWithType(2309));
  EXPECT_EQ(8u, ch->m_typeTable.size());

  std::map<std::string, SubTables> subs;
  for (auto& e : ch->m_subTables) subs[e.first] = Entries(e.second);
  std::map<std::string, SubTables> expected = {
      {"tbC", {{"subC0", 1, 2}, {"subC2", 3, 4}}},
      {"tbD", {{"subD0", 0, 1}, {"subD6", 7, 8}}},
      {"tbF", {{"subF", 2, 2}}},
      {longOk, {{"subM", 0, 4}}},
  };
  EXPECT_EQ(expected, subs);

  std::string log = Log();
  // What was read, before the checks: missing numbers as start -1, count 0.
  const std::string read = "[CModbusDat0::LoadSMItems] \t\ttable=tbD SubTable: ";
  EXPECT_EQ(1, EntriesWith(log, read + "subD3, 5, 0\n"));
  EXPECT_EQ(1, EntriesWith(log, read + "subD4, -1, 0\n"));
  EXPECT_EQ(1, EntriesWith(log, read + "subD5, -1, 0\n"));
  EXPECT_EQ(1, EntriesWith(log, read + "subD2, -1, 3\n"));
  // Each entry left out is named in an error line; valid ones are not.
  for (const char* key : {"tbD.1", "tbD.2", "tbD.3", "tbD.4", "tbD.5", "tbE.0"}) {
    int n = 0;
    for (const LogEntry& e : ParseLog(log)) n += Contains(e.message, "Error!") && Contains(e.message, key);
    EXPECT_EQ(1, n) << key;
  }
  for (const char* key : {"tbD.0", "tbD.6", "tbD.7", "tbC.0", "tbE.1"}) {
    int n = 0;
    for (const LogEntry& e : ParseLog(log)) n += Contains(e.message, "Error!") && Contains(e.message, key);
    EXPECT_EQ(0, n) << key;
  }
  EXPECT_EQ(0, EntriesWith(log, "subD7")) << "an index beyond the count is not read";
  EXPECT_EQ(1, EntriesWith(log, "table name of 300 characters too long"));
  EXPECT_EQ(0, EntriesWith(log, "subL")) << "the long table's entries are not read";
}

// A sub-table name is one word whatever its length: the entry is taken whole or
// left out, never read as a shorter name with the word's tail as its start.
TEST_F(InProcessTest, ALongSubTableNameIsNeverSplitIntoOtherNumbers) {
  WriteCatalogue(RealtimeDb(), {Sensor(1, 2304)});
  const std::string digitsAfter = std::string(127, 'a') + "12";  // 129 characters
  const std::string lettersAfter(140, 'b');
  TelvorIni ini(false, false, false);
  ASSERT_GE(ini.LoadData("[SMS]\n2304=tbG\n[SMSubTables]\ntbG.n=2\ntbG.0=" + digitsAfter + " 3 4\ntbG.1=" +
                         lettersAfter + " 1 1\n"),
            0);
  std::unique_ptr<CatalogueProbe> ch(new CatalogueProbe());
  ch->setIniFileHandle(&ini);
  ch->SetTcp("127.0.0.1", FreePort());
  ASSERT_EQ(0, ch->start());

  SubTables got;
  auto it = ch->m_subTables.find("tbG");
  if (it != ch->m_subTables.end()) got = Entries(it->second);
  for (const auto& e : got) {
    EXPECT_TRUE(e == std::make_tuple(digitsAfter, 3, 4) || e == std::make_tuple(lettersAfter, 1, 1))
        << "entry (" << std::get<0>(e).size() << " characters, " << std::get<1>(e) << ", " << std::get<2>(e)
        << ") is neither value of the settings";
  }
}

TEST_F(InProcessTest, CatalogueLoadIsTriedThreeTimesWithPauses) {
  struct Case {
    const char* name;
    bool database;
    std::vector<SmRow> rows;
    bool rowsAfterFirstTry;
    std::vector<int> loads;
    Millis atLeast;
    bool error;
  } cases[] = {
      {"rows at once", true, Sensors({1, 2}), false, {2}, Millis(0), false},
      {"rows after the first try", true, {}, true, {0, 2}, Millis(450), false},
      {"no rows", true, {}, false, {0, 0, 0}, Millis(1400), true},
      {"no database", false, {}, false, {-1, -1, -1}, Millis(1400), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    unlink(RealtimeDb().c_str());
    if (k.database) WriteCatalogue(RealtimeDb(), k.rows);
    int errorsBefore = EntriesWith(Log(), kNoCatalogue);

    std::unique_ptr<CatalogueProbe> ch(new CatalogueProbe());
    if (k.rowsAfterFirstTry) {
      ch->afterLoad = [&](int n) {
        if (n == 1) WriteCatalogue(RealtimeDb(), Sensors({1, 2}));
      };
    }
    ch->SetTcp("127.0.0.1", FreePort());
    auto begin = Clock::now();
    ASSERT_EQ(0, ch->start()) << "the channel runs without a catalogue too";
    auto took = std::chrono::duration_cast<Millis>(Clock::now() - begin);
    EXPECT_EQ(k.loads, ch->loads);
    EXPECT_GE(took.count(), k.atLeast.count()) << "the pauses after failed tries";
    EXPECT_EQ(errorsBefore + (k.error ? 1 : 0), EntriesWith(Log(), kNoCatalogue));
    EXPECT_EQ(k.error ? 0u : 2u, ch->m_sidList.size());
    EXPECT_EQ(k.database, FileExists(RealtimeDb()));
  }
}

// A channel that is never started: it records what the splitter hands on.
class SplitRecorder : public CModbusDat0 {
public:
  struct Call {
    int slave, function, tid, address, quantity;
    std::string rest;
    bool operator==(const Call& o) const {
      return std::tie(slave, function, tid, address, quantity, rest) ==
             std::tie(o.slave, o.function, o.tid, o.address, o.quantity, o.rest);
    }
  };

  void OnModbusTcpMsg(_sft& sft, int address, int quantity, const uint8_t* rest) override {
    calls.push_back({sft.slave, sft.function, sft.t_id, address, quantity,
                     std::string(reinterpret_cast<const char*>(rest), static_cast<size_t>(m_restAvail))});
  }

  std::vector<Call> calls;
};

void PrintTo(const SplitRecorder::Call& c, std::ostream* os) {
  *os << "{unit " << c.slave << ", fc " << c.function << ", tid " << c.tid << ", address " << c.address
      << ", quantity " << c.quantity << ", rest [" << Hex(c.rest) << "]}";
}

TEST(SplitterInProcessTest, FieldsPastTheBlockReadAsZeroAndNothingPastItIsRead) {
  struct Case {
    const char* name;
    const char* block;
    std::vector<SplitRecorder::Call> calls;
  } cases[] = {
      {"a whole frame", "00 01 00 00 00 06 11 03 80 00 00 01", {{0x11, 3, 1, 0x8000, 1, ""}}},
      {"address and quantity past the block", "00 02 00 00 00 02 11 03", {{0x11, 3, 2, 0, 0, ""}}},
      {"the quantity's low byte past the block", "00 03 00 00 00 05 11 03 12 34 56",
       {{0x11, 3, 3, 0x1234, 0x5600, ""}}},
      {"the bytes after the quantity", "00 04 00 00 00 0B 11 10 80 03 00 02 04 0A 0B 0C 0D",
       {{0x11, 0x10, 4, 0x8003, 2, B("04 0A 0B 0C 0D")}}},
      {"a length that reaches past the block", "00 04 00 00 00 0B 11 10 80 03 00 02 04 0A 0B", {}},
      // The length says 6, the bytes behind belong to the block all the same; the
      // next "frame" then reaches past the block.
      {"bytes behind a short length", "00 05 00 00 00 06 11 10 80 03 00 02 04 0A 0B 0C 0D",
       {{0x11, 0x10, 5, 0x8003, 2, B("04 0A 0B 0C 0D")}}},
      {"a 6-byte frame at the end", "00 06 00 00 00 00", {}},
      {"a header cut short", "00 06 00 00 00", {}},
      {"one byte", "00", {}},
      {"two frames",
       "00 07 00 00 00 06 01 03 00 00 00 02 00 08 00 00 00 06 02 04 00 01 00 01",
       {{1, 3, 7, 0, 2, B("00 08 00 00 00 06 02 04 00 01 00 01")}, {2, 4, 8, 1, 1, ""}}},
      {"protocol 1, function 0, then a frame",
       "00 09 00 01 00 06 01 03 00 00 00 01 00 0A 00 00 00 06 01 00 00 00 00 01 00 0B 00 00 00 02 05 41",
       {{5, 0x41, 0x0B, 0, 0, ""}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SplitRecorder ch;
    std::string bytes = B(k.block);
    // A block of exactly its size: the sanitizer build reports any read past it.
    std::unique_ptr<uint8_t[]> block(new uint8_t[bytes.size()]);
    memcpy(block.get(), bytes.data(), bytes.size());
    ch.SplitFrames(block.get(), static_cast<int>(bytes.size()));
    EXPECT_EQ(k.calls, ch.calls);
  }
}

TEST_F(InProcessTest, SensorListNeverWritesMoreThanOneAnswerHolds) {
  CatalogueProbe ch;
  for (int s = 1; s <= 10300; ++s) ch.m_sidList.push_back(static_cast<uint16_t>(s));
  _sft sft{1, 3, 7};
  struct Case {
    int start, quantity, bytes, firstSid;
  } cases[] = {
      {0, 0xFFFF, 20478, 1}, {0, 10239, 20478, 1}, {0, 10240, 20478, 1}, {5, 3, 6, 6},
      {10290, 0xFFFF, 20, 10291}, {10300, 1, 0, 0}, {0xFFFF, 0xFFFF, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("start " + std::to_string(k.start) + " quantity " + std::to_string(k.quantity));
    // Exactly one answer's data: the sanitizer build reports a write past it.
    std::unique_ptr<uint8_t[]> out(new uint8_t[regmap::kAnswerDataMax]);
    int n = ch.GetSensorIDList(sft, static_cast<uint16_t>(k.start), static_cast<uint16_t>(k.quantity), out.get());
    EXPECT_EQ(k.bytes, n);
    if (n > 0) {
      EXPECT_EQ(k.firstSid, byteorder::get16(out.get()));
      EXPECT_EQ(k.firstSid + n / 2 - 1, byteorder::get16(out.get() + n - 2)) << "consecutive SIDs up to the last";
    }
  }
  EXPECT_EQ(1, sft.slave);
  EXPECT_EQ(3, sft.function) << "the request's identity is not changed";
  EXPECT_EQ(7, sft.t_id);
}

// A channel that serves a client socket the test gives it, whatever state it is in.
class GivenClientChannel : public CModbusDat0 {
public:
  explicit GivenClientChannel(int fd) : m_given(fd) {}
  ~GivenClientChannel() override { Close(); }

  int CheckClientConnect() override {
    if (m_given >= 0) {
      m_socketClient = m_given;  // the channel closes it from now on
      m_given = -1;
    }
    std::this_thread::sleep_for(10ms);  // the pace of a pass
    return 1;
  }

private:
  int m_given;
};

TEST_F(InProcessTest, AFailedReceiveIsLogged) {
  WriteCatalogue(RealtimeDb(), Sensors({1}));
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(0, bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, listen(listener, 1));
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<struct sockaddr*>(&addr), &len));
  TcpClient peer;
  ASSERT_TRUE(peer.Connect(ntohs(addr.sin_port)));
  int served = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  ASSERT_GE(served, 0);
  peer.Reset();  // the served socket's next receive fails with ECONNRESET

  std::unique_ptr<GivenClientChannel> ch(new GivenClientChannel(served));
  ch->SetTcp("127.0.0.1", FreePort());
  ASSERT_EQ(0, ch->start());
  char line[128];
  snprintf(line, sizeof line, "[CModbusDat0::run] recv error: %d %s\n", ECONNRESET, strerror(ECONNRESET));
  EXPECT_TRUE(WaitForLog(line)) << Log();
  ch.reset();
  EXPECT_EQ(1, EntriesWith(Log(), line)) << "later receives see the end of the stream, no error";
}

TEST_F(InProcessTest, WithoutAModbusContextTheChannelDoesNotStart) {
  WriteCatalogue(RealtimeDb(), Sensors({1}));
  // The library keeps the address in 16 bytes and refuses an empty one.
  for (const char* ip : {"127.000.000.0001", ""}) {
    SCOPED_TRACE(std::string("ip \"") + ip + "\"");
    RemoveQueue();
    int port = FreePort();
    int errorsBefore = EntriesWith(Log(), "ERROR CModbusDat0::TcpConnect");
    {
      CModbusDat0 ch;
      ch.SetTcp(ip, port);
      EXPECT_EQ(-1, ch.start());
      EXPECT_EQ(errorsBefore + 1, EntriesWith(Log(), "ERROR CModbusDat0::TcpConnect"));
      EXPECT_FALSE(QueueExists()) << "no queue for a channel that did not start";
      TcpClient c;
      EXPECT_FALSE(c.Connect(port, 200ms)) << "nothing listens";
    }
    EXPECT_EQ(0, EntriesWith(Log(), "[CModbusDat0::LoadSMItems]")) << "no catalogue";
  }
}

TEST_F(InProcessTest, DeletingAStartedChannelEndsItsWorker) {
  WriteCatalogue(RealtimeDb(), Sensors(kTwelve));
  enum Mode { kNoClient, kIdleClient, kBusyClient, kCloseFirst };
  struct Case {
    const char* name;
    Mode mode;
  } cases[] = {
      {"worker waiting for a client", kNoClient},
      {"client connected", kIdleClient},
      {"client sending requests", kBusyClient},
      {"Close, then delete, with a client connected", kCloseFirst},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    int port = FreePort();
    CModbusDat0* ch = new CModbusDat0();
    ch->SetTcp("127.0.0.1", port);
    ASSERT_EQ(0, ch->start());
    ASSERT_TRUE(QueueExists());

    TcpClient client;
    std::atomic<bool> stopSending{false};
    std::atomic<int> answered{0};
    std::thread sender;
    if (k.mode == kNoClient) {
      std::this_thread::sleep_for(200ms);  // biases the case towards the wait in accept
    } else {
      ASSERT_TRUE(client.Connect(port));
      Exchange(client, CountRequest(1), CountAnswer(1, 12));
      if (k.mode == kBusyClient) {
        int fd = client.fd();
        sender = std::thread([fd, &stopSending, &answered] {
          const std::string req = CountRequest(2);
          char buf[256];
          while (!stopSending) {
            if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) <= 0) break;
            if (recv(fd, buf, sizeof buf, 0) <= 0) break;
            ++answered;
          }
        });
        EXPECT_TRUE(WaitUntil([&] { return answered > 20; }, kDeadline)) << "the channel does not serve";
      } else {
        std::this_thread::sleep_for(300ms);  // biases the case towards the wait for data
      }
    }

    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([ch, done, closeFirst = k.mode == kCloseFirst] {
      if (closeFirst) ch->Close();
      delete ch;
      *done = true;
    }).detach();
    bool ended = WaitUntil([&] { return done->load(); }, kDeadline);
    if (!ended) workerLeftRunning_ = true;
    EXPECT_TRUE(ended) << "the delete does not return";
    stopSending = true;
    if (sender.joinable()) {
      shutdown(client.fd(), SHUT_RDWR);
      sender.join();
    }
    ASSERT_TRUE(ended);
    EXPECT_FALSE(QueueExists()) << "the queue goes with the channel";
    if (k.mode != kNoClient && k.mode != kBusyClient) {
      char b;
      EXPECT_EQ(0, recv(client.fd(), &b, 1, 0)) << "the client's connection is closed";
    }
  }
}

// The queue when a channel ends, and when it is started again: removed only when
// the channel made it (no queue of the key was there, or it made the queue again
// after the main service had removed it) and no message waits in it.
TEST_F(InProcessTest, TheQueueGoesOnlyWhenTheChannelMadeItAndNoMessageWaits) {
  WriteCatalogue(RealtimeDb(), Sensors(kTwelve));
  enum Made { kByOther, kByChannel, kAgainByChannel };
  struct Case {
    const char* name;
    Made made;
    bool message;
    bool startAgain;  // else deleted
    bool removed;
  } cases[] = {
      {"another's queue, deleted", kByOther, false, false, false},
      {"another's queue with a message, deleted", kByOther, true, false, false},
      {"another's queue, started again", kByOther, false, true, false},
      {"its own queue, deleted", kByChannel, false, false, true},
      {"its own queue with a message, deleted", kByChannel, true, false, false},
      {"its own queue, started again", kByChannel, false, true, true},
      {"its own queue with a message, started again", kByChannel, true, true, false},
      {"its own queue made again for a write, deleted", kAgainByChannel, false, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RemoveQueue();
    if (k.made == kByOther) {
      ASSERT_GE(msgget(regmap::kQueueKey, IPC_CREAT | 0666), 0);
    }
    const int port = FreePort();
    std::unique_ptr<CModbusDat0> ch(new CModbusDat0());
    ch->SetTcp("127.0.0.1", port);
    ASSERT_EQ(0, ch->start());
    if (k.made == kAgainByChannel) {
      RemoveQueue();  // the main service went; a write makes the queue again
      TcpClient c;
      ASSERT_TRUE(c.Connect(port));
      Exchange(c, Request(1, 1, 6, 0x8003, 5), B("00 01 00 00 00 06 01 06 80 03 00 05"));
      EXPECT_EQ(3, OnlyMessage()) << "the write's message";
    }
    const int id = QueueId();
    ASSERT_GE(id, 0);
    if (k.message) {
      ASSERT_TRUE(PutMessage(id, 77));
    }

    if (k.startAgain) {
      ch->Close();
      ch->SetTcp("127.0.0.1", port);
      ASSERT_EQ(0, ch->start());
      const int now = QueueId();
      EXPECT_EQ(k.removed, now != id) << "queue " << id << " then " << now;
      EXPECT_GE(now, 0) << "the channel runs with a queue";
    } else {
      ch.reset();
      EXPECT_EQ(k.removed, QueueId() < 0);
    }
    if (!k.removed) {
      EXPECT_EQ(k.message ? 77 : -1, OnlyMessage()) << "its messages changed";
    }
  }
  RemoveQueue();
}

}  // namespace
}  // namespace testsupport
