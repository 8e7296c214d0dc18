// telvor-query, the technician's client, run as a child process like a technician
// runs it (tests/support/QueryRun.h), against the real daemon serving the fixture
// unit (scripts/make_unit.py), for every command and output form: count, list and
// time, real-time blocks, history records, the raw frames, error answers, writes
// and the clock. One unit serves all the cases (the program is one CTest test).
// (Against a scripted peer of the test's own: QueryPeerTest.)
//
// Expected output is computed from make_unit.py's summary and the formulas its
// docstring gives. The program runs in a System V queue namespace of its own, so
// the daemons' queue key 0x8000 never meets the machine's queue and the test can
// read what the writes pass to the main service. The clock commands `date` and
// `hwclock` are stubs first in the daemon's PATH: the machine's clock is never set.

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Constants.h"
#include "tests/support/FixtureUnit.h"
#include "tests/support/Frames.h"
#include "tests/support/MainService.h"
#include "tests/support/QueryRun.h"
#include "tests/support/TcpClient.h"
#include "tests/support/Text.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------
// The fixture unit and its daemon.

class Unit : public FixtureUnit {
public:
  explicit Unit(const std::string& options = "") : FixtureUnit(options) {}

  // The client's options that reach this unit.
  std::vector<std::string> At() const { return {"--port", std::to_string(port()), "--timeout", "10"}; }

  // A sensor's real-time row as the summary gives it: numbers, and time texts
  // without their quotes.
  std::vector<std::string> Row(int sid) const {
    std::vector<std::string> out;
    std::smatch m;
    std::regex line("\\{\"sid\": " + std::to_string(sid) + ", [^\\n]*\"row\": \\[([^\\]]*)\\]");
    if (!std::regex_search(summary(), m, line)) return out;
    std::istringstream in(m[1].str());
    for (std::string item; std::getline(in, item, ',');) {
      size_t a = item.find_first_not_of(" \"");
      size_t b = item.find_last_not_of(" \"");
      out.push_back(a == std::string::npos ? "" : item.substr(a, b - a + 1));
    }
    return out;
  }

  // Seconds of the oldest history record of a sensor (record r is 60 r seconds later).
  long long HistoryStart(int sid) const {
    std::smatch m;
    std::regex line("\"sid\": " + std::to_string(sid) + ", \"records\": \\d+, \"first\": \"[^\"]*\", \"first_utc\": (\\d+)");
    return std::regex_search(summary(), m, line) ? std::stoll(m[1].str()) : -1;
  }
};

// ---------------------------------------------------------------------------------

class QueryTest : public FixtureUnitTest {
protected:
  void SetUp() override {
    if (QueryPath().empty()) GTEST_SKIP() << "built without telvor-query";
    FixtureUnitTest::SetUp();
  }

  // The shared unit: 1600 history records of SID 1, more than one answer carries.
  Unit& Use() { return static_cast<Unit&>(UseShared([] { return new Unit("--history-rows 1600"); })); }
  Unit& Own(const std::string& options) { return static_cast<Unit&>(UseOwn(new Unit(options))); }
};

// ---------------------------------------------------------------------------------
// Against the daemon: count, list, time.

TEST_F(QueryTest, CountListAndTimeInTableAndCsv) {
  Unit& u = Use();
  const std::vector<int> sids = u.Sids();
  ASSERT_EQ(13u, sids.size()) << u.summary();

  Result r = Query(With(u.At(), {"count"}));
  EXPECT_EQ(kOk, r.status) << r.err;
  EXPECT_EQ("sensors\n     13\n", r.out);
  EXPECT_EQ("sensors\n13\n", Query(With(u.At(), {"--csv", "count"})).out);

  std::string csv = "position,sid,register\n";
  for (size_t i = 0; i < sids.size(); ++i) {
    csv += std::to_string(i) + "," + std::to_string(sids[i]) + "," + HexWord(sids[i] << 8) + "\n";
  }
  r = Query(With(u.At(), {"list", "--csv"}));
  EXPECT_EQ(kOk, r.status) << r.err;
  EXPECT_EQ(csv, r.out);
  // The table: a header, then one aligned line per sensor.
  r = Query(With(u.At(), {"list"}));
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(sids.size() + 1, lines.size()) << r.out;
  EXPECT_EQ("position  sid  register", lines[0]);
  EXPECT_EQ("      12   " + std::to_string(sids[12]) + "  " + HexWord(sids[12] << 8), lines[13]);

  long long before = Now();
  r = Query(With(u.At(), {"--csv", "time"}));
  long long after = Now();
  EXPECT_EQ(kOk, r.status) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, std::regex("seconds,local time,unit - this computer\n"
                                                    "(\\d+),([^,]+),([-+]?\\d+) s\n")))
      << r.out;
  long long unit = std::stoll(m[1].str());
  EXPECT_GE(unit, before - 2);
  EXPECT_LE(unit, after + 2);
  EXPECT_EQ(LocalText(unit), m[2].str());
  EXPECT_LE(std::abs(std::stoi(m[3].str())), 2);
}

