// The Modbus data server channel ("ModbusDat0") in-process, where the catalogue's
// members, a given client socket or an exact-size block show what the wire cannot:
// the catalogue built from the settings and its loads, the frame splitter's fields,
// the sensor list's bound, a failed receive, a channel without a Modbus context,
// the end of a started channel, and when the queue goes with it. Databases are
// small SQLite files made here (tests/support/Catalogue.h).
//
// The program runs in a System V queue namespace of its own: the channel's queue
// key never meets the machine's queue.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/dataserver/ModbusDat0.h"
#include "gateway/io/ModbusIo.h"
#include "protocol/ByteOrder.h"
#include "protocol/RegisterMap.h"
#include "tests/support/Catalogue.h"
#include "tests/support/Constants.h"
#include "tests/support/Files.h"
#include "tests/support/Frames.h"
#include "tests/support/LogEntries.h"
#include "tests/support/MainService.h"
#include "tests/support/Ports.h"
#include "tests/support/PrivateQueues.h"
#include "tests/support/TcpClient.h"
#include "tests/support/TempDir.h"
#include "tests/support/Text.h"
#include "tests/support/WaitUntil.h"
#include "zqPub/zqLog.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Sends one request and expects `answer` back.
void Exchange(TcpClient& c, const std::string& request, const std::string& answer) {
  ASSERT_TRUE(c.Send(request));
  EXPECT_EQ(Hex(answer), Hex(c.Read(answer.size(), kDeadline)));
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

  // What the splitter hands on and keeps when `stream` comes in receives that end
  // at the offsets `cuts` (ascending) and, like a real receive behind the kept
  // bytes, never bring more than the buffer has room for.
  struct Outcome {
    std::vector<Call> calls;
    std::string kept;  // the unfinished frame's bytes
    long skip;         // bytes still to drop of a frame longer than the buffer
  };
  Outcome Feed(const std::string& stream, const std::vector<size_t>& cuts) {
    calls.clear();
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kModbusFrameMax]);
    PartFrame part;
    size_t next = 0;
    for (size_t at = 0; at < stream.size();) {
      while (next < cuts.size() && cuts[next] <= at) ++next;
      size_t end = next < cuts.size() ? cuts[next] : stream.size();
      end = std::min(end, at + static_cast<size_t>(kModbusFrameMax - part.kept));
      memcpy(buffer.get() + part.kept, stream.data() + at, end - at);
      SplitReceived(buffer.get(), static_cast<int>(end - at), &part);
      at = end;
    }
    return {calls, std::string(reinterpret_cast<const char*>(buffer.get()), static_cast<size_t>(part.kept)),
            part.skip};
  }

  std::vector<Call> calls;
};

void PrintTo(const SplitRecorder::Call& c, std::ostream* os) {
  *os << "{unit " << c.slave << ", fc " << c.function << ", tid " << c.tid << ", address " << c.address
      << ", quantity " << c.quantity << ", rest [" << Hex(c.rest) << "]}";
}

