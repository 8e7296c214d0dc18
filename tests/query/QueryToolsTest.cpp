// telvor-query's long reads, pictures and watching, run as the real executable
// against the real daemon on a fixture unit (scripts/make_unit.py) whose main
// sensor has 3000 history records, six of them in one second where the first
// answer ends: history --all against a direct SQLite query of the same window,
// the progress line on a terminal and not in a pipe, a second too full for one
// answer, the picture of --plot rendered to PNG by rsvg-convert and read back, the
// file --plot writes to, and watch with the real-time database changed after each
// line it prints. One unit serves all the cases (the program is one CTest test).

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/query/QueryChild.h"
#include "tests/support/Constants.h"
#include "tests/support/Files.h"
#include "tests/support/FixtureUnit.h"
#include "tests/support/Programs.h"
#include "tests/support/QueryRun.h"
#include "tests/support/ShellChild.h"
#include "tests/support/Sqlite.h"
#include "tests/support/TempDir.h"
#include "tests/support/Text.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

constexpr int kRecords = 3000;
// Records of all six fields take 16 bytes: one answer carries 1279 of them, so the
// first ends 1279 records back from the newest, inside the second of record 1723,
// which holds five more records.
constexpr int kSharedRecord = 1723;
constexpr int kSharedExtra = 5;
constexpr int kPerAnswer = (20478 - 4) / 16;

class Unit : public FixtureUnit {
public:
  Unit() : FixtureUnit("--history-rows 3000 --shared-second 1723,5") {}
  std::vector<std::string> At() const { return {"--port", std::to_string(port()), "--timeout", "10"}; }
  long long HistoryStart(int sid) const {
    std::smatch m;
    std::regex line("\"sid\": " + std::to_string(sid) + ", \"records\": \\d+, \"first\": \"[^\"]*\", \"first_utc\": (\\d+)");
    return std::regex_search(summary(), m, line) ? std::stoll(m[1].str()) : -1;
  }
};

// Runs SQL on one of the unit's databases, again while the daemon's read holds it.
void Change(const std::string& db, const std::string& sql) {
  ASSERT_TRUE(WaitUntil([&] { return Sql(db, sql); }, kDeadline)) << sql;
}

