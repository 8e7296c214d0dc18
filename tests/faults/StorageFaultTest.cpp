// How the data server lives through faults of what the unit's flash holds, against
// the real executable: the trace log's folder missing, full or read-only, and the
// databases missing, locked, corrupt or replaced. After every fault the daemon must
// still run, answer correct requests byte for byte, have logged the cause where a
// log can be written, and show no sanitizer report.
//
// The data server serves a unit built by scripts/make_unit.py
// (tests/support/FaultFixture.h), in a System V queue namespace of the program's
// own. For the faults of the log's folder the daemon gets a mount namespace of its
// own (a small tmpfs or a read-only bind mount over flash/tmp); the test reaches
// the daemon's view of its files through /proc/<pid>/root.

#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/ChildSetup.h"
#include "tests/support/Constants.h"
#include "tests/support/FaultFixture.h"
#include "tests/support/Files.h"
#include "tests/support/LogEntries.h"
#include "tests/support/Programs.h"
#include "tests/support/Sqlite.h"
#include "tests/support/TcpClient.h"
#include "tests/support/Text.h"
#include "tests/support/UnitValues.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------
// A mount namespace of the daemon's own; runs in the child between fork and exec, so
// it only makes system calls on texts prepared before the fork. What the machine
// refuses ends the child (RefusedInChild), and the case is skipped with the reason.

void PrivateMounts() {
  if (unshare(CLONE_NEWNS) != 0) RefusedInChild("a mount namespace of its own (unshare CLONE_NEWNS, needs root)");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    RefusedInChild("to make its mounts private (mount MS_REC | MS_PRIVATE)");
  }
}

// A tmpfs of `options` over dir, holding a copy of the file `keep` (a path in dir).
void TmpfsOver(const char* dir, const char* options, const char* keep) {
  PrivateMounts();
  int in = open(keep, O_RDONLY);  // the file under the mount, opened before it is hidden
  if (in < 0) RefusedInChild("to open the file to keep under the tmpfs");
  if (mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, options) != 0) RefusedInChild("a tmpfs over flash/tmp");
  int out = open(keep, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) RefusedInChild("to write the kept file on the tmpfs");
  char buf[8192];
  for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;) {
    if (write(out, buf, static_cast<size_t>(n)) != n) RefusedInChild("to copy the kept file onto the tmpfs");
  }
  close(in);
  close(out);
}

