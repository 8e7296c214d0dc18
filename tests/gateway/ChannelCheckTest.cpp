// telvor --check, run as the real executable: every reason a section would not
// run, the data-server filter and the count's clamp, as CSV rows and exit
// statuses; a TLS section's files refused or warned of in the start's words; the table; missing and unreadable files; a data server's databases
// present, missing and locked; and that the check keeps no port bound (its trial
// bind of a held port fails, and the port is free after it), leaves the trace log
// as it was, creates no database file and makes no queue. The cases run in a
// network of the program's own: the fixed ports of their files are then free
// whatever other tests on the machine left in TIME-WAIT there.

#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/ChildSetup.h"
#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/FixtureUnit.h"
#include "tests/support/HeldPort.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/Sqlite.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCerts.h"
#include "tests/support/Text.h"

namespace testsupport {
namespace {

// The name the system gives this process (its first 15 characters; under a
// user-mode emulator, the emulator's): what the check names a holder by.
std::string OwnName() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

const char kHeader[] =
    "section,type,address,port,device,baud,parity,databit,stopbit,allow,idle,timeout,retries,clients,writes,runs,"
    "reason,realtime,history,sensors,qrydelayms,line,listens,line_run,warnings,notes,level\n";

struct Result {
  int status = -3;
  std::string out;
  std::string err;
};

// Runs telvor with `args` in dir and waits for it to end.
Result Check(const std::string& dir, const std::vector<std::string>& args,
             const std::function<void()>& inChild = nullptr) {
  Daemon d(dir, args, {}, inChild);
  Result r;
  r.status = d.Wait(kDeadline);
  r.out = d.Stdout();
  r.err = d.Stderr();
  EXPECT_FALSE(HasSanitizerReport(r.err)) << r.err;
  return r;
}

std::string Section(int n, const std::string& keys) { return "[T" + std::to_string(n) + "]\n" + keys + "\n"; }

const std::string kBridge = "type=SeriaNet\nport=30000\ndevice=/dev/null\n";
// The row's start, up to its file line; what a made channel adds after it.
const std::string kBridgeRow = "SeriaNet,0.0.0.0,30000,/dev/null,9600,N,8,1,,0,,,,,yes,,,,,,";
std::string Made(const std::string& listens, const std::string& line, const std::string& warnings = "",
                 const std::string& level = "0") {
  return "," + listens + "," + line + "," + warnings + ",," + level + "\n";
}
const std::string kNotMade = ",,,,,1\n";

TEST(ChannelCheckTest, EachSectionsVerdictAsCsv) {
  const std::string longAddress(40, '1');
  const std::string longDevice = "/dev/" + std::string(70, 'd');
  struct Case {
    const char* name;
    std::string ini;
    std::string rows;  // after the header
    int status;
  };
  const Case cases[] = {
      {"all run", "[App]\ncount=2\n" + Section(0, kBridge) +
                      Section(1, "type=ModbusNet\nip=127.0.0.1\nport=30001\ndevice=/dev/null\nbaud=19200\n"
                                 "parity=E\ndatabit=7\nstopbit=2\ntimeout=200\nretries=2\nclients=3\n"
                                 "allow=127.0.0.1, 10.0.0.0/8\nidle=30\n"),
       "T0," + kBridgeRow + "3" + Made("30000", "9600 8N1") +
           "T1,ModbusNet,127.0.0.1,30001,/dev/null,19200,E,7,2,2,30,200,2,3,,yes,,,,,,8" + Made("30001", "19200 7E2"),
       0},
      {"port, device and type", "[App]\ncount=5\n" + Section(0, "type=SeriaNet\nport=1024\ndevice=/dev/null\n") +
                                    Section(1, "type=SeriaNet\nport=30001\n") + Section(2, "type=ModbusNet\n") +
                                    Section(3, "type=serianet\nport=30003\ndevice=/dev/null\nparity=\n") +
                                    Section(4, "port=30004\ndevice=/dev/null\n"),
       "T0,SeriaNet,0.0.0.0,1024,/dev/null,9600,N,8,1,,,,,,,no,port 1024 not above 1024,,,,,3" + kNotMade +
           "T1,SeriaNet,0.0.0.0,30001,,9600,N,8,1,,,,,,,no,no device,,,,,8" + kNotMade +
           "T2,ModbusNet,0.0.0.0,0,,9600,N,8,1,,,,,,,no,no device; port 0 not above 1024,,,,,12" + kNotMade +
           "T3,serianet,0.0.0.0,30003,/dev/null,9600,,8,1,,,,,,,no,\"unknown type \"\"serianet\"\"\",,,,,15" +
           kNotMade + "T4,,0.0.0.0,30004,/dev/null,9600,N,8,1,,,,,,,no,no type,,,,,21" + kNotMade,
       1},
      {"texts the channel refuses",
       "[App]\ncount=4\n" + Section(0, "type=SeriaNet\nip=" + longAddress + "\nport=30000\ndevice=/dev/null\n") +
           Section(1, "type=ModbusNet\nip=unit.example\nport=30001\ndevice=/dev/null\n") +
           Section(2, "type=SeriaNet\nport=30002\ndevice=" + longDevice + "\n") +
           Section(3, "type=SeriaNet\nport=30003\ndevice=/dev/a,\"b\"\nidle=abc\n"),
       "T0,SeriaNet," + longAddress +
           ",30000,/dev/null,9600,N,8,1,,0,,,,,no,address too long; no address to bind: the start ends with status "
           "255,,,,,3" + Made("30000", "9600 8N1", "", "2") +
           "T1,ModbusNet,unit.example,30001,/dev/null,9600,N,8,1,,0,0,0,1,,no,address not IPv4: the start ends with "
           "status 255,,,,,9" + Made("30001", "9600 8N1", "", "2") +
           "T2,SeriaNet,0.0.0.0,30002," + longDevice + ",9600,N,8,1,,0,,,,,no,device too long,,,,,15" +
           Made("30002", "9600 8N1", "", "1") +
           "T3,SeriaNet,0.0.0.0,30003,\"/dev/a,\"\"b\"\"\",9600,N,8,1,,0,,,,,no,\"device /dev/a,\"\"b\"\" does not "
           "exist\",,,,,20" + Made("30003", "9600 8N1", "", "1") +
           "\nline,section,key,finding,text\n24,T3,idle,number,[T3] idle=abc is not a number from 1 to 86400; 0 used\n",
       2},
      // A data server that loads drops the rest; one that does not load drops nothing.
      {"data-server filter",
       "[App]\ncount=3\n" + Section(0, kBridge) +
           Section(1, "type=ModbusDat0\nport=30001\ndevice=" + longDevice + "\ndbData=hist.db3\nwrites=0\n") +
           Section(2, "type=ModbusNet\nport=30002\ndevice=/dev/null\n"),
       "T0,SeriaNet,0.0.0.0,30000,/dev/null,9600,N,8,1,,0,,,,,no,dropped: the file holds a data server,,,,,3" +
           kNotMade + "T1,ModbusDat0,0.0.0.0,30001," + longDevice + ",9600,N,8,1,,0,,,1,0,yes,,missing,missing,,300,8" +
           Made("30001", "") +
           "T2,ModbusNet,0.0.0.0,30002,/dev/null,9600,N,8,1,,0,0,0,1,,no,dropped: the file holds a data server,,,,,15" +
           kNotMade,
       1},
      {"a data server that does not load",
       "[App]\ncount=2\n" + Section(0, kBridge) + Section(1, "type=ModbusDat0\nport=30001\n"),
       "T0," + kBridgeRow + "3" + Made("30000", "9600 8N1") +
           "T1,ModbusDat0,0.0.0.0,30001,,9600,N,8,1,,,,,,,no,no device,,,,,8" + kNotMade,
       1},
      {"past the count", "[App]\ncount=1\n" + Section(0, kBridge) + Section(7, kBridge) + Section(12, kBridge),
       "T0," + kBridgeRow + "3" + Made("30000", "9600 8N1") + "T7," + kBridgeRow.substr(0, kBridgeRow.find("yes")) +
           "no,past [App] count=1,,,,,8" + kNotMade + "T12," + kBridgeRow.substr(0, kBridgeRow.find("yes")) +
           "no,past [App] count=1,,,,,13" + kNotMade,
       1},
      {"count clamped", "[App]\ncount=70000\n" + Section(65534, kBridge) + Section(65535, kBridge),
       "T65534," + kBridgeRow + "3" + Made("30000", "9600 8N1") + "T65535," +
           kBridgeRow.substr(0, kBridgeRow.find("yes")) + "no,[App] count=70000 cut to 65535,,,,,8" + kNotMade,
       1},
      {"no section", "[App]\ncount=2\n", "", 1},
      {"empty", "", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    WriteFile(t / "Telvor.ini", c.ini);
    const Result r = Check(t.path(), {"--check", "--csv"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, kHeader + c.rows);
    EXPECT_EQ(r.err, "");
  }
}

TEST(ChannelCheckTest, TableForAPerson) {
  TempDir t;
  WriteFile(t / "checked.ini", "[App]\ncount=3\n" + Section(0, kBridge + "baud=115200\nallow=127.0.0.1\n") +
                                   Section(1, "type=ModbusNet\nport=1024\ndevice=/dev/ttyS1\nparity=\n") +
                                   Section(2, "type=ModbusNet\nport=30002\ndevice=/dev/null\ntimeout=250\n"));
  const Result r = Check(t.path(), {"--check", "checked.ini"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out,
            "SECTION  LINE  TYPE       ADDRESS  PORT   DEVICE      SERIAL      RUNS  NOTES\n"
            "T0       3     SeriaNet   0.0.0.0  30000  /dev/null   115200 8N1  yes   allow 1 entry\n"
            "T1       10    ModbusNet  0.0.0.0  1024   /dev/ttyS1  9600 8-1    no    port 1024 not above 1024\n"
            "T2       16    ModbusNet  0.0.0.0  30002  /dev/null   9600 8N1    yes   timeout 250 ms, retries 0\n"
            "2 of 3 channel sections would run\n");
  EXPECT_EQ(r.err, "");
}

TEST(ChannelCheckTest, MissingOrUnreadableFileIsStatusTwo) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {"default missing", [](const TempDir&) {}, {"--check"}, "telvor: --check: no ./Telvor.ini\n"},
      {"named missing", [](const TempDir&) {}, {"--check", "--csv", "gone.ini"}, "telvor: --check: no gone.ini\n"},
      {"a folder", [](const TempDir& t) { mkdir((t / "Telvor.ini").c_str(), 0755); }, {"--check"},
       "telvor: --check: ./Telvor.ini cannot be read: it is not a regular file\n"},
      {"a FIFO", [](const TempDir& t) { mkfifo((t / "Telvor.ini").c_str(), 0600); }, {"--check"},
       "telvor: --check: ./Telvor.ini cannot be read: it is not a regular file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    c.make(t);
    const Result r = Check(t.path(), c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// Run as nobody: root would read the file anyway.
TEST(ChannelCheckTest, FileItsUserMayNotReadIsStatusTwo) {
  TempDir t;
  ASSERT_EQ(chmod(t.path().c_str(), 0777), 0);
  WriteFile(t / "Telvor.ini", "[App]\ncount=1\n" + Section(0, kBridge));
  ASSERT_EQ(chmod((t / "Telvor.ini").c_str(), 0), 0);
  Daemon d(t.path(), {"--check"}, {}, [] {
    if (setgid(65534) != 0 || setuid(65534) != 0) RefusedInChild("to run as nobody (setuid, needs root)");
  });
  const int status = d.Wait(kDeadline);
  if (status == kRefusedStatus) GTEST_SKIP() << d.Refusal();
  EXPECT_EQ(status, 2) << d.Ending();
  EXPECT_EQ(d.Stdout(), "");
  EXPECT_EQ(d.Stderr(), "telvor: --check: ./Telvor.ini cannot be read: Permission denied\n");
}

TEST(ChannelCheckTest, WrongArgumentsAfterCheckAreStatusTwo) {
  const std::string usage = "Usage: telvor [CHANNEL | --check [--csv] [FILE] | --help | --version]\n";
  TempDir t;
  WriteFile(t / "Telvor.ini", "[App]\ncount=1\n" + Section(0, kBridge));
  Result r = Check(t.path(), {"--check", "--tsv"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "telvor: unknown option '--tsv'\n" + usage);
  r = Check(t.path(), {"--check", "Telvor.ini", "other.ini"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "telvor: --check takes one file, not 'other.ini' too\n" + usage);
  EXPECT_EQ(r.out, "");
}

// The port of a section held by the test: the trial bind fails, names the holder
// and ends the check with status 2; once the test lets it go, status 0, and the
// port is free after the check (its trial socket closed). The loading code's log
// lines (an allow list, a key out of range) reach no file: the trace log at the
// flash root stays as it was.
TEST(ChannelCheckTest, TrialBindOfAHeldPortThenFreeAgain) {
  TempDir t;
  auto held = std::make_unique<HeldPort>();
  const std::string port = std::to_string(held->port());
  WriteFile(t / "Telvor.ini", "[App]\ncount=1\n" + Section(0, "type=SeriaNet\nip=127.0.0.1\nport=" + port +
                                                                  "\ndevice=/dev/null\nallow=127.0.0.1\nidle=0\n"));
  mkdir((t / "flash").c_str(), 0755);
  mkdir((t / "flash/tmp").c_str(), 0755);
  const std::string log = t / "flash/tmp/zqtelvor.log.ini";
  WriteFile(log, "the trace log of an earlier run\n");
  const std::string kIdleFinding =
      "\nline,section,key,finding,text\n9,T0,idle,range,[T0] idle=0 is not a number from 1 to 86400; 1 used\n";
  const std::string row = "T0,SeriaNet,127.0.0.1," + port + ",/dev/null,9600,N,8,1,1,1,,,,,";
  Result r = Check(t.path(), {"--check", "--csv"});
  EXPECT_EQ(r.status, 2) << r.err << r.out;
  EXPECT_EQ(r.out, std::string(kHeader) + row + "no,\"port " + port +
                       " cannot be bound: Address already in use (held by " + OwnName() + ", pid " +
                       std::to_string(getpid()) + "): the start ends with status 255\",,,,,3" +
                       Made(port, "9600 8N1", "", "2") + kIdleFinding);
  held.reset();
  r = Check(t.path(), {"--check", "--csv"});
  EXPECT_EQ(r.status, 1) << r.err << r.out;  // idle=0 is out of range: a warning
  EXPECT_EQ(r.out, std::string(kHeader) + row + "yes,,,,,,3" + Made(port, "9600 8N1") + kIdleFinding);
  HeldPort again(std::stoi(port));
  EXPECT_EQ(again.port(), std::stoi(port)) << "the check left the port bound";
  EXPECT_EQ(ReadFile(log), "the trace log of an earlier run\n");
  EXPECT_FALSE(FileExists(log + ".bak"));
  EXPECT_EQ(r.err, "");
}

// The fields of one CSV row, as RFC 4180 quotes them.
std::vector<std::string> CsvFields(const std::string& row) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t i = 0; i < row.size(); ++i) {
    const char c = row[i];
    if (quoted && c == '"' && i + 1 < row.size() && row[i + 1] == '"') {
      fields.back() += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// A TLS section's verdict: the loading makes its context as a start does, so a
// refusal is the start's reason and the unit's certificate outside its dates its
// warning; the keys' use is found line by line. The FIFO at ca is never waited on.
TEST(ChannelCheckTest, TlsSectionsInTheStartsWords) {
  const TestCerts& c = test_certs();
  TempDir t;
  const std::string fifo = t / "ca-fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = t / "none.pem";
  const std::string files = "cert=" + c.unit.cert + "\nkey=" + c.unit.key + "\nca=" + c.ca + "\n";
  const std::string gateway = "type=ModbusNet\nport=30001\ndevice=/dev/null\n";
  struct Case {
    const char* name;
    std::string keys;  // of [T0]
    std::string runs, reason, warnings, notes;
    std::string findings;  // the key findings' rows, after their header
    int status;
  };
  const Case cases[] = {
      {"a good set", gateway + "tls=1\n" + files + "roles=Operator,Engineer\n", "yes", "", "",
       "tls, writes by roles Operator,Engineer", "", 0},
      {"dates not checked", kBridge + "tls=1\n" + files + "tlsdates=0\n", "yes", "", "",
       "tls, client certificates' dates not checked", "", 0},
      {"a missing cert", gateway + "tls=1\ncert=" + missing + "\nkey=" + c.unit.key + "\nca=" + c.ca + "\n", "no",
       "cert " + missing + " cannot be read: No such file or directory", "", "", "", 1},
      {"a key of another certificate",
       gateway + "tls=1\ncert=" + c.unit.cert + "\nkey=" + c.operatorRole.key + "\nca=" + c.ca + "\n", "no",
       "key " + c.operatorRole.key + " does not match the certificate of cert " + c.unit.cert, "", "", "", 1},
      {"a FIFO as ca", kBridge + "tls=1\ncert=" + c.unit.cert + "\nkey=" + c.unit.key + "\nca=" + fifo + "\n", "no",
       "ca " + fifo + " cannot be read: not a regular file", "", "", "", 1},
      {"tls without ca", gateway + "tls=1\ncert=" + c.unit.cert + "\nkey=" + c.unit.key + "\n", "no",
       "ca names no file", "", "", "", 1},
      {"roles on a bridge", kBridge + "tls=1\n" + files + "roles=Operator\n", "yes", "", "", "tls",
       "11,T0,roles,unused,\"[T0] roles=Operator is not used by a SeriaNet channel (used in ModbusNet, ModbusDat0)\"\n",
       1},
      {"keys without tls", gateway + files, "yes", "", "", "",
       "7,T0,cert,unused,[T0] cert=" + c.unit.cert + " is not used without tls=1: the channel is served over plain TCP\n"
       "8,T0,key,unused,[T0] key=" + c.unit.key + " is not used without tls=1: the channel is served over plain TCP\n"
       "9,T0,ca,unused,[T0] ca=" + c.ca + " is not used without tls=1: the channel is served over plain TCP\n",
       1},
      {"an expired unit certificate", gateway + "tls=1\ncert=" + c.unitExpired.cert + "\nkey=" + c.unit.key +
                                          "\nca=" + c.ca + "\n",
       "yes", "", "cert " + c.unitExpired.cert + " has expired: ", "tls", "", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WriteFile(t / "Telvor.ini", "[App]\ncount=1\n" + Section(0, k.keys));
    const Result r = Check(t.path(), {"--check", "--csv"});
    ASSERT_NE(r.status, -2) << "the check still ran after " << kDeadline.count() << " ms";
    EXPECT_EQ(r.status, k.status) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.out.compare(0, strlen(kHeader), kHeader), 0) << r.out;
    const std::string rest = r.out.substr(strlen(kHeader));
    const std::vector<std::string> f = CsvFields(rest.substr(0, rest.find('\n')));
    ASSERT_EQ(f.size(), 27u) << rest;
    EXPECT_EQ(f[15], k.runs);
    EXPECT_EQ(f[16], k.reason);
    // The dates of a warning are the machine's clock's: its start is compared.
    EXPECT_EQ(f[24].substr(0, k.warnings.size()), k.warnings);
    EXPECT_EQ(f[24].empty(), k.warnings.empty()) << f[24];
    EXPECT_EQ(f[25], k.notes);
    EXPECT_EQ(f[26], k.runs == "no" || !k.warnings.empty() ? "1" : "0");
    const size_t block = rest.find("\nline,section,key,finding,text\n");
    EXPECT_EQ(block == std::string::npos ? "" : rest.substr(block + 31), k.findings);
  }
}

class ChannelCheckUnitTest : public PrivateQueueTest {};

std::string UnitRow(FixtureUnit& u, const std::string& realtime, const std::string& history,
                    const std::string& sensors) {
  // [T0] is the fixture file's fourth line.
  return "T0,ModbusDat0,127.0.0.1," + std::to_string(u.port()) + ",/dev/null,9600,N,8,1,,0,,,1,1,yes,," + realtime +
         "," + history + "," + sensors + ",50,4," + std::to_string(u.port()) + ",,,,0\n";
}

// The fixture unit's data server: its databases opened, its catalogue counted with
// the data server's query, the zqSvr.ini beside the file read; then the databases
// gone (none is made) and locked by a writer.
TEST_F(ChannelCheckUnitTest, DataServerDatabases) {
  FixtureUnit u;
  ASSERT_TRUE(u.built()) << u.summary();
  const std::string sensors = std::to_string(u.Sids().size());
  Result r = Check(u.dir(), {"--check", "--csv"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kHeader + UnitRow(u, "ok", "ok", sensors));
  EXPECT_EQ(msgget(0x8000, 0), -1) << "the check made the main service's queue";
  EXPECT_EQ(errno, ENOENT);

  {
    DbLock realtime(u.RealtimeDb());
    ASSERT_TRUE(realtime.locked());
    r = Check(u.dir(), {"--check", "--csv"});
    EXPECT_EQ(r.out, kHeader + UnitRow(u, "error: query failed: database is locked", "ok", ""));
  }
  {
    DbLock history(u.HistoryDb());
    ASSERT_TRUE(history.locked());
    r = Check(u.dir(), {"--check", "--csv"});
    EXPECT_EQ(r.out, kHeader + UnitRow(u, "ok", "error: query failed: database is locked", sensors));
  }

  ASSERT_EQ(unlink(u.RealtimeDb().c_str()), 0);
  ASSERT_EQ(unlink(u.HistoryDb().c_str()), 0);
  r = Check(u.dir(), {"--check"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "  yes   realtime missing; history missing; QryDelayMs 50\n")) << r.out;
  EXPECT_FALSE(FileExists(u.RealtimeDb()));
  EXPECT_FALSE(FileExists(u.HistoryDb()));
}

// A FIFO or a link to /dev/zero at zqSvr.ini's or a database's path: the check ends
// at once (Check waits kDeadline), reads zqSvr.ini as missing and says why, and
// names the database as no regular file.
TEST_F(ChannelCheckUnitTest, FifoOrDeviceInPlaceOfAFileIsNamedAndNeverWaitedFor) {
  FixtureUnit u;
  ASSERT_TRUE(u.built()) << u.summary();
  const std::string sensors = std::to_string(u.Sids().size()) + " sensors";
  const std::function<int(const char*)> makers[] = {[](const char* p) { return mkfifo(p, 0600); },
                                                    [](const char* p) { return symlink("/dev/zero", p); }};
  struct Case {
    const char* what;
    std::string path;
    std::string notes;
  } cases[] = {
      {"zqSvr.ini", u.SettingsFile(),
       "realtime ok, " + sensors + "; history ok; "
       "QryDelayMs 300 (not set: zqSvr.ini refused, not a regular file or over 16 MiB)\n"},
      {"real-time database", u.RealtimeDb(), "realtime not a regular file; history ok; QryDelayMs 50\n"},
      {"history database", u.HistoryDb(), "realtime ok, " + sensors + "; history not a regular file; QryDelayMs 50\n"},
  };
  for (const Case& c : cases) {
    for (size_t m = 0; m < 2; ++m) {
      SCOPED_TRACE(std::string(c.what) + (m == 0 ? " as a FIFO" : " as a link to /dev/zero"));
      ASSERT_EQ(0, rename(c.path.c_str(), (c.path + ".away").c_str()));
      ASSERT_EQ(0, makers[m](c.path.c_str()));
      const Result r = Check(u.dir(), {"--check"});
      ASSERT_NE(r.status, -2) << "the check still ran after " << kDeadline.count() << " ms";
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(Contains(r.out, "  yes   " + c.notes)) << r.out;
      ASSERT_EQ(0, unlink(c.path.c_str()));
      ASSERT_EQ(0, rename((c.path + ".away").c_str(), c.path.c_str()));
    }
  }
}

// zqSvr.ini is read beside the checked file, through the data server's reader.
TEST_F(ChannelCheckUnitTest, QueryDelayOfTheSettingsBesideTheFile) {
  FixtureUnit u;
  ASSERT_TRUE(u.built()) << u.summary();
  mkdir(u.path("elsewhere").c_str(), 0755);
  WriteFile(u.path("elsewhere/Telvor.ini"), ReadFile(u.path("Telvor.ini")));
  const std::string sensors = std::to_string(u.Sids().size());
  auto delayField = [&](const std::string& settings) {
    if (settings.empty()) {
      unlink(u.path("elsewhere/zqSvr.ini").c_str());
    } else {
      WriteFile(u.path("elsewhere/zqSvr.ini"), settings);
    }
    const Result r = Check(u.dir(), {"--check", "--csv", "elsewhere/Telvor.ini"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The row's qrydelayms field, the 21st.
    std::string rest = r.out.substr(r.out.find('\n') + 1);
    for (int i = 0; i < 20 && rest.find(',') != std::string::npos; ++i) rest.erase(0, rest.find(',') + 1);
    return rest.substr(0, rest.find(',')) + "\n";
  };
  EXPECT_EQ(delayField("[ModbusDat0]\nQryDelayMs = 750 ; pause\n"), "750\n");
  EXPECT_EQ(delayField("[ModbusDat0]\nQryDelayMs=0\n"), "0\n");
  // What the data server would pause: the default when the file does not give it, clamped.
  EXPECT_EQ(delayField("[modbusdat0]\nQryDelayMs=750\n"), "300\n");
  EXPECT_EQ(delayField(""), "300\n");
  EXPECT_EQ(delayField("[ModbusDat0]\nQryDelayMs=25000\n"), "10000\n");
  EXPECT_EQ(delayField("[ModbusDat0]\nQryDelayMs=-40\n"), "0\n");
}

}  // namespace
}  // namespace testsupport