// The records of `sid` in tbAnalog from `from` to `to` as the client's CSV lines
// of value fields first .. last - 1, by a query of the history database itself.
std::vector<std::string> Reference(const std::string& db, int sid, long long from, long long to, int first, int last) {
  std::vector<std::string> out;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return out;
  const std::string sql = "select DateUpd, Value, RawValue, MinValue, MaxValue, AvgValue, UnitCode from tbAnalog "
                          "where SID=" + std::to_string(sid) + " and DateUpd>='" + LocalText(from) +
                          "' and DateUpd<='" + LocalText(to) + "'";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      const std::string when = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      std::string line = when + "," + std::to_string(Local(when));
      for (int k = first; k < last; ++k) line += "," + std::to_string(sqlite3_column_int(st, 1 + k) % 65536);
      out.push_back(line);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

// Lines by their second (the second column), each second's lines sorted: the order
// within one second is the server's own.
std::map<long long, std::vector<std::string>> BySecond(const std::vector<std::string>& lines) {
  std::map<long long, std::vector<std::string>> out;
  for (const std::string& l : lines) {
    const size_t a = l.find(',');
    out[std::stoll(l.substr(a + 1, l.find(',', a + 1) - a - 1))].push_back(l);
  }
  for (auto& s : out) std::sort(s.second.begin(), s.second.end());
  return out;
}

class QueryToolsTest : public FixtureUnitTest {
protected:
  void SetUp() override {
    if (QueryPath().empty()) GTEST_SKIP() << "built without telvor-query";
    FixtureUnitTest::SetUp();
  }
  Unit& Use() { return static_cast<Unit&>(UseShared([] { return new Unit(); })); }
};

// ---------------------------------------------------------------------------------
// history --all.

TEST_F(QueryToolsTest, AllGivesTheWindowOfTheDatabaseEachRecordOnce) {
  Unit& u = Use();
  const long long s1 = u.HistoryStart(1);
  ASSERT_GT(s1, 0) << u.summary();
  const long long shared = s1 + 60LL * kSharedRecord;
  // The fixture as meant: the first answer alone ends inside the shared second.
  Result one = Query(With(u.At(), {"--csv", "history", "1", std::to_string(s1), std::to_string(s1 + 60 * kRecords)}));
  std::vector<std::string> first = Lines(one.out);
  ASSERT_EQ(1u + kPerAnswer, first.size()) << one.err;
  const int inFirst = kPerAnswer - (kRecords - 1 - kSharedRecord);
  ASSERT_TRUE(inFirst > 0 && inFirst <= kSharedExtra) << inFirst;
  EXPECT_TRUE(Contains(first.back(), "," + std::to_string(shared) + ",")) << first.back();

  struct Case {
    const char* what;
    long long from, to;
    int first, last;  // value fields first .. last - 1
  } cases[] = {
      {"all fields: 1279 records an answer, a seam inside the shared second", s1, s1 + 60 * kRecords, 0, 6},
      {"one field: 1500 records an answer", s1, s1 + 60 * kRecords, 0, 1},
      {"a window inside the records, both ends included", s1 + 60 * 1000, s1 + 60 * 2500, 2, 5},
      {"a window of one answer", s1 + 60 * 2900, s1 + 60 * 2999, 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--csv", "--all", "history", "1", std::to_string(c.from), std::to_string(c.to)};
    if (c.first != 0 || c.last != 6) args = With(args, {std::to_string(c.first), std::to_string(c.last - c.first)});
    Result r = Query(With(u.At(), args));
    EXPECT_EQ(kOk, r.status) << r.err;
    EXPECT_EQ("", r.err) << "no progress line, no note in a pipe";
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_FALSE(lines.empty());
    lines.erase(lines.begin());
    const std::vector<std::string> ref = Reference(u.HistoryDb(), 1, c.from, c.to, c.first, c.last);
    ASSERT_GT(ref.size(), 0u);
    EXPECT_EQ(ref.size(), lines.size());
    std::vector<std::string> sorted = lines;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted.end(), std::adjacent_find(sorted.begin(), sorted.end())) << "a record twice";
    EXPECT_EQ(BySecond(ref), BySecond(lines));
    for (size_t i = 1; i < lines.size(); ++i) {
      ASSERT_GE(BySecond({lines[i - 1]}).begin()->first, BySecond({lines[i]}).begin()->first) << "newest first: " << i;
    }
  }
}

TEST_F(QueryToolsTest, AllEndsAtASecondWithMoreRecordsThanOneAnswer) {
  Unit& u = Use();
  // SID 3 has no history of its own: 1300 records in one second, ten newer ones.
  const long long t = u.HistoryStart(1);
  Change(u.HistoryDb(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1300) "
                        "INSERT INTO tbAnalog SELECT 900000 + i, 3, 1, 0, 192, '" + LocalText(t) +
                        "', 0, 0, i, i, i, i, i, i FROM n");
  for (int k = 1; k <= 10; ++k) {
    Change(u.HistoryDb(), "INSERT INTO tbAnalog VALUES (" + std::to_string(910000 + k) + ", 3, 1, 0, 192, '" +
                              LocalText(t + 60 * k) + "', 0, 0, 1, 2, 3, 4, 5, 6)");
  }
  Result r = Query(With(u.At(), {"--csv", "--all", "history", "3", std::to_string(t - 60), std::to_string(t + 600)}));
  EXPECT_EQ(kFailure, r.status) << r.err;
  EXPECT_EQ("telvor-query: more records at " + LocalText(t) + " (" + std::to_string(t) +
                ") than one answer carries (1279): that second and older ones cannot be read\n",
            r.err);
  // The newer seconds are printed.
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(11u, lines.size()) << r.out;
  EXPECT_EQ(LocalText(t + 600) + "," + std::to_string(t + 600) + ",1,2,3,4,5,6", lines[1]);
  EXPECT_EQ(LocalText(t + 60) + "," + std::to_string(t + 60) + ",1,2,3,4,5,6", lines[10]);
}

// The progress line goes to standard error when it is a terminal (here the pty of
// `script`, which gets nothing else: the records go to a file), over itself, and
// is erased at the end.
TEST_F(QueryToolsTest, ProgressLineOnATerminalOnly) {
  Unit& u = Use();
  const long long s1 = u.HistoryStart(1);
  TempDir t;
  std::string command = ProgramShellCommand(QueryPath());
  for (const std::string& a : With(u.At(), {"--csv", "--all", "history", "1", std::to_string(s1),
                                            std::to_string(s1 + 60 * kRecords)})) {
    command += " " + a;
  }
  int status = 0;
  const std::string terminal =
      RunCommand("script -qec \"" + command + " > " + (t / "out.csv") + "\" /dev/null", &status);
  EXPECT_EQ(0, status) << terminal;
  EXPECT_EQ(1u + kRecords + kSharedExtra, Lines(ReadFile(t / "out.csv")).size());
  EXPECT_TRUE(std::regex_search(terminal, std::regex("\r\033\\[K\\d+ records read, back to \\d{4}-\\d\\d-\\d\\d "
                                                     "\\d\\d:\\d\\d:\\d\\d, \\d+% of the window")))
      << terminal;
  EXPECT_EQ("\r\033[K", terminal.substr(terminal.size() - 4)) << "erased at the end";
  // In a pipe: nothing of it.
  Result r = Query(With(u.At(), {"--csv", "--all", "history", "1", std::to_string(s1), std::to_string(s1 + 60 * kRecords)}));
  EXPECT_EQ(kOk, r.status);
  EXPECT_EQ("", r.err);
}

// ---------------------------------------------------------------------------------
// history --plot.

// What plot_facts.py tells of a picture: its texts, the plot's frame, and for each
// line colour its rows, column runs, the background between runs and stray pixels.
struct Facts {
  std::string title;
  std::vector<std::string> texts;
  int x0 = 0, x1 = 0;
  struct Line {
    std::string colour;
    int top = -1, bottom = -1;
    std::vector<std::pair<int, int>> runs;
    double gaps = 0;
    int stray = -1;
  };
  std::vector<Line> lines;
};

// The SVG rendered to PNG by rsvg-convert, then read by plot_facts.py.
Facts PictureFacts(const std::string& svg, std::string& problem) {
  Facts f;
  int status = 0;
  RunCommand("rsvg-convert -o '" + svg + ".png' '" + svg + "' 2>&1", &status);
  if (status != 0) problem = "rsvg-convert failed";
  const std::string out = RunCommand("python3 '" + SourceDir() + "/tests/query/plot_facts.py' '" + svg + "' '" + svg +
                                     ".png' 2>&1", &status);
  if (status != 0) problem += out;
  std::smatch m;
  for (const std::string& l : Lines(out)) {
    if (l.rfind("title ", 0) == 0) f.title = l.substr(6);
    if (l.rfind("text ", 0) == 0) f.texts.push_back(l.substr(5));
    if (std::regex_match(l, m, std::regex("area (\\d+) \\d+ (\\d+) \\d+"))) {
      f.x0 = std::stoi(m[1].str());
      f.x1 = std::stoi(m[2].str());
    }
    if (std::regex_match(l, m, std::regex("line (\\S+) rows (\\d+) (\\d+) runs ([-\\d ]*) gaps ([\\d.]+)"))) {
      Facts::Line line{m[1].str(), std::stoi(m[2].str()), std::stoi(m[3].str()), {}, std::stod(m[5].str()), -1};
      std::istringstream runs(m[4].str());
      for (std::string r; runs >> r;) line.runs.push_back({std::stoi(r), std::stoi(r.substr(r.find('-') + 1))});
      f.lines.push_back(line);
    }
    if (std::regex_match(l, m, std::regex("stray (\\S+) (\\d+)")) && !f.lines.empty()) {
      f.lines.back().stray = std::stoi(m[2].str());
    }
  }
  return f;
}

bool Has(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// SID 2's 50 records (a minute apart) hold 1000, 5000 and 9000 in fields 0 to 2:
// three level lines, at least 2 pixels thick, one above the other in their
// order, each in its own colour and nowhere else; with the records of minutes 20
// to 29 gone, every line breaks where they were, over the background.
TEST_F(QueryToolsTest, PlotDrawsEachFieldAndBreaksAtAGap) {
  Unit& u = Use();
  if (RunCommand("command -v rsvg-convert").empty()) GTEST_SKIP() << "no rsvg-convert (librsvg2-bin)";
  const long long s2 = u.HistoryStart(2);
  Change(u.HistoryDb(), "UPDATE tbAnalog SET Value = 1000, RawValue = 5000, MinValue = 9000 WHERE SID = 2");
  TempDir t;
  struct Case {
    const char* what;
    const char* remove;  // SQL condition on DateUpd, or nullptr
    size_t runs;
    double gapShare;  // of the frame's width: 11 minutes of 49
  } cases[] = {
      {"no gap", nullptr, 1, 0},
      {"records of minutes 20 to 29 missing", "", 2, 11.0 / 49},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.remove != nullptr) {
      Change(u.HistoryDb(), "DELETE FROM tbAnalog WHERE SID = 2 AND DateUpd >= '" + LocalText(s2 + 60 * 20) +
                                "' AND DateUpd <= '" + LocalText(s2 + 60 * 29) + "'");
    }
    const std::string svg = t / (std::to_string(c.runs) + ".svg");
    Result r = Query(With(u.At(), {"--csv", "history", "2", std::to_string(s2), std::to_string(s2 + 60 * 49), "0",
                                   "3", "--plot", svg}));
    EXPECT_EQ(kOk, r.status) << r.err;
    EXPECT_EQ(c.runs == 1 ? 51u : 41u, Lines(r.out).size()) << "the records are printed too";
    std::string problem;
    Facts f = PictureFacts(svg, problem);
    ASSERT_EQ("", problem);
    EXPECT_EQ("sensor 2: " + LocalText(s2) + " to " + LocalText(s2 + 60 * 49), f.title);
    for (const char* name : {"field 0", "field 1", "field 2", c.runs == 1 ? "50 records" : "40 records"}) {
      EXPECT_TRUE(Has(f.texts, name)) << name;
    }
    EXPECT_TRUE(Has(f.texts, LocalText(s2 + 60 * 10, "%H:%M"))) << "ticks at round local times";
    ASSERT_EQ(3u, f.lines.size());
    for (size_t n = 0; n < f.lines.size(); ++n) {
      const Facts::Line& l = f.lines[n];
      SCOPED_TRACE(l.colour);
      EXPECT_GE(l.bottom - l.top + 1, 2) << "at least 2 pixels wide";
      EXPECT_LE(l.bottom - l.top + 1, 7) << "a level line";
      EXPECT_EQ(0, l.stray) << "the colour is nowhere else in the plot";
      ASSERT_EQ(c.runs, l.runs.size());
      EXPECT_LE(l.runs.front().first - f.x0, 5);
      EXPECT_LE(f.x1 - l.runs.back().second, 5);
      if (c.runs == 2) {
        const double gap = static_cast<double>(l.runs[1].first - l.runs[0].second) / (f.x1 - f.x0);
        EXPECT_NEAR(c.gapShare, gap, 0.03);
        EXPECT_GE(l.gaps, 0.99) << "background in the gap";
      }
      if (n > 0) {
        EXPECT_NE(f.lines[n - 1].colour, l.colour);
      }
    }
    // Field 0 (1000) lowest, field 2 (9000) highest, field 1 (5000) half-way.
    const double mid0 = (f.lines[0].top + f.lines[0].bottom) / 2.0;
    const double mid1 = (f.lines[1].top + f.lines[1].bottom) / 2.0;
    const double mid2 = (f.lines[2].top + f.lines[2].bottom) / 2.0;
    EXPECT_GT(mid0, mid1 + 50);
    EXPECT_GT(mid1, mid2 + 50);
    EXPECT_NEAR((mid0 + mid2) / 2, mid1, 3);
  }
}

// --plot writes a regular file, in place of one, or a new one; anything else at
// the path is refused before the unit is asked.
TEST_F(QueryToolsTest, PlotFileIsRegularOrNew) {
  Unit& u = Use();
  const long long s2 = u.HistoryStart(2);
  TempDir t;
  ASSERT_EQ(0, mkfifo((t / "fifo").c_str(), 0600));
  ASSERT_EQ(0, mkdir((t / "folder").c_str(), 0700));
  WriteFile(t / "kept.txt", "kept\n");
  ASSERT_EQ(0, symlink((t / "kept.txt").c_str(), (t / "link.svg").c_str()));
  WriteFile(t / "old.svg", "old\n");
  struct Case {
    std::string path;
    int status;
    const char* says;
  } cases[] = {
      {t / "new.svg", kOk, ""},
      {t / "old.svg", kOk, ""},
      {t / "fifo", kFailure, "is a FIFO: the picture is written only to a regular file or a new one"},
      {t / "folder", kFailure, "is a folder"},
      {t / "link.svg", kFailure, "is a symbolic link"},
      {"/dev/null", kFailure, "is a character device"},
      {t / "missing/p.svg", kFailure, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result r = Query(With(u.At(), {"history", "2", std::to_string(s2), std::to_string(s2 + 600), "--plot", c.path}));
    EXPECT_EQ(c.status, r.status) << r.err;
    EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
    if (c.status == kOk) {
      EXPECT_EQ(0u, ReadFile(c.path).rfind("<?xml", 0));
    }
  }
  EXPECT_EQ("kept\n", ReadFile(t / "kept.txt")) << "the link's file stays";
}

// ---------------------------------------------------------------------------------
// watch.

// A line at the first read, then exactly one for each change of the real-time row
// (a value field, the block's time) and none while it stays; Ctrl-C ends it with
// status 130.
TEST_F(QueryToolsTest, WatchPrintsOneLinePerChange) {
  Unit& u = Use();
  const std::string db = u.RealtimeDb();
  QueryChild q(With(u.At(), {"--csv", "watch", "1", "0", "2", "--every", "0.1"}));
  std::vector<std::string> lines = q.LinesUntil(2, kDeadline);
  ASSERT_EQ(2u, lines.size()) << q.err();
  EXPECT_EQ("time,DateUpd,field 0,field 1", lines[0]);
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("[-\\d: ]{19},2024-06-10 12:00:01,100,101"))) << lines[1];
  struct Step {
    const char* sql;
    const char* shows;
  } steps[] = {
      {"UPDATE tbAnalog SET Value = 4242 WHERE SID = 1", ",2024-06-10 12:00:01,4242,101"},
      {"UPDATE tbAnalog SET RawValue = 65535 WHERE SID = 1", ",2024-06-10 12:00:01,4242,65535"},
      {"UPDATE tbAnalog SET DateUpd = '2024-06-10 13:30:00' WHERE SID = 1", ",2024-06-10 13:30:00,4242,65535"},
      {"UPDATE tbAnalog SET Value = 100, RawValue = 101, DateUpd = '2024-06-10 12:00:01' WHERE SID = 1",
       ",2024-06-10 12:00:01,100,101"},
  };
  for (const Step& c : steps) {
    SCOPED_TRACE(c.sql);
    // Several reads with no change: no line.
    EXPECT_EQ(std::vector<std::string>(), q.LinesWithin(500ms));
    Change(db, c.sql);
    lines = q.LinesUntil(lines.size() + 1, kDeadline);
    EXPECT_TRUE(Contains(lines.back(), c.shows)) << lines.back();
  }
  EXPECT_EQ(std::vector<std::string>(), q.LinesWithin(500ms));
  EXPECT_EQ(2u + 4, lines.size());
  q.Signal(SIGINT);
  EXPECT_EQ(130, q.Wait(kDeadline));
  EXPECT_EQ("", q.err());

  // --reads ends it; the table form, in a pipe, marks nothing; --signed reads the words signed.
  Change(db, "UPDATE tbAnalog SET RawValue = 65535 WHERE SID = 1");
  Result r = Query(With(u.At(), {"watch", "1", "0", "2", "--reads", "3", "--every", "0.1", "--signed"}));
  Change(db, "UPDATE tbAnalog SET RawValue = 101 WHERE SID = 1");
  EXPECT_EQ(kOk, r.status) << r.err;
  lines = Lines(r.out);
  ASSERT_EQ(3u, lines.size()) << r.out;
  EXPECT_EQ("sensor 1 (register 0x0100), read every 0.1 s: a line when its time or a value field changes", lines[0]);
  EXPECT_EQ("time                 DateUpd              field 0  field 1", lines[1]);
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("[-\\d: ]{19}  2024-06-10 12:00:01      100       -1"))) << lines[2];
  EXPECT_FALSE(Contains(r.out, "\033"));
}