TEST_F(QueryTest, ListLongerThanOneAnswer) {
  // 12000 SIDs: more than the 10239 of one answer, whose count byte holds only the
  // low 8 bits of its length.
  Unit& u = Own("--sensors 12000");
  const std::vector<int> sids = u.Sids();
  ASSERT_EQ(12000u, sids.size());
  std::string csv = "position,sid,register\n";
  for (size_t i = 0; i < sids.size(); ++i) {
    csv += std::to_string(i) + "," + std::to_string(sids[i]) + "," + (sids[i] <= 255 ? HexWord(sids[i] << 8) : "-") +
           "\n";
  }
  Result r = Query(With(u.At(), {"--csv", "list"}));
  EXPECT_EQ(kOk, r.status) << r.err;
  EXPECT_EQ(csv, r.out);
  // --raw: the count, then the list in two answers.
  r = Query(With(u.At(), {"--raw", "list"}));
  std::vector<std::string> frames = Lines(r.out);
  ASSERT_EQ(3u, frames.size());
  EXPECT_EQ(Hex(Answer(1, 3, W(12000))), frames[0]);
  std::string first, second;
  for (size_t i = 0; i < 10239; ++i) first += W(sids[i]);
  for (size_t i = 10239; i < sids.size(); ++i) second += W(sids[i]);
  EXPECT_EQ(Hex(Answer(2, 3, first)), frames[1]);
  EXPECT_EQ(Hex(Answer(3, 3, second)), frames[2]);
}

// ---------------------------------------------------------------------------------
// Real-time blocks.

// The expected CSV of a block: the header of the summary's row, value fields
// first .. last - 1 (4 bytes for field 4 of a card log), then the detail words.
std::string BlockCsv(const std::vector<std::string>& row, int first, int last, bool cardLog,
                     const std::vector<int>& detail) {
  auto word = [](const std::string& name, int w) {
    return name + "," + std::to_string(w) + "," + HexWord(w) + "," +
           (w >= 0x8000 ? "signed " + std::to_string(w - 0x10000) : "") + "\n";
  };
  auto time = [](const std::string& name, const std::string& text) {
    long long s = Local(text);
    return name + "," + std::to_string(s) + "," + HexLong(s) + "," + text + "\n";
  };
  std::string s = "field,value,hex,text\n";
  for (int c = 0; c < 8; ++c) {
    s += c == 5 ? time("DateUpd", row[5]) : word("col " + std::to_string(c), std::stoi(row[static_cast<size_t>(c)]));
  }
  for (int j = first; j < last && 8 + j < static_cast<int>(row.size()); ++j) {
    const std::string& v = row[static_cast<size_t>(8 + j)];
    s += cardLog && j == 4 ? time("field 4", v) : word("field " + std::to_string(j), std::stoi(v));
  }
  for (size_t k = 0; k < detail.size(); ++k) s += word("detail " + std::to_string(k), detail[k]);
  return s;
}

// The detail words of a sensor's block: what a read with no value field carries
// after the 18-byte header, asked on the test's own connection.
std::vector<int> DetailWords(int port, int sid) {
  TcpClient c;
  std::vector<int> out;
  if (!c.Connect(port, kDeadline)) return out;
  c.Send(W(9) + W(0) + W(6) + Bytes({1, 4}) + W(sid << 8) + W(0));
  std::string head = c.Read(6, kDeadline);
  if (head.size() < 6) return out;
  std::string rest = c.Read(static_cast<size_t>(WordAt(head, 4)), kDeadline);
  for (size_t at = 3 + 18; at + 1 < rest.size(); at += 2) out.push_back(WordAt(rest, at));
  return out;
}

