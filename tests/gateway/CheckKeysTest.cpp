// The key check of telvor --check: its scanner against the daemon's own reader on
// odd lines, its findings on small texts, its ranges against what a start really
// uses and logs, and the findings as CSV rows and exit statuses of the real
// executable, in a network of the program's own (the fixed ports of its files
// are then free whatever other tests left in TIME-WAIT there).

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "gateway/AppDummy.h"
#include "gateway/CheckKeys.h"
#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/TempDir.h"
#include "zqPub/zqLog.h"

namespace testsupport {
namespace {

// Runs tables of small INI texts through the key check and compares the outcome with an
// independent side: the reader class, the settings a start loads, its log, or the output of a
// spawned process. The first test folds names to lower case on both sides, since the reader treats
// T0 and t0 as one section. The later tests build their texts on a shared six-line prefix, so
// their expected line numbers depend on its length. The wording of a finding ties the tests
// together: it is matched whole against the tables, then against the log line of a start, then
// against the CSV column.
std::string Lower(std::string s) {
  // tolower takes an int that must be EOF or fit an unsigned char; a plain char above 127 may be
  // negative, hence the cast before the call.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Every text is scanned and read by the daemon's reader: both must see the same
// sections and keys, the last value of a key being the one the reader keeps; and
// the scanner gives the lines listed (line:key=value, or line:[section]).
TEST(CheckKeysTest, ScannerSplitsLinesAsTheReaderDoes) {
  struct Case {
    const char* name;
    std::string text;
    // In file order, blank and skipped lines leaving gaps in the numbers: in "[T0]\nno value\n=no
    // key\n  =x\nk=v\n" the entry after 1 is 5.
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"blanks around the key and value", "[T0]\n  port \t=  30001  \n\tdevice=/dev/x\n",
       {"1:[T0]", "2:port=30001", "3:device=/dev/x"}},
      {"a value with '='", "[T0]\nallow=a=b==c\n", {"1:[T0]", "2:allow=a=b==c"}},
      {"comments by ';' and '#', indented too", "; head\n# more\n[T0]\n  ; x=1\n\t# y=2\nz=3\n",
       {"3:[T0]", "6:z=3"}},
      {"an inline comment stays in the value", "[T0]\ntimeout=500 ; ms\nbaud=19200 # line\n",
       {"1:[T0]", "2:timeout=500 ; ms", "3:baud=19200 # line"}},
      {"an empty value", "[T0]\nport=\nip =   \n", {"1:[T0]", "2:port=", "3:ip="}},
      {"lines the reader skips", "[T0]\nno value\n=no key\n  =x\nk=v\n", {"1:[T0]", "5:k=v"}},
      // The reader's name of such a section runs on past the line end: compared up to it.
      {"a section without ']'", "[T0]\na=1\n[T1\n\nk=v\n[T2]\n", {"1:[T0]", "2:a=1", "3:[T1\n]", "5:k=v", "6:[T2]"}},
      {"section names trimmed, the rest of the line dropped", "[ T1 ] tail\n[App]x\nk=1\n",
       {"1:[T1]", "2:[App]", "3:k=1"}},
      {"a key with blanks inside, a ';' inside", "[T0]\nmy key = v\na;b=c\n", {"1:[T0]", "2:my key=v", "3:a;b=c"}},
      {"line ends CRLF and CR", "[T0]\r\na=1\r\n\r\nb=2\rc=3\n", {"1:[T0]", "2:a=1", "4:b=2", "5:c=3"}},
      {"a NUL byte ends the text", std::string("[T0]\na=1\n", 10) + std::string(1, '\0') + "b=2\n",
       {"1:[T0]", "2:a=1"}},
      {"keys before any section, repeats", "k=0\n[T0]\nport=1\nPort=2\n[t0]\nport=3\n",
       {"1:k=0", "2:[T0]", "3:port=1", "4:Port=2", "5:[t0]", "6:port=3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    // Section name to key to value, the shape that is also built from the reader below. Keys
    // standing before any section go under the empty name.
    std::map<std::string, std::map<std::string, std::string>> last;  // lower-case names
    for (const CCheckKeys::Entry& e : CCheckKeys::Scan(c.text)) {
      const std::string at = std::to_string(e.line) + ":";
      // A section without ']' carries the line end in its name, so it prints with a newline before
      // the bracket, as "3:[T1\n]".
      got.push_back(e.isSection ? at + "[" + e.section + "]" : at + e.key + "=" + e.value);
      // A section is entered even when it has no keys, because the reader lists it too. One
      // without ']' is left out here and appears only through a key below it. back() needs a name
      // that is not empty, which the sections in this table have.
      if (e.isSection && e.section.back() != '\n') last[Lower(e.section)];
      // Assignment overwrites, so the last value stays: port=1, Port=2 and, under [t0], port=3 end
      // as the single entry t0/port = 3.
      if (!e.isSection) last[Lower(e.section)][Lower(e.key)] = e.value;
    }
    EXPECT_EQ(got, c.entries);

    // The second flag is SimpleIni's multi-key mode. With it off a repeated key keeps one value,
    // the later, which is what the map built from the scanner holds; with it on the two could not
    // be compared this way.
    TelvorIni ini(false, false, false);
    // The size is passed along so that a NUL byte and the text after it reach the reader too; both
    // sides then have to stop at that byte by themselves.
    ASSERT_EQ(ini.LoadData(c.text.data(), c.text.size()), SI_OK);
    std::map<std::string, std::map<std::string, std::string>> read;
    TelvorIni::TNamesDepend sections;
    ini.GetAllSections(sections);
    for (const auto& s : sections) {
      const std::string name = s.pItem;
      const size_t cut = name.find('\n');
      // Cut just after the first line end, the newline kept: a name that begins "T1\n" and runs on
      // becomes "t1\n", the name the scanner gives that section. Names without a newline pass
      // whole.
      auto& keys = read[Lower(cut == std::string::npos ? name : name.substr(0, cut + 1))];
      TelvorIni::TNamesDepend names;
      ini.GetAllKeys(s.pItem, names);
      // The key comes from the reader's own list, so it is found and the null default is not
      // returned; a std::string could not be assigned from null.
      for (const auto& k : names) keys[Lower(k.pItem)] = ini.GetValue(s.pItem, k.pItem, nullptr);
    }
    // Compares whole maps, so a section or key seen by one side alone fails as well as a differing
    // value.
    EXPECT_EQ(last, read);
  }
}

// What is compared of a finding. Its section and key are checked as columns by the CSV test
// further down.
struct Expected {
  long line;
  std::string kind;
  std::string text;  // the finding's text, whole
};

const std::string kGateway = "[App]\ncount=1\n[T0]\ntype=ModbusNet\nport=30001\ndevice=/dev/null\n";  // lines 1-6

// Findings are expected in line order, and on one line "repeated" comes before "range". An empty
// list means that the text must give no finding at all.
TEST(CheckKeysTest, FindingsOfTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Expected> findings;
  };
  const Case cases[] = {
      {"every key read, in every type",
       kGateway + "ip=127.0.0.1\nbaud=0x4B00\nparity=E\ndatabit=7\nstopbit=2\nallow=10.0.0.0/8\nidle=60\n"
                  "timeout=500\nretries=2\nclients=3\n"
                  "[T1]\ntype=ModbusDat0\nport=30002\ndevice=/dev/null\ndbData=h.db3\nwrites=0\nclients=32\n"
                  "[SMS]\n5=T_Temp\n[SMSubTables]\nT_Temp.n=1\nT_Temp.0=A 0 4\n",
       {}},
      {"the keys of the line gap and the unpaced data server",
       kGateway + "timeout=500\ngap=1000\n[T1]\ntype=ModbusDat0\nport=30002\ndevice=/dev/null\npace=0\n", {}},
      {"misspelt keys, with and without a near one",
       kGateway + "alow=10.0.0.0/8\ntimout=500\nTIMEOT=5\nxyz=1\nip_address=1.2.3.4\n",
       {{7, "unknown", "[T0] alow is not read by the daemon; nearest known key: allow"},
        {8, "unknown", "[T0] timout is not read by the daemon; nearest known key: timeout"},
        {9, "unknown", "[T0] TIMEOT is not read by the daemon; nearest known key: timeout"},
        {10, "unknown", "[T0] xyz is not read by the daemon"},
        {11, "unknown", "[T0] ip_address is not read by the daemon"}}},
      {"a key of another type",
       "[T0]\ntype=SeriaNet\nport=30001\ndevice=/dev/null\ntimeout=500\nwrites=0\n[App]\nport=1\n",
       {{5, "unknown", "[T0] timeout is not read by the daemon in a SeriaNet section (read in ModbusNet)"},
        {6, "unknown", "[T0] writes is not read by the daemon in a SeriaNet section (read in ModbusDat0)"},
        {8, "unknown",
         "[App] port is not read by the daemon in a [App] section (read in SeriaNet, ModbusNet, ModbusDat0)"}}},
      {"a repeated key and section: the later value wins",
       kGateway + "Port=30002\n[App]\ncount=2\n[t0]\nport=30003\n[SMS]\n5=T_A\n5=T_B\n",
       {{7, "repeated", "[T0] Port given again (first at line 5): the last, Port=30003, is used"},
        {8, "repeated",
         "[App] given again (first at line 1): the reader merges it into the first, a key in both takes its later "
         "value"},
        {9, "repeated", "[App] count given again (first at line 2): the last, count=2, is used"},
        {10, "repeated",
         "[t0] given again (first at line 3): the reader merges it into the first, a key in both takes its later "
         "value"},
        {11, "repeated", "[t0] port given again (first at line 5): the last, port=30003, is used"},
        {14, "repeated", "[SMS] 5 given again (first at line 13): the last, 5=T_B, is used"}}},
      {"numbers that are not clean: the default used",
       "[App]\ncount=1 ; one\n[T0]\ntype=ModbusNet\nport=30410 ; x\ndevice=/dev/null\nbaud=19200 ; PLC line\n"
       "databit=\ntimeout=500      ; ms\nclients=two\n",
       {{2, "number", "[App] count=1 ; one is not a clean number; 0 used (the reader takes no inline comment)"},
        {5, "number", "[T0] port=30410 ; x is not a clean number; 0 used (the reader takes no inline comment)"},
        {7, "number",
         "[T0] baud=19200 ; PLC line is not a clean number; 9600 used (the reader takes no inline comment)"},
        {8, "number", "[T0] databit= is not a clean number; 8 used"},
        {9, "number",
         "[T0] timeout=500      ; ms is not a number from 0 to 10000; 0 used (the reader takes no inline comment)"},
        {10, "number", "[T0] clients=two is not a number from 1 to 32; 1 used"}}},
      {"values out of range: the start's warning",
       kGateway + "idle=0\nclients=33\nretries=-1\n[T1]\ntype=ModbusDat0\nwrites=2\nidle=86401\n",
       {{7, "range", "[T0] idle=0 is not a number from 1 to 86400; 1 used"},
        {8, "range", "[T0] clients=33 is not a number from 1 to 32; 32 used"},
        {9, "range", "[T0] retries=-1 is not a number from 0 to 5; 0 used"},
        {12, "range", "[T1] writes=2 is not a number from 0 to 1; 1 used"},
        {13, "range", "[T1] idle=86401 is not a number from 1 to 86400; 86400 used"}}},
      {"the start's [App] words: as written, then each out of its set",
       "[App]\ntrace=events\nkeeplog=1\nreuse=0\n[App]\ntrace=Events\nkeeplog=2\nreuse=yes ; on\n",
       {{5, "repeated",
         "[App] given again (first at line 1): the reader merges it into the first, a key in both takes its later "
         "value"},
        {6, "repeated", "[App] trace given again (first at line 2): the last, trace=Events, is used"},
        {6, "range", "[App] trace=Events is not one of all, events, errors; all used"},
        {7, "repeated", "[App] keeplog given again (first at line 3): the last, keeplog=2, is used"},
        {7, "range", "[App] keeplog=2 is not one of 0, 1; 0 used"},
        {8, "repeated", "[App] reuse given again (first at line 4): the last, reuse=yes ; on, is used"},
        {8, "range", "[App] reuse=yes ; on is not one of 0, 1; 0 used (the reader takes no inline comment)"}}},
      {"a waiting-mode key without timeout: read, not used",
       kGateway + "gap=5000\nretries=1\n",
       {{7, "unused", "[T0] gap=5000 is read but not used without timeout: the fixed pauses pace the line"}}},
      {"the TLS keys, on every type, roles where functions are refused",
       kGateway + "tls=1\ncert=/u.pem\nkey=/u.key\nca=/ca.pem\nroles=Operator,Engineer\ntlsdates=0\n"
                  "[T1]\ntype=ModbusDat0\nport=30002\ndevice=/dev/null\ntls=1\nroles=Operator\n"
                  "[T2]\ntype=SeriaNet\nport=30003\ndevice=/dev/null\ntls=1\ncert=/u.pem\ntlsdates=1\n",
       {}},
      // tls=yes is no number and gives 0, tls=7 the end of the range, 1, as a start reads them.
      {"TLS keys without tls=1, and roles on a bridge",
       kGateway + "cert=/u.pem\nkey=/u.key\nca=/ca.pem\nroles=Operator\ntlsdates=0\n"
                  "[T1]\ntype=ModbusDat0\nport=30002\ndevice=/dev/null\ntls=yes\nkey=/u.key\n"
                  "[T2]\ntype=SeriaNet\nport=30003\ndevice=/dev/null\ntls=7\nca=/ca.pem\nroles=Operator\n",
       {{7, "unused", "[T0] cert=/u.pem is not used without tls=1: the channel is served over plain TCP"},
        {8, "unused", "[T0] key=/u.key is not used without tls=1: the channel is served over plain TCP"},
        {9, "unused", "[T0] ca=/ca.pem is not used without tls=1: the channel is served over plain TCP"},
        {10, "unused", "[T0] roles=Operator is not used without tls=1: the channel is served over plain TCP"},
        {11, "unused", "[T0] tlsdates=0 is not used without tls=1: the channel is served over plain TCP"},
        {16, "number", "[T1] tls=yes is not a number from 0 to 1; 0 used"},
        {17, "unused", "[T1] key=/u.key is not used without tls=1: the channel is served over plain TCP"},
        {22, "range", "[T2] tls=7 is not a number from 0 to 1; 1 used"},
        {24, "unused", "[T2] roles=Operator is not used by a SeriaNet channel (used in ModbusNet, ModbusDat0)"}}},
      {"a channel section of no known type: only the common keys count",
       "[T0]\ntype=Other\nidle=5\ntimeout=x\n",
       {{4, "unknown", "[T0] timeout is not read by the daemon in a channel section (read in ModbusNet)"}}},
      {"sections and keys no start reads",
       "count=1\n[Ap]\ncount=1\n[T00]\n[Telvor]\nk=1\n[]\nk=2\n[T0\nport=30001\n",
       {{1, "unknown", "count stands before any section: not read by the daemon"},
        {2, "unknown", "section [Ap] is not read by the daemon; nearest known section: [App]"},
        {4, "unknown", "section [T00] is not read by the daemon"},
        {5, "unknown", "section [Telvor] is not read by the daemon"},
        {7, "unknown", "section [] is not read by the daemon"},
        {9, "unknown", "[T0 has no ']': the reader puts the keys below it in no section a start reads"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Expected> got;
    for (const CCheckKeys::Finding& f : CCheckKeys::Check(c.text)) got.push_back({f.line, f.kind, f.text});
    // Has to stop on a mismatch, since the loop below indexes both lists by the same i. It leaves
    // the whole test, so later cases do not run after such a failure.
    ASSERT_EQ(got.size(), c.findings.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].line, c.findings[i].line) << got[i].text;
      EXPECT_EQ(got[i].kind, c.findings[i].kind) << got[i].text;
      EXPECT_EQ(got[i].text, c.findings[i].text);
    }
  }
}

// For each bounded key of each type, a value past either end: the value the check
// says is used is the one the start hands the channel, and its text is the line
// the start logs.
TEST(CheckKeysTest, RangesAreTheStartsOwn) {
  // One row stands for two runs, one below the range of the key and one above it.
  struct Case {
    const char* type;
    const char* key;
    // A pointer to member, so that one loop can read whichever setting the row names from the
    // loaded section.
    int CAppDummy::Section::*field;
    // Put before the tested key. Without timeout a gap, and without tls=1 a tlsdates, is reported
    // as unused, while the test needs exactly one finding, of kind "range".
    const char* with = "";     // keys the section needs for the key to be used
    // Enough for idle, whose range ends at 86400, and for timeout, which ends at 10000; gap brings
    // a larger value of its own.
    const char* high = "100000";  // above the key's range
  };
  const Case cases[] = {
      {"SeriaNet", "idle", &CAppDummy::Section::idle},
      {"ModbusNet", "idle", &CAppDummy::Section::idle},
      {"ModbusNet", "timeout", &CAppDummy::Section::timeoutMs},
      {"ModbusNet", "retries", &CAppDummy::Section::retries},
      {"ModbusNet", "clients", &CAppDummy::Section::clients},
      {"ModbusNet", "gap", &CAppDummy::Section::gapUsec, "timeout=500\n", "1000000"},
      {"ModbusDat0", "clients", &CAppDummy::Section::clients},
      {"ModbusDat0", "writes", &CAppDummy::Section::writes},
      {"ModbusDat0", "pace", &CAppDummy::Section::pace},
      {"SeriaNet", "tls", &CAppDummy::Section::tls},
      {"ModbusNet", "tls", &CAppDummy::Section::tls},
      {"ModbusDat0", "tlsdates", &CAppDummy::Section::tlsDates, "tls=1\n"},
  };
  for (const Case& c : cases) {
    for (const char* value : {"-100000", c.high}) {
      SCOPED_TRACE(std::string(c.type) + " " + c.key + "=" + value);
      const std::string text = "[App]\ncount=1\n[T0]\ntype=" + std::string(c.type) +
                               "\nport=30001\ndevice=/dev/null\n" + c.with + c.key + "=" + value + "\n";
      const std::vector<CCheckKeys::Finding> findings = CCheckKeys::Check(text);
      // Both a guard for findings[0] and a check that the rest of the text is without findings, so
      // the one left belongs to the tested key.
      ASSERT_EQ(findings.size(), 1u);
      ASSERT_EQ(findings[0].kind, "range");
      TempDir t;
      WriteFile(t / "Telvor.ini", text);
      // Empties the log before each start. The SeriaNet and ModbusNet rows for idle give the same
      // message, so a line left by the first would let the second pass without logging anything.
      WriteFile(filename, "");
      CAppDummy app;
      // The file has to be read before LoadTransItem can fill the settings of section 0, which is
      // [T0].
      ASSERT_EQ(app.ReadSettings((t / "Telvor.ini").c_str()), 0);
      CAppDummy::Section section;
      app.LoadTransItem(0, &section);
      const std::string& said = findings[0].text;
      // Takes what follows the last "; ": for idle=100000 the text ends in "from 1 to 86400; 86400
      // used", leaving "86400 used" to compare with the loaded field. The tested values hold no
      // ';', so no remark about inline comments follows it.
      EXPECT_EQ(said.substr(said.rfind("; ") + 2), std::to_string(section.*(c.field)) + " used");
      // The closing newline makes the message match to the end of its log line; whatever the log
      // puts before ERROR is left open.
      EXPECT_NE(ReadFile(filename).find("ERROR CAppDummy::LoadTransItem: " + said + "\n"), std::string::npos);
    }
  }
}

// The leading newline makes the header match only at the start of a line, after earlier output.
const char kKeysHeader[] = "\nline,section,key,finding,text\n";
const std::string kBridge = "[App]\ncount=1\n[T0]\ntype=SeriaNet\nport=30000\ndevice=/dev/null\n";  // lines 1-6

// The real executable: the findings as CSV rows after the sections, and the status.
TEST(CheckKeysTest, ExecutableGivesTheRowsAndStatus) {
  struct Case {
    const char* name;
    std::string text;
    std::string rows;  // after the sections' rows; "" for none
    int status;
  };
  // A text holding a comma is quoted, others are not, and a finding about a section leaves the key
  // column empty. In the inline comment case count is 1, yet the keys of [T1] are still reported.
  // Every case with rows ends with status 1.
  const Case cases[] = {
      {"as written", kBridge + "allow=10.0.0.0/8\nidle=60\n", "", 0},
      {"alow", kBridge + "alow=10.0.0.0/8\n",
       "7,T0,alow,unknown,[T0] alow is not read by the daemon; nearest known key: allow\n", 1},
      {"timout", kBridge + "type=ModbusNet\ntimout=500\n",
       "7,T0,type,repeated,\"[T0] type given again (first at line 4): the last, type=ModbusNet, is used\"\n"
       "8,T0,timout,unknown,[T0] timout is not read by the daemon; nearest known key: timeout\n",
       1},
      {"a repeated section", kBridge + "[T0]\nport=30001\n",
       "7,T0,,repeated,\"[T0] given again (first at line 3): the reader merges it into the first, a key in both "
       "takes its later value\"\n"
       "8,T0,port,repeated,\"[T0] port given again (first at line 5): the last, port=30001, is used\"\n",
       1},
      {"inline comments", kBridge + "baud=19200 ; PLC line\n[T1]\ntype=ModbusNet\nport=30410 ; x\n"
                                    "device=/dev/null\ntimeout=500 ; ms\n",
       "7,T0,baud,number,[T0] baud=19200 ; PLC line is not a clean number; 9600 used (the reader takes no inline "
       "comment)\n"
       "10,T1,port,number,[T1] port=30410 ; x is not a clean number; 0 used (the reader takes no inline comment)\n"
       "12,T1,timeout,number,[T1] timeout=500 ; ms is not a number from 0 to 10000; 0 used (the reader takes no "
       "inline comment)\n",
       1},
      {"out of range", kBridge + "idle=100000\n",
       "7,T0,idle,range,[T0] idle=100000 is not a number from 1 to 86400; 86400 used\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    WriteFile(t / "Telvor.ini", c.text);
    Daemon d(t.path(), {"--check", "--csv"});
    // Waits for the process to end first, so that the output read below is complete.
    EXPECT_EQ(d.Wait(kDeadline), c.status) << d.Stderr();
    const std::string out = d.Stdout();
    const size_t block = out.find(kKeysHeader);
    if (c.rows.empty()) {
      // Without findings the header has to be missing too, not just its rows.
      EXPECT_EQ(block, std::string::npos) << out;
    } else {
      // Stops here when the header is not found, because adding its length to npos would wrap
      // round and cut the output at a meaningless place.
      ASSERT_NE(block, std::string::npos) << out;
      // Compares up to the end of the output, so nothing may follow the rows.
      EXPECT_EQ(out.substr(block + strlen(kKeysHeader)), c.rows);
    }
    EXPECT_EQ(d.Stderr(), "");
  }
  // The table for a person gives the same findings as lines.
  TempDir t;
  WriteFile(t / "Telvor.ini", kBridge + "alow=10.0.0.0/8\n");
  Daemon d(t.path(), {"--check"});
  EXPECT_EQ(d.Wait(kDeadline), 1);
  const std::string out = d.Stdout();
  // Begins with the end of the summary line, which pins the findings directly below it; the
  // section counts before that are left open.
  EXPECT_NE(out.find("would run\nline 7: [T0] alow is not read by the daemon; nearest known key: allow\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace testsupport