// On a terminal (script's pty) the field that changed is shown in reverse video,
// the others as they were.
TEST_F(QueryToolsTest, WatchMarksTheChangedFieldOnATerminal) {
  Unit& u = Use();
  const std::string db = u.RealtimeDb();
  TempDir t;
  std::string command = ProgramShellCommand(QueryPath());
  for (const std::string& a : With(u.At(), {"watch", "1", "0", "2", "--every", "0.1", "--reads", "600"})) {
    command += " " + a;
  }
  const std::string out = t / "terminal.txt";
  ShellChild script("script -qec \"" + command + "\" /dev/null > " + out + " 2>/dev/null");
  auto lines = [&] { return Lines(ReadFile(out)); };
  ASSERT_TRUE(WaitUntil([&] { return lines().size() >= 3; }, kDeadline)) << ReadFile(out);
  Change(db, "UPDATE tbAnalog SET RawValue = 777 WHERE SID = 1");
  ASSERT_TRUE(WaitUntil([&] { return lines().size() >= 4; }, kDeadline)) << ReadFile(out);
  Change(db, "UPDATE tbAnalog SET RawValue = 101 WHERE SID = 1");
  const std::vector<std::string> shown = lines();
  EXPECT_FALSE(Contains(shown[2], "\033")) << "the first line has nothing to compare with";
  EXPECT_TRUE(Contains(shown[3], "  \033[7m    777\033[0m")) << shown[3];
  EXPECT_TRUE(Contains(shown[3], "2024-06-10 12:00:01      100  ")) << "unchanged fields unmarked: " << shown[3];
}

}  // namespace
}  // namespace testsupport