TEST(SplitterInProcessTest, FieldsPastTheFrameReadAsZeroAndNothingPastItIsRead) {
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
      // The length says 6: the bytes behind are not the frame's; the next "frame"
      // then reaches past the block.
      {"bytes behind a short length", "00 05 00 00 00 06 11 10 80 03 00 02 04 0A 0B 0C 0D",
       {{0x11, 0x10, 5, 0x8003, 2, ""}}},
      {"a length that ends inside the quantity", "00 0C 00 00 00 05 11 03 12 34 56 78",
       {{0x11, 3, 0x0C, 0x1234, 0x5600, ""}}},
      {"a 6-byte frame at the end", "00 06 00 00 00 00", {}},
      {"a header cut short", "00 06 00 00 00", {}},
      {"one byte", "00", {}},
      {"two frames",
       "00 07 00 00 00 06 01 03 00 00 00 02 00 08 00 00 00 06 02 04 00 01 00 01",
       {{1, 3, 7, 0, 2, ""}, {2, 4, 8, 1, 1, ""}}},
      // Fields past a frame's end read as 0, never as the next frame's bytes.
      {"length 1, then a frame", "00 0D 00 00 00 01 07 00 0E 00 00 00 06 01 03 80 00 00 01",
       {{1, 3, 0x0E, 0x8000, 1, ""}}},
      {"length 0, then a frame", "00 0D 00 00 00 00 00 0E 00 00 00 06 01 03 80 00 00 01",
       {{1, 3, 0x0E, 0x8000, 1, ""}}},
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

// A frame is taken by its MBAP length however the receives cut the stream: every
// cut hands on the same frames, field for field, and keeps the same unfinished
// frame as the stream received whole. The first stream is a read whose length
// (300) takes in the request behind it; the others a function code 0 and a
// protocol 1 with lengths that hold requests, lengths 0 and 1, several frames of
// every kind, a frame left unfinished, and one longer than the receive buffer.
TEST(SplitterInProcessTest, EveryCutHandsOnTheFramesOfTheWholeStream) {
  const std::string swallowing = W(0x1111) + W(0) + W(300) + B("01 03 80 00 00 01") + std::string(88, '\0') +
                                 W(0x2222) + W(0) + W(6) + B("01 03 80 00 00 01") + std::string(194, '\0') +
                                 Req(0x3333, 3, 0x8000, 1);
  const std::string inside = Req(0xE001, 3, 0x8000, 1);
  const std::string longFrame = W(0x0601) + W(0) + W(0xFFFF) + B("01 03") + std::string(0xFFFD, '\x05');
  const size_t longEnd = longFrame.size();  // 65541
  struct Case {
    const char* name;
    std::string stream;
    std::vector<int> tids;       // of the frames handed on, the stream whole
    size_t kept;                 // bytes of the unfinished frame at the end
    std::vector<size_t> cuts;    // the single cuts tried; none: at every offset
  } cases[] = {
      {"a read of length 300 before two reads", swallowing, {0x1111, 0x3333}, 0, {}},
      {"function 0 and protocol 1 holding requests",
       W(0x21) + W(0) + W(14) + B("01 00") + inside + W(0x22) + W(1) + W(14) + B("01 03") + inside +
           Req(0x23, 3, 0x8000, 1),
       {0x23}, 0, {}},
      {"lengths 1 and 0 between requests",
       B("00 31 00 00 00 01 07") + Req(0x32, 3, 0x8000, 1) + B("00 33 00 00 00 00") + Req(0x34, 4, 0x0100, 2),
       {0x32, 0x34}, 0, {}},
      {"several frames of every kind, the last unfinished",
       Req(0x41, 16, 0x8003, 3, B("06 01 02 03 04 05 06")) + Req(0x42, 0x41, 0x0100, 6, L(100) + L(200)) +
           Req(0x43, 6, 0x8003, 5) + Req(0x44, 0x2B, 0, 0, std::string(40, '\x07')) + Req(0x45, 3, 0x8000, 1).substr(0, 9),
       {0x41, 0x42, 0x43, 0x44}, 9, {}},
      {"a frame longer than the buffer, then a read", longFrame + Req(0x0602, 3, 0x8000, 1), {0x0602}, 0,
       {1, 5, 6, 7, 8, 12, 100, 20486, 20487, 20488, 40974, 40975, longEnd - 1, longEnd, longEnd + 1, longEnd + 6,
        longEnd + 11}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SplitRecorder ch;
    const SplitRecorder::Outcome whole = ch.Feed(k.stream, {});
    std::vector<int> tids;
    for (const SplitRecorder::Call& c : whole.calls) tids.push_back(c.tid);
    EXPECT_EQ(k.tids, tids);
    EXPECT_EQ(k.kept, whole.kept.size());
    EXPECT_EQ(0, whole.skip);

    std::vector<std::vector<size_t>> runs;
    if (k.cuts.empty()) {
      std::vector<size_t> everyByte;
      for (size_t at = 1; at < k.stream.size(); ++at) {
        runs.push_back({at});
        everyByte.push_back(at);
      }
      runs.push_back(everyByte);  // a receive for every byte
    } else {
      for (size_t at : k.cuts) runs.push_back({at});
    }
    [&] {  // the first cut that differs, for each stream
      for (const std::vector<size_t>& cuts : runs) {
        SCOPED_TRACE(cuts.size() == 1 ? "cut after " + std::to_string(cuts[0]) + " bytes" : "a receive per byte");
        const SplitRecorder::Outcome cut = ch.Feed(k.stream, cuts);
        ASSERT_EQ(whole.calls, cut.calls);
        ASSERT_EQ(Hex(whole.kept), Hex(cut.kept));
        ASSERT_EQ(whole.skip, cut.skip);
      }
    }();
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
  WriteCatalogue(RealtimeDb(), Sensors(Twelve()));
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
  // Paced, and served as bytes come (key "pace" 0), where only the wait set's wait
  // of up to 100 ms lets the worker see the stop.
  for (int pace : {1, 0}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.name) + ", pace " + std::to_string(pace));
      int port = FreePort();
      CModbusDat0* ch = new CModbusDat0();
      ch->SetTcp("127.0.0.1", port);
      ch->SetPace(pace);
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
}

// The queue when a channel ends, and when it is started again: removed only when
// the channel made it (no queue of the key was there, or it made the queue again
// after the main service had removed it) and no message waits in it.
TEST_F(InProcessTest, TheQueueGoesOnlyWhenTheChannelMadeItAndNoMessageWaits) {
  WriteCatalogue(RealtimeDb(), Sensors(Twelve()));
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