TEST_F(QueryTest, BlockNamesHeaderValueFieldsAndDetail) {
  Unit& u = Use();
  const std::vector<int> detail1 = DetailWords(u.port(), 1);
  ASSERT_EQ(11u, detail1.size());  // three rows of tbAnalogCal and one of tbAnalogLimit
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int sid, first, last;
    bool cardLog;
    std::vector<int> detail;
  } cases[] = {
      {"all value fields, then the detail", {"block", "1"}, 1, 0, 6, false, detail1},
      {"a window of value fields", {"block", "1", "2", "3"}, 1, 2, 5, false, detail1},
      {"a window reaching past the last field", {"block", "0x01", "4", "100"}, 1, 4, 6, false, detail1},
      {"start beyond the value fields", {"block", "1", "200", "5"}, 1, 0, 0, false, detail1},
      {"count 0: header and detail", {"block", "1", "0", "0"}, 1, 0, 0, false, detail1},
      {"no detail rows", {"block", "4", "1", "2"}, 4, 1, 3, false, {}},
      {"card log: field 4 is a time", {"--card-log", "block", "5"}, 5, 0, 6, true, {}},
      {"card log window around the time", {"block", "5", "3", "3", "--card-log"}, 5, 3, 6, true, {}},
      {"header only (8 columns)", {"block", "7"}, 7, 0, 0, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> row = u.Row(c.sid);
    ASSERT_GE(row.size(), 8u) << u.summary();
    Result r = Query(With(u.At(), With({"--csv"}, c.args)));
    EXPECT_EQ(kOk, r.status) << r.err;
    EXPECT_EQ(BlockCsv(row, c.first, c.last, c.cardLog, c.detail), r.out);
  }

  // The table: a line naming what the block holds, then aligned columns with the
  // time as local date and time.
  Result r = Query(With(u.At(), {"block", "1"}));
  EXPECT_EQ(kOk, r.status) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(2u + 8 + 6 + 11, lines.size()) << r.out;
  EXPECT_EQ("sensor 1 (register 0x0100): value fields 0 to 5, 11 detail words", lines[0]);
  EXPECT_EQ("field           value  hex         text", lines[1]);
  const std::vector<std::string> row = u.Row(1);
  const long long when = Local(row[5]);
  EXPECT_EQ("DateUpd    " + std::to_string(when) + "  " + HexLong(when) + "  " + row[5], lines[7]);
  EXPECT_EQ("detail 10          " + std::to_string(detail1[10]) + "  " + HexWord(detail1[10]), lines[26]);
  EXPECT_EQ("sensor 7 (register 0x0700): no value field, 0 detail words", Lines(Query(With(u.At(), {"block", "7"})).out)[0]);
}

// ---------------------------------------------------------------------------------
// History records.

// A history record's CSV line: time, seconds, value fields first .. last - 1.
std::string HistoryLine(long long start, int sid, int r, int first, int last, bool cardLog = false) {
  long long t = start + 60LL * r;
  std::string s = LocalText(t) + "," + std::to_string(t);
  for (int k = first; k < last; ++k) {
    s += "," + (cardLog && k == 4 ? LocalText(t - 30) : std::to_string((sid * 10000L + r * 10 + k) % 65536));
  }
  return s + "\n";
}

std::string HistoryHeader(int first, int last) {
  std::string s = "time,seconds";
  for (int k = first; k < last; ++k) s += ",field " + std::to_string(k);
  return s + "\n";
}

