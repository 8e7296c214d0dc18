// The daemon's command line, run as the real executable: --help and --version print
// and touch nothing, other options are refused with status 2, numbers keep their
// meaning, and a start with no channel to run says why on standard error. Last, the
// version header's script on a tree from git, a tree without git and a tree
// unpacked inside another work tree.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/ChildSetup.h"
#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/IniTexts.h"
#include "tests/support/LogEntries.h"
#include "tests/support/Ports.h"
#include "tests/support/Programs.h"
#include "tests/support/Pty.h"
#include "tests/support/TcpClient.h"
#include "tests/support/TempDir.h"
#include "tests/support/Text.h"

namespace testsupport {
namespace {

const char kLogMark[] = "the trace log of an earlier run\n";

// A Telvor.ini whose channels, were they started, would bind their ports: a run
// that must start nothing leaves them free and the earlier trace log in place.
struct Unit {
  TempDir dir;
  Pty lines[3];
  std::vector<int> ports = FreePorts(3);

  Unit() {
    WriteFile(dir / "Telvor.ini", BridgeIni({{ports[0], lines[0].slavePath()},
                                            {ports[1], lines[1].slavePath()},
                                            {ports[2], lines[2].slavePath()}}));
    mkdir((dir / "flash").c_str(), 0755);
    mkdir((dir / "flash/tmp").c_str(), 0755);
    WriteFile(LogPath(), kLogMark);
  }
  std::string LogPath() const { return dir / "flash/tmp/zqtelvor.log.ini"; }
};

std::string Listening(int port) { return "OK: Listening the Port " + std::to_string(port) + " sucessfully.\n"; }

// Runs the daemon with `args` and expects it to end at once with `status`, the trace
// log of the earlier run untouched and no port of the unit bound.
void ExpectEndsUntouched(Unit& u, const std::vector<std::string>& args, int status, Daemon& d) {
  ASSERT_EQ(d.Wait(kDeadline), status) << d.Ending();
  EXPECT_EQ(ReadFile(u.LogPath()), kLogMark) << "the trace log was touched";
  EXPECT_FALSE(FileExists(u.LogPath() + ".bak"));
  for (int port : u.ports) {
    TcpClient c;
    EXPECT_FALSE(c.Connect(port, Millis(0))) << "port " << port << " is bound after " << args[0];
  }
  EXPECT_FALSE(HasSanitizerReport(d.Stderr())) << d.Stderr();
}

TEST(EntryOptionsTest, HelpAndVersionPrintAndTouchNothing) {
  struct Case {
    const char* arg;
    std::string head;
  };
  const Case cases[] = {
      {"--help", "Usage: telvor [CHANNEL]\n"},
      {"-h", "Usage: telvor [CHANNEL]\n"},
      {"--version", std::string("telvor ") + TELVOR_PROJECT_VERSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    Unit u;
    Daemon d(u.dir.path(), {c.arg});
    ExpectEndsUntouched(u, {c.arg}, 0, d);
    EXPECT_TRUE(StartsWith(d.Stdout(), c.head)) << d.Stdout();
    EXPECT_EQ(d.Stderr(), "");
  }
}

// The version line: the project version, then the commit in a build from git.
TEST(EntryOptionsTest, VersionLineIsProjectVersionAndCommit) {
  Unit u;
  Daemon d(u.dir.path(), {"--version"});
  ASSERT_EQ(d.Wait(kDeadline), 0) << d.Ending();
  const std::string out = d.Stdout();
  const std::string version = std::string("telvor ") + TELVOR_PROJECT_VERSION;
  EXPECT_TRUE(out == version + "\n" || (StartsWith(out, version + " (git ") && Contains(out, ")\n")))
      << out;
  EXPECT_EQ(CountOf(out, "\n"), 1) << out;
}

TEST(EntryOptionsTest, OtherOptionsAreRefusedWithStatusTwo) {
  for (const char* arg : {"-x", "--check=1", "--foo", "-", "--", "--help=1", "-v"}) {
    SCOPED_TRACE(arg);
    Unit u;
    Daemon d(u.dir.path(), {arg});
    ExpectEndsUntouched(u, {arg}, 2, d);
    EXPECT_EQ(d.Stdout(), "");
    EXPECT_EQ(d.Stderr(), std::string("telvor: unknown option '") + arg +
                              "'\nUsage: telvor [CHANNEL | --check [--csv] [FILE] | --help | --version]\n");
  }
}

// Numbers, negative ones included, still pick the channels; such a run starts a
// fresh trace log.
TEST(EntryOptionsTest, NumbersStillChooseTheChannels) {
  struct Case {
    std::vector<std::string> args;
    std::vector<int> started;  // indices into the unit's ports
  };
  const Case cases[] = {
      {{}, {0, 1, 2}},    {{"-1"}, {0, 1, 2}}, {{"65535"}, {0, 1, 2}}, {{"0"}, {0}},
      {{"2"}, {2}},       {{"-65535"}, {1}},   {{"1x"}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(no argument)" : c.args[0]);
    Unit u;
    Daemon d(u.dir.path(), c.args);
    ASSERT_TRUE(d.WaitForLog("CAppDummy::start: end", kDeadline)) << d.Ending() << d.Log();
    const std::string log = d.Log();
    EXPECT_FALSE(Contains(log, kLogMark)) << "the old trace log was kept";
    EXPECT_EQ(EntriesWith(log, "main: size=" + std::to_string(c.started.size()) + "\r\n"), 1) << log;
    for (int i = 0; i < 3; ++i) {
      bool wanted = false;
      for (int s : c.started) wanted = wanted || s == i;
      EXPECT_EQ(Contains(log, Listening(u.ports[i])), wanted) << "channel " << i << "\n" << log;
    }
    EXPECT_EQ(d.Stderr(), "");
    EXPECT_DAEMON_RUNS(d);
  }
}

// A start with no channel: one line on standard error saying why, beside the size
// line of the trace log, and status 0 as before.
TEST(EntryOptionsTest, NothingToRunSaysWhy) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;  // the working directory's Telvor.ini
    std::vector<std::string> args;
    std::function<std::string(const TempDir&)> why;
  };
  const Case cases[] = {
      {"missing", [](const TempDir&) {}, {}, [](const TempDir& t) { return "no Telvor.ini in " + t.path(); }},
      {"a link to nothing", [](const TempDir& t) { ASSERT_EQ(symlink("gone.ini", (t / "Telvor.ini").c_str()), 0); },
       {}, [](const TempDir& t) { return "no Telvor.ini in " + t.path(); }},
      {"a folder", [](const TempDir& t) { mkdir((t / "Telvor.ini").c_str(), 0755); }, {},
       [](const TempDir&) { return "Telvor.ini cannot be read: it is not a regular file"; }},
      {"empty", [](const TempDir& t) { WriteFile(t / "Telvor.ini", ""); }, {},
       [](const TempDir&) { return "Telvor.ini is empty"; }},
      {"nothing valid",
       [](const TempDir& t) {
         WriteFile(t / "Telvor.ini",
                   "[App]\ncount=3\n[T0]\ntype=SeriaNet\nport=1024\ndevice=/dev/null\n"
                   "[T1]\ntype=serianet\nport=30000\ndevice=/dev/null\n[T2]\ntype=ModbusNet\nport=30001\n");
       },
       {}, [](const TempDir&) { return "Telvor.ini has no channel section that loads"; }},
      {"no [App] count", [](const TempDir& t) { WriteFile(t / "Telvor.ini", "; nothing\n"); }, {},
       [](const TempDir&) { return "Telvor.ini has no channel section that loads"; }},
      {"a channel past the count",
       [](const TempDir& t) { WriteFile(t / "Telvor.ini", "[App]\ncount=1\n[T0]\ntype=SeriaNet\n"); }, {"5"},
       [](const TempDir&) { return "channel 5 of Telvor.ini does not load"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    c.make(t);
    Daemon d(t.path(), c.args);
    ASSERT_EQ(d.Wait(kDeadline), 0) << d.Ending();
    EXPECT_EQ(d.Stderr(), "telvor: no channel to run: " + c.why(t) + " (telvor --check tells more)\n");
    EXPECT_EQ(EntriesWith(d.Log(), "main: size=0\r\n"), 1) << d.Log();
  }
}

// A file its user may not read: the daemon run as nobody (root would read it anyway).
TEST(EntryOptionsTest, NothingToRunSaysTheFileCannotBeRead) {
  TempDir t;
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  WriteFile(t / "Telvor.ini", "[App]\ncount=1\n");
  ASSERT_EQ(chmod((t / "Telvor.ini").c_str(), 0), 0);
  Daemon d(t.path(), {}, {}, [] {
    if (setgid(65534) != 0 || setuid(65534) != 0) RefusedInChild("to run as nobody (setuid, needs root)");
  });
  const int status = d.Wait(kDeadline);
  if (status == kRefusedStatus) GTEST_SKIP() << d.Refusal();
  ASSERT_EQ(status, 0) << d.Ending();
  EXPECT_EQ(d.Stderr(), "telvor: no channel to run: Telvor.ini cannot be read: Permission denied"
                        " (telvor --check tells more)\n");
}

// The version header's script: the commit in a git work tree of its own, the project
// version alone in a tree without git or inside another project's work tree.
TEST(EntryOptionsTest, VersionHeaderFollowsTheSourceTree) {
  if (RunCommand("command -v git >/dev/null && echo yes") != "yes\n") GTEST_SKIP() << "git is missing";
  TempDir t;
  const std::string script = SourceDir() + "/cmake/TelvorVersion.cmake";
  auto versionOf = [&](const std::string& source) {
    const std::string header = t / "TelvorVersion.h";
    int status = -1;
    RunCommand(std::string(TELVOR_CMAKE) + " -DSOURCE_DIR=" + source + " -DVERSION=9.8.7 -DOUTPUT=" + header +
                   " -P " + script + " >/dev/null 2>&1",
               &status);
    EXPECT_EQ(status, 0);
    return ReadFile(header);
  };
  const std::string repo = t / "repo";
  mkdir(repo.c_str(), 0755);
  mkdir((repo + "/sub").c_str(), 0755);
  WriteFile(repo + "/sub/a.txt", "a\n");
  EXPECT_TRUE(Contains(versionOf(repo), "#define TELVOR_VERSION_TEXT \"9.8.7\"\n"));

  int status = -1;
  const std::string hash = RunCommand("cd " + repo + " && git init -q . && git add sub && git -c user.name=t "
                                          "-c user.email=t@localhost commit -qm a && git rev-parse --short HEAD",
                                      &status);
  ASSERT_EQ(status, 0) << hash;
  const std::string described = hash.substr(0, hash.size() - 1);
  EXPECT_TRUE(Contains(versionOf(repo), "\"9.8.7 (git " + described + ")\""));
  WriteFile(repo + "/sub/a.txt", "changed\n");
  EXPECT_TRUE(Contains(versionOf(repo), "\"9.8.7 (git " + described + "-dirty)\""));
  // A tarball unpacked inside another project's tree: that project's commit is not ours.
  EXPECT_TRUE(Contains(versionOf(repo + "/sub"), "#define TELVOR_VERSION_TEXT \"9.8.7\"\n"));
}

}  // namespace
}  // namespace testsupport