void ReadOnlyOver(const char* dir) {
  PrivateMounts();
  if (mount(dir, dir, nullptr, MS_BIND, nullptr) != 0) RefusedInChild("a bind mount of flash/tmp");
  if (mount(nullptr, dir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    RefusedInChild("to make the bind mount of flash/tmp read-only");
  }
}

// Makes the read-only bind mount at dir in pid's mount namespace writable again;
// false, with what nsenter and mount said in *why, when the machine refuses.
bool RemountWritable(pid_t pid, const std::string& dir, std::string* why) {
  // Through a fresh program: a forked child of a sanitizer build may not join
  // another mount namespace (setns gives EINVAL there).
  int status = -1;
  *why = RunCommand("timeout -s KILL 10 nsenter -t " + std::to_string(pid) + " -m -- mount -o remount,bind,rw '" + dir +
                        "' 2>&1",
                    &status);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int RemoveEntry(const char* p, const struct stat*, int, struct FTW*) { return remove(p); }

// Removes a folder with all it holds, if it is there.
void RemoveTree(const std::string& path) { nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

// Writes to `path` until the file system is full; returns the bytes written.
size_t FillUp(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  std::string chunk(65536, 'F');
  size_t total = 0;
  while (total < (64u << 20)) {
    ssize_t n = write(fd, chunk.data(), chunk.size());
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  close(fd);
  return total;
}

// ---------------------------------------------------------------------------------
// The trace log's folder. It also holds the real-time database.

TEST_F(FaultTest, LogFolderMissingWhileRunning) {
  FaultUnit& u = StartUnit();
  const std::string away = u.TmpDir() + ".away";
  ASSERT_EQ(0, rename(u.TmpDir().c_str(), away.c_str()));
  {
    // Everything but the real-time read, whose database went with the folder.
    TcpClient c;
    ASSERT_TRUE(c.Connect(u.port()));
    ASSERT_TRUE(c.Send(ProbeRequests(0x0D01)));
    std::string expected = ProbeAnswers(0x0D01);
    std::string rt = Answer(kProbeTid + 1, 4, RtHeader(1, 1) + RtValues(1, 0, 6) + DetailSid1());
    expected.replace(expected.find(rt), rt.size(), Refused(kProbeTid + 1, 4, 8));
    EXPECT_EQ(Hex(expected), Hex(ReadFrames(c, 4)));
    EXPECT_EQ(1u, TakeMessages(1).size());
  }
  ASSERT_TRUE(u.daemon().Running()) << u.daemon().Stderr();

  // The folder comes back (in place of one the daemon may have made meanwhile).
  RemoveTree(u.TmpDir());
  ASSERT_EQ(0, rename(away.c_str(), u.TmpDir().c_str()));
  ExpectServes(u, 0x0D02);
  EXPECT_TRUE(WaitUntil([&] { return Contains(u.Log(), MarkText(0x0D02)); }, kDeadline)) << "logging did not resume";
}

TEST_F(FaultTest, LogFolderFull) {
  FaultUnit& u = NewUnit();
  const std::string dir = u.TmpDir();
  const std::string db = u.RealtimeDb();
  u.Start([&] { TmpfsOver(dir.c_str(), "size=1m,mode=0755", db.c_str()); }, true);
  if (!u.WaitStarted()) {
    if (!u.daemon().Refusal().empty()) GTEST_SKIP() << u.daemon().Refusal();
    FAIL() << "the daemon did not start: " << u.daemon().Ending();
  }
  const std::string filler = u.Seen(dir + "/filler");
  ASSERT_GT(FillUp(filler), 0u);

  // Every entry of these requests finds the folder full.
  for (int mark = 0x0F01; mark <= 0x0F0A; ++mark) {
    ExpectServes(u, mark);
    if (HasFailure()) break;
  }
  ASSERT_TRUE(u.daemon().Running()) << u.daemon().Stderr();

  ASSERT_EQ(0, unlink(filler.c_str()));
  ExpectServes(u, 0x0F7F);
  EXPECT_TRUE(WaitUntil([&] { return Contains(u.Log(), MarkText(0x0F7F)); }, kDeadline)) << "logging did not resume";
}

TEST_F(FaultTest, LogFolderReadOnly) {
  FaultUnit& u = NewUnit();
  const std::string dir = u.TmpDir();
  u.Start([&] { ReadOnlyOver(dir.c_str()); }, true);
  // No start line can be written: the daemon is seen to run when it answers.
  if (!WaitAnswering(u)) {
    if (!u.daemon().Refusal().empty()) GTEST_SKIP() << u.daemon().Refusal();
    FAIL() << "the daemon does not answer: " << u.daemon().Ending();
  }
  ExpectServes(u, 0x0E01);
  ExpectServes(u, 0x0E02);
  ASSERT_EQ("", u.Log()) << "the folder is not read-only";
  ASSERT_TRUE(u.daemon().Running()) << u.daemon().Stderr();

  std::string why;
  ASSERT_TRUE(RemountWritable(u.daemon().pid(), dir, &why)) << "the machine refuses the remount through nsenter: " << why;
  ExpectServes(u, 0x0E03);
  EXPECT_TRUE(WaitUntil([&] { return Contains(u.Log(), MarkText(0x0E03)); }, kDeadline)) << "logging did not resume";
}

// ---------------------------------------------------------------------------------
// The databases.

TEST_F(FaultTest, DatabaseFaultsWhileRunningGetErrorAnswersAndDataOnceRepaired) {
  FaultUnit& u = StartUnit();
  enum Fault { kMissing, kGarbage, kEmptied };
  const int rtTid = 0x41, histTid = 0x42;
  const std::string rtReq = Req(rtTid, 4, 1 << 8, 6);
  const std::string histReq = Req(histTid, 0x41, 1 << 8, 2, Window(At(5), At(6)));
  const std::string rtData = Answer(rtTid, 4, RtHeader(1, 1) + RtValues(1, 0, 6) + DetailSid1());
  const std::string histData = Answer41(histTid, W(2) + W(4) + HistRecord(1, 6, 0, 2) + HistRecord(1, 5, 0, 2));
  struct Case {
    const char* what;
    bool realtime;
    Fault fault;
    std::string answer;   // of the read of the broken database
    std::string logText;  // the cause, in the log
  } cases[] = {
      {"real-time database missing", true, kMissing, Refused(rtTid, 4, 8),
       "[CModbusDat0::GetDataWithSID] Error! database open error. path: " + u.RealtimeDb()},
      {"real-time database overwritten with garbage", true, kGarbage, Failed(rtTid, 4),
       "[CModbusDat0::GetDataWithSID] exception: 26 "},
      {"real-time database emptied", true, kEmptied, Failed(rtTid, 4),
       "[CModbusDat0::GetDataWithSID] exception: 1 "},
      {"history database missing", false, kMissing, Refused(histTid, 0x41, 8),
       "[CModbusDat0::GetHistDataWithSID] Error! database open error. path: " + u.HistoryDb()},
      {"history database overwritten with garbage", false, kGarbage, Failed(histTid, 0x41),
       "[CModbusDat0::GetHistDataWithSID] exception: 26 "},
      {"history database emptied", false, kEmptied, Failed(histTid, 0x41),
       "[CModbusDat0::GetHistDataWithSID] exception: 1 "},
  };
  int mark = 0x0B00;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string path = k.realtime ? u.RealtimeDb() : u.HistoryDb();
    const std::string original = ReadFile(path);
    ASSERT_FALSE(original.empty());
    size_t logMark = u.Mark();
    switch (k.fault) {
      case kMissing: ASSERT_EQ(0, rename(path.c_str(), (path + ".away").c_str())); break;
      case kGarbage: WriteFile(path, Garbage(original.size())); break;
      case kEmptied: WriteFile(path, ""); break;
    }
    {
      TcpClient c;
      ASSERT_TRUE(c.Connect(u.port()));
      // The broken database's read fails; the other database, the catalogue and the
      // queue still serve.
      Exchange(c, rtReq, k.realtime ? k.answer : rtData);
      Exchange(c, histReq, k.realtime ? histData : k.answer);
      Exchange(c, Req(0x43, 3, 0x8000, 1), Answer(0x43, 3, W(13)));
      Exchange(c, Req(0x44, 6, 0x8004, 0x44), Echo6(0x44, 0x8004, 0x44));
      EXPECT_EQ(1u, TakeMessages(1).size());
    }
    EXPECT_TRUE(u.WaitLogged(logMark, k.logText)) << "the cause is not logged";
    ASSERT_TRUE(u.daemon().Running()) << u.daemon().Stderr();

    if (k.fault == kMissing) {
      ASSERT_EQ(0, rename((path + ".away").c_str(), path.c_str()));
    } else {
      WriteFile(path, original);
    }
    ExpectServes(u, ++mark);
  }
}

// The catalogue comes from the real-time database at start. A unit whose database
// appears only after the daemon started must still be served once it is there.
TEST_F(FaultTest, RealtimeDatabaseMissingAtStartIsServedOnceItAppears) {
  FaultUnit& u = NewUnit();
  const std::string away = u.RealtimeDb() + ".away";
  ASSERT_EQ(0, rename(u.RealtimeDb().c_str(), away.c_str()));
  u.Start();
  ASSERT_TRUE(u.WaitStarted()) << u.Log();
  EXPECT_TRUE(Contains(u.Log(), "[CModbusDat0::start] Error: Can not load sm items!"));
  {
    TcpClient c;
    ASSERT_TRUE(c.Connect(u.port()));
    Exchange(c, Req(1, 3, 0x8000, 1), Answer(1, 3, W(0)));
    Exchange(c, Req(2, 6, 0x8004, 2), Echo6(2, 0x8004, 2));
  }
  // The write's message went to the queue all the same.
  EXPECT_EQ(1u, TakeMessages(1).size());
  ASSERT_EQ(0, rename(away.c_str(), u.RealtimeDb().c_str()));

  TcpClient c;
  ASSERT_TRUE(c.Connect(u.port()));
  int tid = 0x100;
  bool listed = WaitUntil(
      [&] {
        ++tid;
        return c.Send(Req(tid, 3, 0x8000, 1)) && ReadFrame(c) == Answer(tid, 3, W(13));
      },
      kRecovery);
  EXPECT_TRUE(listed) << "the sensors of the database that came are never listed";
  c.Close();
  if (listed) ExpectServes(u, 1);
}

TEST_F(FaultTest, DatabasesLockedByAWriterAreAnsweredThroughoutAndReadAfterwards) {
  FaultUnit& u = StartUnit();
  const size_t mark = u.Mark();
  DbLock rt(u.RealtimeDb());
  DbLock hist(u.HistoryDb());
  ASSERT_TRUE(rt.locked());
  ASSERT_TRUE(hist.locked());
  {
    TcpClient c;
    ASSERT_TRUE(c.Connect(u.port()));
    // About 3 s of requests while the writer holds both databases: each read gets
    // the error answer after its tries; the sensor count needs no database.
    const auto end = Clock::now() + 3s;
    int rounds = 0;
    for (int tid = 0x100; Clock::now() < end && !HasFailure(); tid += 3, ++rounds) {
      ASSERT_TRUE(c.Send(Req(tid, 4, 1 << 8, 6) + Req(tid + 1, 0x41, 1 << 8, 2, Window(At(5), At(6))) +
                         Req(tid + 2, 3, 0x8000, 1)));
      EXPECT_EQ(Hex(Failed(tid, 4) + Failed(tid + 1, 0x41) + Answer(tid + 2, 3, W(13))), Hex(ReadFrames(c, 3)));
    }
    EXPECT_GE(rounds, 2);
  }
  EXPECT_TRUE(u.LoggedSince(mark, "[CModbusDat0::GetDataWithSID] exception: 5 ")) << "the cause is not logged";
  EXPECT_TRUE(u.LoggedSince(mark, "database is locked"));
  rt.Release();
  hist.Release();
  ExpectServes(u, 1);
}

TEST_F(FaultTest, DatabasesReplacedWhileRunningAreReadFresh) {
  FaultUnit& u = StartUnit();
  const std::string rt = u.RealtimeDb(), hist = u.HistoryDb();
  // The new files are made beside the old ones and renamed over them, as a writer
  // that replaces a file whole does; copies of the old ones go back the same way.
  for (const std::string& db : {rt, hist}) {
    WriteFile(db + ".new", ReadFile(db));
    WriteFile(db + ".keep", ReadFile(db));
  }
  ASSERT_TRUE(Sql(rt + ".new", "update tbAnalog set Value=4242, RawValue=4343 where SID=1"));
  ASSERT_TRUE(Sql(hist + ".new", "update tbAnalog set Value=12345 where SID=1"));

  TcpClient c;
  ASSERT_TRUE(c.Connect(u.port()));
  const std::string rtReq = Req(1, 4, 1 << 8, 2);
  const std::string histReq = Req(2, 0x41, 1 << 8, 1, Window(At(5), At(6)));
  const std::string rtOld = Answer(1, 4, RtHeader(1, 1) + W(100) + W(101) + DetailSid1());
  const std::string histOld = Answer41(2, W(2) + W(3) + HistRecord(1, 6, 0, 1) + HistRecord(1, 5, 0, 1));
  Exchange(c, rtReq, rtOld);
  Exchange(c, histReq, histOld);

  ASSERT_EQ(0, rename((rt + ".new").c_str(), rt.c_str()));
  ASSERT_EQ(0, rename((hist + ".new").c_str(), hist.c_str()));
  Exchange(c, rtReq, Answer(1, 4, RtHeader(1, 1) + W(4242) + W(4343) + DetailSid1()));
  Exchange(c, histReq, Answer41(2, W(2) + W(3) + L(At(6)) + W(12345) + L(At(5)) + W(12345)));

  ASSERT_EQ(0, rename((rt + ".keep").c_str(), rt.c_str()));
  ASSERT_EQ(0, rename((hist + ".keep").c_str(), hist.c_str()));
  Exchange(c, rtReq, rtOld);
  Exchange(c, histReq, histOld);
}

}  // namespace
}  // namespace testsupport