TEST_F(QueryTest, HistoryRecordsNewestFirst) {
  Unit& u = Use();
  const long long s1 = u.HistoryStart(1);
  const long long s5 = u.HistoryStart(5);
  const long long s6 = u.HistoryStart(6);
  ASSERT_GT(s1, 0) << u.summary();
  auto text = [](long long t) { return LocalText(t); };
  auto records = [](long long start, int sid, int newest, int oldest, int first, int last, bool cardLog = false) {
    std::string s;
    for (int r = newest; r >= oldest; --r) s += HistoryLine(start, sid, r, first, last, cardLog);
    return s;
  };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string csv;
  } cases[] = {
      {"window as local text", {"history", "1", text(s1), text(s1 + 300)}, HistoryHeader(0, 6) + records(s1, 1, 5, 0, 0, 6)},
      {"window as seconds, minutes only", {"history", "1", std::to_string(s1 + 60), LocalText(s1 + 180, "%Y-%m-%d %H:%M")},
       HistoryHeader(0, 6) + records(s1, 1, 3, 1, 0, 6)},
      {"value fields 2 to 4", {"history", "1", text(s1), text(s1 + 120), "2", "3"},
       HistoryHeader(2, 5) + records(s1, 1, 2, 0, 2, 5)},
      {"card log: field 4 is a time", {"--card-log", "history", "5", text(s5), text(s5 + 120)},
       HistoryHeader(0, 6) + records(s5, 5, 2, 0, 0, 6, true)},
      {"tbDio: three value fields", {"history", "6", text(s6 + 60), text(s6 + 60)},
       HistoryHeader(0, 3) + records(s6, 6, 1, 1, 0, 3)},
      {"no records in the window", {"history", "1", text(s1 - 7200), text(s1 - 1)}, "time,seconds\n"},
      {"TO before FROM", {"history", "1", text(s1 + 600), text(s1)}, "time,seconds\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = Query(With(u.At(), With({"--csv"}, c.args)));
    EXPECT_EQ(kOk, r.status) << r.err;
    EXPECT_EQ(c.csv, r.out);
    EXPECT_EQ("", r.err);
  }

  // The table: a line naming the records, then aligned columns.
  Result r = Query(With(u.At(), {"history", "1", text(s1), text(s1 + 60)}));
  EXPECT_EQ(kOk, r.status) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(4u, lines.size()) << r.out;
  EXPECT_EQ("sensor 1: 2 records, " + text(s1 + 60) + " back to " + text(s1), lines[0]);
  EXPECT_EQ("time                    seconds  field 0  field 1  field 2  field 3  field 4  field 5", lines[1]);
  EXPECT_EQ(text(s1 + 60) + "  " + std::to_string(s1 + 60) + "    10010    10011    10012    10013    10014    10015",
            lines[2]);
  r = Query(With(u.At(), {"history", "1", text(s1 - 60), text(s1 - 1)}));
  EXPECT_EQ(kOk, r.status);
  EXPECT_EQ("sensor 1: no records from " + text(s1 - 60) + " to " + text(s1 - 1) + "\n", r.out);

  // 1600 records in the window: an answer ends at 20478 bytes (records of 16
  // bytes) or at 1500 records (records of 6 bytes), newest first, and the client
  // says where to go on.
  struct Cut {
    std::vector<std::string> window;
    int records, fields;
  } cuts[] = {{{}, (20478 - 4) / 16, 6}, {{"0", "1"}, 1500, 1}};
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.records);
    r = Query(With(u.At(), With({"--csv", "history", "1", text(s1), text(s1 + 60 * 1600)}, c.window)));
    EXPECT_EQ(kOk, r.status) << r.err;
    lines = Lines(r.out);
    ASSERT_EQ(1u + c.records, lines.size());
    EXPECT_EQ(HistoryLine(s1, 1, 1599, 0, c.fields), lines[1] + "\n");
    const int oldest = 1600 - c.records;
    EXPECT_EQ(HistoryLine(s1, 1, oldest, 0, c.fields), lines.back() + "\n");
    EXPECT_NE(std::string::npos, r.err.find("older records of the window may be missing")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("TO before " + text(s1 + 60LL * oldest))) << r.err;
  }
}

// ---------------------------------------------------------------------------------
// --raw: the answer frames as they came.

TEST_F(QueryTest, RawShowsTheAnswerFrames) {
  Unit& u = Use();
  const std::vector<int> sids = u.Sids();
  const std::vector<std::string> row4 = u.Row(4);
  ASSERT_EQ(12u, row4.size());
  std::string block4;
  for (int c = 0; c < 12; ++c) block4 += c == 5 ? L(Local(row4[5])) : W(std::stoi(row4[static_cast<size_t>(c)]));
  std::string list;
  for (int s : sids) list += W(s);
  const long long s1 = u.HistoryStart(1);
  // Records 1 and 0 of SID 1, fields 0 and 1: 4 registers each.
  std::string hist = W(2) + W(4);
  for (int r = 1; r >= 0; --r) hist += L(s1 + 60 * r) + W(10000 + r * 10) + W(10000 + r * 10 + 1);

  struct Case {
    std::vector<std::string> args;
    std::string frames;
    int status;
  } cases[] = {
      {{"count"}, Hex(Answer(1, 3, W(13))) + "\n", kOk},
      {{"list"}, Hex(Answer(1, 3, W(13))) + "\n" + Hex(Answer(2, 3, list)) + "\n", kOk},
      {{"block", "4"}, Hex(Answer(1, 4, block4)) + "\n", kOk},
      {{"history", "1", std::to_string(s1), std::to_string(s1 + 60), "0", "2"},
       Hex(Frame(1, 0x41, W(static_cast<long>(hist.size())), hist)) + "\n", kOk},
      {{"block", "99"}, Hex(Answer(1, 0x84, W(1))) + "\n", kErrorAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Result r = Query(With(u.At(), With({"--raw"}, c.args)));
    EXPECT_EQ(c.status, r.status) << r.err;
    EXPECT_EQ(c.frames, r.out);
  }
}

// ---------------------------------------------------------------------------------
// Error answers of the daemon.

TEST_F(QueryTest, ErrorAnswersShowTheirMeaning) {
  Unit& u = Use();
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"block", "99"}, "error answer (function 0x84, code 1): unknown sensor"},
      {{"block", "8"}, "(function 0x84, code 4): the sensor's row has fewer than 8 columns"},
      {{"block", "10"}, "(function 0x84, code 5): the sensor's type has no table"},
      {{"block", "9"}, "(function 0x84, code 7): the sensor has no row in its table"},
      {{"history", "99", "2024-06-10", "now"}, "(function 0xC1, code 1): unknown sensor"},
      {{"history", "7", "2024-06-10", "now"}, "(function 0xC1, code 4): the sensor's history table has no value field"},
      {{"history", "10", "2024-06-10", "now"}, "(function 0xC1, code 5): the sensor's type has no table"},
      {{"write-multi", "0x8005", "1", "2"}, "(function 0x90, code FF FF): the register does not take this write"},
      {{"write-multi", "0x8002", "1", "2"}, "(function 0x90, code FF FF)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    for (const char* mode : {"--csv", "--card-log"}) {
      Result r = Query(With(u.At(), With({mode}, c.args)));
      EXPECT_EQ(kErrorAnswer, r.status) << r.err;
      EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
      EXPECT_EQ("", r.out);
    }
  }
}

// ---------------------------------------------------------------------------------
// Writes and the clock.

TEST_F(QueryTest, WritesReachTheMainService) {
  Unit& u = Use();
  struct Case {
    std::vector<std::string> args;
    std::string csv;
    long mtype;
    int32_t code, value;
  } cases[] = {
      {{"write", "0x8004", "0x1234"}, "register,value,hex\n0x8004,4660,0x1234\n", 0x800B, 1, 0x1234},
      // Any other register: code is the register, value high byte x 65536 + low byte.
      {{"write", "16", "-1"}, "register,value,hex\n0x0010,65535,0xFFFF\n", 0x800B, 16, 0xFF * 65536 + 0xFF},
      {{"write-multi", "0x8003", "1", "2", "3", "4", "5", "6"},
       "register,registers,bytes,answer\n0x8003,3,6,01 02 03 04 05 06\n", 0x800C, 1 * 65536 + 2,
       3 * 65536 + 4 * 256 + 5},
      // An odd number of bytes: 4 registers, and the unit answers the 7 bytes.
      {{"write-multi", "0x8004", "0x10", "0x20", "0x30", "0x40", "0x50", "0x60", "0x70"},
       "register,registers,bytes,answer\n0x8004,4,7,10 20 30 40 50 60 70\n", 0x800B, 0x20 * 65536 + 0x30 * 256 + 0x40,
       0x10 * 65536 + 0x50 * 256 + 0x60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Result r = Query(With(u.At(), With({"--csv"}, c.args)));
    EXPECT_EQ(kOk, r.status) << r.err;
    EXPECT_EQ(c.csv, r.out);
    QueueMessage m = NextMessage();
    EXPECT_EQ(76, m.size);
    EXPECT_EQ(c.mtype, m.mtype);
    EXPECT_EQ(c.code, m.code);
    EXPECT_EQ(c.value, m.value);
  }
  Result r = Query(With(u.At(), {"write", "0x8003", "7"}));
  EXPECT_EQ("register  value  hex\n0x8003        7  0x0007\n", r.out);
  EXPECT_EQ(3, NextMessage().code);
}

TEST_F(QueryTest, SetTimeRunsTheClockCommandsOfTheUnit) {
  Unit& u = Use();
  const long long t = 1718020800;  // a moment in June 2024
  struct Case {
    std::vector<std::string> args;
    long long sent;  // -1: this computer's time
  } cases[] = {
      {{"set-time", std::to_string(t)}, t},
      {{"set-time", LocalText(t)}, t},
      {{"set-time", "now"}, -1},
      {{"set-time"}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "no argument");
    u.ClearClockCalls();
    long long before = Now();
    Result r = Query(With(u.At(), With({"--csv"}, c.args)));
    long long after = Now();
    // The stubs leave the clock at the present: a time sent in 2024 is not what the
    // unit answers, and the client says so.
    if (c.sent >= 0) {
      EXPECT_EQ(kFailure, r.status) << r.err;
      EXPECT_TRUE(Contains(r.err, "telvor-query: set-time: the unit's clock was not set: it answers ")) << r.err;
    } else {
      EXPECT_EQ(kOk, r.status) << r.err;
      EXPECT_EQ("", r.err);
    }
    // The clock commands are stubs: the unit's clock, the machine's, goes on unset.
    std::smatch m;
    const std::string calls = u.ClockCalls();
    ASSERT_TRUE(std::regex_match(calls, m, std::regex("date (\\d+)\\.(\\d+)\\.(\\d+)-(\\d+:\\d+:\\d+)\nhwclock -w\n")))
        << calls;
    long long set = Local(m[1].str() + "-" + m[2].str() + "-" + m[3].str() + " " + m[4].str());
    if (c.sent >= 0) {
      EXPECT_EQ(c.sent, set);
    } else {
      EXPECT_GE(set, before - 1);
      EXPECT_LE(set, after + 1);
    }
    ASSERT_TRUE(std::regex_match(r.out, m, std::regex("sent,sent local time,unit now,unit local time\n"
                                                      "(\\d+),([^,]+),(\\d+),([^,]+)\n")))
        << r.out;
    EXPECT_EQ(set, std::stoll(m[1].str()));
    EXPECT_EQ(LocalText(set), m[2].str());
    long long unitNow = std::stoll(m[3].str());
    EXPECT_GE(unitNow, before - 2);
    EXPECT_LE(unitNow, after + 2);
    EXPECT_EQ(LocalText(unitNow), m[4].str());
  }
}

// A unit whose date refuses both forms keeps its time: set-time shows the answer,
// names the difference on standard error and fails.
TEST_F(QueryTest, SetTimeFailsWhenTheUnitKeepsItsTime) {
  Unit& u = Use();
  struct Restore {
    Unit& u;
    ~Restore() { u.SetDateStub(FixtureUnit::DateStub::Any); }
  } restore{u};
  u.SetDateStub(FixtureUnit::DateStub::Refuses);
  u.ClearClockCalls();
  const long long t = 1718020800;  // June 2024
  Result r = Query(With(u.At(), {"--csv", "set-time", std::to_string(t)}));
  EXPECT_EQ(kFailure, r.status) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, std::regex("sent,sent local time,unit now,unit local time\n" +
                                                    std::to_string(t) + ",[^,]+,(\\d+),([^,]+)\n")))
      << r.out;
  const long long unitNow = std::stoll(m[1].str());
  EXPECT_EQ("telvor-query: set-time: the unit's clock was not set: it answers " + m[2].str() + ", +" +
                std::to_string(unitNow - t) + " s from the time sent\n",
            r.err);
  EXPECT_FALSE(Contains(u.ClockCalls(), "hwclock")) << u.ClockCalls();
  // Asked for the present, the same unit answers a time within 2 s: done.
  r = Query(With(u.At(), {"set-time", "now"}));
  EXPECT_EQ(kOk, r.status) << r.err;
}

}  // namespace
}  // namespace testsupport
