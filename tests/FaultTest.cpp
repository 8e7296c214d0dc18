// How the daemon lives through faults, against the real executable: clients that
// vanish, reset or wait in the backlog, a client that reads slowly, a serial line that
// goes away and comes back, the trace log's folder missing, full or read-only, the
// databases missing, locked, corrupt or replaced, the message queue full or removed,
// and zqSvr.ini missing or unreadable. After every fault the daemon must still run,
// answer correct requests byte for byte, have logged the cause where a log can be
// written, lose no message it acknowledged while the queue had room, and show no
// sanitizer report.
//
// The data server serves a unit built by scripts/make_unit.py; expected bytes are
// computed from the values that script writes. The program runs in a System V queue
// namespace of its own, shared with every daemon it starts, and plays the main
// service on the queue. The clock commands `date` and `hwclock` are stubs first in
// the daemon's PATH. For the faults of the log's folder the daemon gets a mount
// namespace of its own (a small tmpfs or a read-only bind mount over flash/tmp); the
// test reaches the daemon's view of its files through /proc/<pid>/root.
//
// The serial devices are pseudo-terminals behind a symbolic link named in Telvor.ini:
// the line goes away when the pty's master is closed, and comes back as a new pty
// that the link is turned to. On the gateway's line a libmodbus RTU slave answers.

#include <fcntl.h>
#include <ftw.h>
#include <modbus.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/RegisterMap.h"
#include "tests/support/FixtureUnit.h"
#include "tests/support/Frames.h"
#include "tests/support/MainService.h"
#include "tests/support/PrivateQueues.h"
#include "tests/support/RtuDevice.h"
#include "tests/support/Sqlite.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UnitValues.h"
#include "zqPub/ByteOrder.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------
// Bytes.

// The dispatcher's own error answer after failed tries.
std::string Failed(int tid, int function) { return Answer(tid, function | 0x80, W(0xFFFF)); }
// A read's error answer with its code.
std::string Refused(int tid, int function, int code) { return Answer(tid, function | 0x80, W(code)); }

// True when the peer has closed the connection (end of stream, nothing left to read).
bool PeerClosed(int fd) {
  char b;
  return recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Pseudo-random bytes that no SQLite header starts with.
std::string Garbage(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 0x12345678;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  s[0] = 'X';
  return s;
}

// ---------------------------------------------------------------------------------
// The unit's values (see tests/support/UnitValues.h).

// The probe: one block that needs every part of the data server, the catalogue (the
// sensor count), the real-time database (SID 1 with its detail rows), the history
// database (two records of SID 1) and the queue (a write whose value, `mark`, then
// shows in the trace log).
const int kProbeTid = 0x7000;
std::string ProbeRequests(int mark) {
  const int t = kProbeTid;
  return Req(t, 3, 0x8000, 1) + Req(t + 1, 4, 1 << 8, 6) + Req(t + 2, 0x41, 1 << 8, 2, Window(At(5), At(6))) +
         Req(t + 3, 6, 0x8005, mark);
}
std::string ProbeAnswers(int mark, int sensors = 13) {
  const int t = kProbeTid;
  return Answer(t, 3, W(sensors)) + Answer(t + 1, 4, RtHeader(1, 1) + RtValues(1, 0, 6) + DetailSid1()) +
         Answer41(t + 2, W(2) + W(4) + HistRecord(1, 6, 0, 2) + HistRecord(1, 5, 0, 2)) + Echo6(t + 3, 0x8005, mark);
}
// How the probe's write shows in the trace log.
std::string MarkText(int mark) {
  char text[64];
  snprintf(text, sizeof text, "reg:0x8005 nb:0x%04X\n", mark & 0xFFFF);
  return text;
}

// ---------------------------------------------------------------------------------
// A data-acquisition unit and its daemon.

class Unit : public FixtureUnit {
public:
  explicit Unit(const std::string& options = "") : FixtureUnit(options) { SetDelay("20"); }

  // `ownMounts`: inChild gives the daemon a mount namespace of its own, whose files
  // the test then reads through /proc/<pid>/root.
  void Start(const std::function<void()>& inChild = nullptr, bool ownMounts = false) {
    m_ownMounts = ownMounts;
    Spawn(inChild);
  }

  // A path as the daemon sees it.
  std::string Seen(const std::string& p) const {
    return m_ownMounts ? "/proc/" + std::to_string(daemon().pid()) + "/root" + p : p;
  }
  std::string LogPath() const { return Seen(daemon().logPath()); }
  std::string Log() const { return ReadFile(LogPath()); }
  size_t Mark() const { return ParseLog(Log()).size(); }
  // True when an entry from entry `mark` on holds `text`.
  bool LoggedSince(size_t mark, const std::string& text) const { return testsupport::LoggedSince(Log(), mark, text); }
  bool WaitLogged(size_t mark, const std::string& text, Millis deadline = Millis(5000)) const {
    return WaitUntil([&] { return LoggedSince(mark, text); }, deadline);
  }
  int CountInLog(const std::string& text) const { return CountOf(Log(), text); }
  bool WaitStarted() const {
    return WaitUntil([&] { return Contains(Log(), kStartEnd); }, kDeadline);
  }

private:
  bool m_ownMounts = false;
};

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
// The data server under faults.

class FaultTest : public PrivateQueueTest {
protected:
  void SetUp() override {
    PrivateQueueTest::SetUp();
    if (IsSkipped()) return;
    RemoveQueue();
  }

  void TearDown() override {
    if (IsSkipped()) return;
    for (auto& u : m_units) {
      if (!u->started()) continue;
      EXPECT_DAEMON_RUNS(u->daemon());
      EXPECT_NO_SANITIZER_REPORT(u->daemon());
    }
    RemoveQueue();
  }

  Unit& NewUnit(const std::string& options = "") {
    m_units.emplace_back(new Unit(options));
    Unit& u = *m_units.back();
    if (!u.built()) throw std::runtime_error("make_unit.py failed: " + u.summary());
    return u;
  }

  // A unit whose daemon has started and written its start line.
  Unit& StartUnit(const std::string& options = "") {
    Unit& u = NewUnit(options);
    u.Start();
    if (!u.WaitStarted()) throw std::runtime_error("the daemon did not start:\n" + u.Log() + u.daemon().Ending());
    return u;
  }

  // Waits until the daemon answers the sensor count on a fresh connection.
  static bool WaitAnswering(Unit& u, int sensors = 13) {
    return WaitUntil(
        [&] {
          TcpClient c;
          if (!c.Connect(u.port(), Millis(500))) return false;
          return c.Send(Req(1, 3, 0x8000, 1)) && ReadFrame(c, Millis(1000)) == Answer(1, 3, W(sensors));
        },
        kDeadline);
  }

  // Sends the probe on a fresh connection (no other client may be connected) and
  // expects its answers byte for byte; its queue message is taken.
  void ExpectServes(Unit& u, int mark, int sensors = 13) {
    TcpClient c;
    ASSERT_TRUE(c.Connect(u.port(), kDeadline));
    ASSERT_TRUE(c.Send(ProbeRequests(mark)));
    EXPECT_EQ(Hex(ProbeAnswers(mark, sensors)), Hex(ReadFrames(c, 4)));
    std::vector<QueueMessage> msgs = TakeMessages(1);
    if (QueueId() >= 0) {
      EXPECT_EQ(1u, msgs.size()) << Show(msgs);
    }
  }

  static void Exchange(TcpClient& c, const std::string& request, const std::string& answer) {
    ASSERT_TRUE(c.Send(request));
    EXPECT_EQ(Hex(answer), Hex(ReadFrame(c)));
  }

  std::vector<std::unique_ptr<Unit>> m_units;
};

// ---------------------------------------------------------------------------------
// Clients.

TEST_F(FaultTest, ClientsThatVanishMidFrameOrResetLeaveTheServerAnswering) {
  Unit& u = StartUnit("--history-rows 1600");
  const std::string count = Req(0x11, 3, 0x8000, 1);
  // 1279 records of 16 bytes: an answer of 20478 bytes.
  const std::string bigRead = Req(0x12, 0x41, 1 << 8, 6, Window(At(0), At(1599)));
  std::string bigBlock;
  for (int i = 0; i < 50; ++i) bigBlock += Req(0x100 + i, 0x41, 1 << 8, 6, Window(At(0), At(1599)));

  struct Case {
    const char* what;
    std::function<void(TcpClient&)> leave;
  } cases[] = {
      {"half a frame, then its sending side shut",
       [&](TcpClient& c) {
         ASSERT_TRUE(c.Send(count.substr(0, 7)));
         shutdown(c.fd(), SHUT_WR);
         // The part is no request: the daemon closes the connection without an answer.
         EXPECT_EQ("", Hex(c.Read(1, kDeadline)));
         EXPECT_TRUE(PeerClosed(c.fd())) << "the daemon kept the finished client";
       }},
      {"half a frame, then closed",
       [&](TcpClient& c) {
         ASSERT_TRUE(c.Send(count.substr(0, 7)));
         c.Close();
       }},
      {"half a frame, then reset",
       [&](TcpClient& c) {
         ASSERT_TRUE(c.Send(bigRead.substr(0, 15)));
         c.Reset();
       }},
      {"a whole request, reset before its answer",
       [&](TcpClient& c) {
         ASSERT_TRUE(c.Send(bigRead));
         c.Reset();
       }},
      {"fifty large reads, reset while their answers go out",
       [&](TcpClient& c) {
         ASSERT_TRUE(c.Send(bigBlock));
         ASSERT_GE(c.Read(100, kDeadline).size(), 1u) << "no answer began";
         c.Reset();
       }},
      {"connected, gone without a byte", [&](TcpClient& c) { c.Close(); }},
  };
  int mark = 0x100;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const int gone = u.CountInLog(kDisconnected);
    {
      TcpClient c;
      ASSERT_TRUE(c.Connect(u.port(), kDeadline));
      k.leave(c);
    }
    EXPECT_TRUE(WaitUntil([&] { return u.CountInLog(kDisconnected) > gone; }, kDeadline))
        << "the client's departure is not logged";
    ExpectServes(u, ++mark);
    ASSERT_TRUE(u.daemon().Running()) << u.daemon().Stderr();
  }
}

TEST_F(FaultTest, SecondAndThirdClientsWaitInTheBacklogAndAreServedInTurn) {
  Unit& u = StartUnit();
  TcpClient a, b, c;
  ASSERT_TRUE(a.Connect(u.port()));
  Exchange(a, Req(0xA1, 3, 0x8000, 1), Answer(0xA1, 3, W(13)));
  ASSERT_TRUE(b.Connect(u.port()));
  ASSERT_TRUE(c.Connect(u.port()));
  ASSERT_TRUE(b.Send(Req(0xB1, 3, 0x8000, 1) + Req(0xB2, 4, 7 << 8, 0)));
  ASSERT_TRUE(c.Send(Req(0xC1, 4, 13 << 8, 3)));
  // The first client is still served while the others wait, unanswered.
  Exchange(a, Req(0xA2, 4, 7 << 8, 0), Answer(0xA2, 4, RtHeader(7, 5)));
  EXPECT_EQ("", Hex(b.Read(1, 300ms)));
  EXPECT_EQ("", Hex(c.Read(1, 300ms)));

  a.Close();
  EXPECT_EQ(Hex(Answer(0xB1, 3, W(13)) + Answer(0xB2, 4, RtHeader(7, 5))), Hex(ReadFrames(b, 2)));
  EXPECT_EQ("", Hex(c.Read(1, 300ms)));
  b.Reset();
  EXPECT_EQ(Hex(Answer(0xC1, 4, RtHeader(13, 4097) + RtValues(13, 0, 3))), Hex(ReadFrame(c)));
  c.Close();
  ExpectServes(u, 1);
}

// A client that pipelines more answers than the daemon's socket buffer holds and
// reads them slowly, as a master behind a slow link does: every answer must still
// arrive whole and in order.
TEST_F(FaultTest, ASlowReaderGetsEveryPipelinedAnswerWhole) {
  // Sensor-list answers of 20478 bytes come from the catalogue, without database work.
  Unit& u = StartUnit("--sensors 10300");
  const std::vector<int> sids = u.Sids();
  ASSERT_EQ(10300u, sids.size());
  std::string list;
  for (int i = 0; i < 10239; ++i) list += W(sids[static_cast<size_t>(i)]);

  // More than the kernel lets a socket queue for sending, with room to spare.
  long sendMax = 4194304;
  std::istringstream wmem(ReadFile("/proc/sys/net/ipv4/tcp_wmem"));
  wmem >> sendMax >> sendMax >> sendMax;
  const int n = static_cast<int>((sendMax + (512 << 10)) / static_cast<long>(list.size() + 9)) + 64;

  TcpClient c;
  ASSERT_TRUE(c.Connect(u.port()));
  int small = 65536;
  setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string block;
  for (int i = 0; i < n; ++i) block += Req(i, 3, 0, 0xFFFF);
  ASSERT_TRUE(c.Send(block));
  // The slow reader: busy for a second, then an answer every 10 ms.
  std::this_thread::sleep_for(1s);
  int whole = 0;
  for (int i = 0; i < n; ++i) {
    std::string expected = Answer(i, 3, list);
    std::string got = ReadFrame(c, Millis(3000));
    std::this_thread::sleep_for(10ms);
    if (got != expected) {
      ADD_FAILURE() << "answer " << i << " of " << n << " is not whole: " << got.size() << " bytes, begins "
                    << Hex(got.substr(0, 12));
      break;
    }
    ++whole;
  }
  EXPECT_EQ(n, whole);
  c.Close();
  ASSERT_TRUE(u.daemon().Running()) << u.daemon().Stderr();
  ExpectServes(u, 1, 10300);
}

// ---------------------------------------------------------------------------------
// The trace log's folder. It also holds the real-time database.

TEST_F(FaultTest, LogFolderMissingWhileRunning) {
  Unit& u = StartUnit();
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
  Unit& u = NewUnit();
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
  Unit& u = NewUnit();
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
  Unit& u = StartUnit();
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
  Unit& u = NewUnit();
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
  Unit& u = StartUnit();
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
  Unit& u = StartUnit();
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

// ---------------------------------------------------------------------------------
// The message queue to the main service.

// A pipelined block of writes, alternately to 0x8004 (function 6) and 0x8003
// (function 16), with the answers and the messages they must give.
struct Writes {
  std::string block, answers;
  std::vector<QueueMessage> msgs;
};

Writes MakeWrites(int firstTid, int n) {
  Writes w;
  for (int i = 0; i < n; ++i) {
    const int tid = firstTid + i;
    const int v = tid & 0xFF;
    if (i % 2 == 0) {
      w.block += Req(tid, 6, 0x8004, v);
      w.answers += Echo6(tid, 0x8004, v);
      w.msgs.push_back({0x800B, 1, v});
    } else {
      std::string d = Bytes({v, 1, 2, 3, 4, 5});
      w.block += Req(tid, 16, 0x8003, 3, Bytes({6}) + d);
      w.answers += Answer(tid, 16, d);
      w.msgs.push_back({0x800C, v * 65536 + 1, 2 * 65536 + 3 * 256 + 4});
    }
  }
  return w;
}

// A trace-log entry that speaks of the queue.
bool NamesQueue(const std::string& message) {
  std::string m = Lower(message);
  return Contains(m, "queue") || Contains(m, "msgsnd");
}

bool QueueFaultLoggedSince(const Unit& u, size_t mark) {
  std::vector<LogEntry> entries = ParseLog(u.Log());
  for (size_t i = mark; i < entries.size(); ++i) {
    if (NamesQueue(entries[i].message)) return true;
  }
  return false;
}

TEST_F(FaultTest, FullQueueAnswersWritesWithoutBlockingAndDeliversAgainOnceDrained) {
  Unit& u = StartUnit();
  const int id = QueueId();
  ASSERT_GE(id, 0);
  TcpClient c;
  ASSERT_TRUE(c.Connect(u.port()));

  // Room in the queue: every acknowledged write is in it, in order.
  Writes first = MakeWrites(0x100, 40);
  ASSERT_TRUE(c.Send(first.block));
  EXPECT_EQ(Hex(first.answers), Hex(ReadFrames(c, 40)));
  std::vector<QueueMessage> got = TakeMessages(40);
  EXPECT_EQ(Show(first.msgs), Show(got));

  // The main service stops reading and the queue fills up.
  const int filled = FillQueue(7);
  ASSERT_EQ(EAGAIN, errno);
  const size_t mark = u.Mark();
  Writes lost = MakeWrites(0x200, 20);
  ASSERT_TRUE(c.Send(lost.block + Req(0x2FF, 3, 0x8000, 1)));
  EXPECT_EQ(Hex(lost.answers + Answer(0x2FF, 3, W(13))), Hex(ReadFrames(c, 21)));
  std::vector<QueueMessage> held = TakeMessages();
  EXPECT_EQ(static_cast<size_t>(filled), held.size());
  EXPECT_TRUE(std::all_of(held.begin(), held.end(), [](const QueueMessage& m) { return m.mtype == 7; }));
  EXPECT_TRUE(WaitUntil([&] { return QueueFaultLoggedSince(u, mark); }, Millis(3000)))
      << "writes whose messages were lost to the full queue left no trace in the log";

  // Drained: messages flow again.
  Writes again = MakeWrites(0x300, 10);
  ASSERT_TRUE(c.Send(again.block));
  EXPECT_EQ(Hex(again.answers), Hex(ReadFrames(c, 10)));
  EXPECT_EQ(Show(again.msgs), Show(TakeMessages(10)));
}

TEST_F(FaultTest, RemovedQueueAnswersWritesAndDeliversToTheQueueMadeAgain) {
  Unit& u = StartUnit();
  TcpClient c;
  ASSERT_TRUE(c.Connect(u.port()));
  Writes before = MakeWrites(0x100, 4);
  ASSERT_TRUE(c.Send(before.block));
  EXPECT_EQ(Hex(before.answers), Hex(ReadFrames(c, 4)));
  EXPECT_EQ(Show(before.msgs), Show(TakeMessages(4)));

  ASSERT_EQ(0, msgctl(QueueId(), IPC_RMID, nullptr));
  const size_t mark = u.Mark();
  Writes gone = MakeWrites(0x200, 6);
  ASSERT_TRUE(c.Send(gone.block + Req(0x2FF, 3, 0x8000, 1)));
  EXPECT_EQ(Hex(gone.answers + Answer(0x2FF, 3, W(13))), Hex(ReadFrames(c, 7)));
  EXPECT_TRUE(WaitUntil([&] { return QueueFaultLoggedSince(u, mark); }, Millis(3000)))
      << "writes whose queue is gone left no trace in the log";

  // The main service starts again and makes its queue anew.
  ASSERT_GE(msgget(regmap::kQueueKey, IPC_CREAT | 0666), 0);
  Writes after = MakeWrites(0x300, 6);
  ASSERT_TRUE(c.Send(after.block));
  EXPECT_EQ(Hex(after.answers), Hex(ReadFrames(c, 6)));
  std::vector<QueueMessage> got = TakeMessages(after.msgs.size());
  // Messages of the time without a queue may or may not be there (the daemon may
  // have made the queue itself); the ones sent after it came back must be.
  ASSERT_GE(got.size(), after.msgs.size()) << "no message reaches the queue made again: " << Show(got);
  EXPECT_EQ(Show(after.msgs), Show(std::vector<QueueMessage>(got.end() - static_cast<long>(after.msgs.size()), got.end())));
  ASSERT_TRUE(u.daemon().Running());
}

// ---------------------------------------------------------------------------------
// The main service's settings file, read for every request. Without it the query
// delay is its default of 300 ms: a read that fails three times then takes three
// pauses of it.

TEST_F(FaultTest, ServiceSettingsMissingOrUnreadableGiveTheDefaultDelay) {
  Unit& u = StartUnit();
  struct Case {
    const char* what;
    std::function<void()> apply;
  } cases[] = {
      {"missing", [&] { ASSERT_EQ(0, unlink(u.SettingsFile().c_str())); }},
      {"a folder in its place",
       [&] {
         ASSERT_EQ(0, unlink(u.SettingsFile().c_str()));
         ASSERT_EQ(0, mkdir(u.SettingsFile().c_str(), 0755));
       }},
      {"binary garbage", [&] { WriteFile(u.SettingsFile(), Garbage(256 << 10)); }},
  };
  int mark = 0x0A00;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    k.apply();
    ExpectServes(u, ++mark);
    {
      TcpClient c;
      ASSERT_TRUE(c.Connect(u.port()));
      DbLock lock(u.RealtimeDb());
      ASSERT_TRUE(lock.locked());
      auto t0 = Clock::now();
      Exchange(c, Req(0x51, 4, 7 << 8, 1), Failed(0x51, 4));
      EXPECT_GE(std::chrono::duration_cast<Millis>(Clock::now() - t0).count(), 900);
    }
    rmdir(u.SettingsFile().c_str());
    u.SetDelay("20");
    ASSERT_TRUE(u.daemon().Running()) << u.daemon().Stderr();
  }
}

// ---------------------------------------------------------------------------------
// The serial line: a pseudo-terminal behind a symbolic link.

// A read of holding registers, as sent by the client and as it reaches the line.
std::string ReadHolding(int first, int count) { return Bytes({3}) + W(first) + W(count); }
// The device's answer to it, as the client receives it.
std::string HoldingReply(int tid, int first, int count) {
  std::string regs;
  for (int i = 0; i < count; ++i) regs += W(0x1100 + first + i);
  return Mbap(tid, 1, Bytes({3, 2 * count}) + regs);
}

// A daemon with one channel of `type` ("ModbusNet" or "SeriaNet") on a fresh port,
// whose device is the link `line` in its folder, turned to a fresh pty.
class LineUnit {
public:
  explicit LineUnit(const std::string& type) : m_port(FreePort()), m_link(m_dir / "line") {
    m_gateway = type == "ModbusNet";
    ComeBack();
    WriteFile(m_dir / "Telvor.ini", OneChannelIni(type, m_port, m_link));
    m_daemon.reset(new Daemon(m_dir.path()));
  }
  ~LineUnit() {
    m_daemon.reset();
    m_device.reset();
  }

  // The line goes away: the device ends and the pty is closed.
  void GoAway() {
    m_device.reset();
    m_line.reset();
  }
  // A new pty behind the same name (a pty never gets its old path back).
  void ComeBack() {
    m_device.reset();
    m_line.reset(new Pty());
    std::string fresh = m_link + ".new";
    unlink(fresh.c_str());
    if (symlink(m_line->slavePath().c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), m_link.c_str()) != 0) {
      throw std::runtime_error("cannot point the link to " + m_line->slavePath());
    }
    if (m_gateway) m_device.reset(new RtuDevice(m_line->master()));
  }

  int port() const { return m_port; }
  const std::string& link() const { return m_link; }
  Pty& line() { return *m_line; }
  RtuDevice& device() { return *m_device; }
  Daemon& daemon() { return *m_daemon; }
  size_t Mark() const { return ParseLog(m_daemon->Log()).size(); }
  bool LoggedSince(size_t mark, const std::string& text) const {
    return testsupport::LoggedSince(m_daemon->Log(), mark, text);
  }

private:
  TempDir m_dir;
  int m_port;
  std::string m_link;
  bool m_gateway = false;
  std::unique_ptr<Pty> m_line;
  std::unique_ptr<RtuDevice> m_device;
  std::unique_ptr<Daemon> m_daemon;
};

class LineFaultTest : public ::testing::Test {
protected:
  void TearDown() override {
    if (!m_unit) return;
    EXPECT_DAEMON_RUNS(m_unit->daemon());
    EXPECT_NO_SANITIZER_REPORT(m_unit->daemon());
  }

  LineUnit& Start(const std::string& type) {
    m_unit.reset(new LineUnit(type));
    if (!m_unit->daemon().WaitForLog(kStartEnd, kDeadline)) throw std::runtime_error("no start:\n" + m_unit->daemon().Log() + m_unit->daemon().Ending());
    return *m_unit;
  }

  // A gateway request answered byte for byte, with nothing after it.
  static void ExpectGatewayServes(TcpClient& c, int tid, int first, int count) {
    ASSERT_TRUE(c.Send(Mbap(tid, 1, ReadHolding(first, count))));
    EXPECT_EQ(Hex(HoldingReply(tid, first, count)), Hex(ReadFrame(c)));
    EXPECT_EQ("", Hex(c.Read(1, 100ms))) << "bytes beyond the reply";
  }

  std::unique_ptr<LineUnit> m_unit;
};

TEST_F(LineFaultTest, GatewayClientsThatVanishMidRequestLeaveTheLineInStep) {
  LineUnit& g = Start("ModbusNet");
  const std::string request = Mbap(0x21, 1, ReadHolding(0, 2));
  struct Case {
    const char* what;
    std::function<void(TcpClient&)> leave;
    const char* logText;  // the cause, in the log
  } cases[] = {
      {"seven bytes, then closed",
       [&](TcpClient& c) {
         ASSERT_TRUE(c.Send(request.substr(0, 7)));
         c.Close();
       },
       kDisconnected},
      {"seven bytes, then reset",
       [&](TcpClient& c) {
         ASSERT_TRUE(c.Send(request.substr(0, 7)));
         c.Reset();
       },
       kDisconnected},
      {"seven bytes, then silence past the time-out for the rest",
       [&](TcpClient& c) {
         ASSERT_TRUE(c.Send(request.substr(0, 7)));
         std::this_thread::sleep_for(1s);  // the client is silent; the gateway gives up after 0.5 s
         c.Close();
       },
       "cut short"},
      // The reset may come before the gateway has read the request: then the
      // request is dropped with the connection.
      {"a whole request, reset before its reply",
       [&](TcpClient& c) {
         ASSERT_TRUE(c.Send(request));
         c.Reset();
       },
       kDisconnected},
  };
  int tid = 0x100;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    size_t mark = g.Mark();
    {
      TcpClient c;
      ASSERT_TRUE(c.Connect(g.port()));
      k.leave(c);
    }
    TcpClient next;
    ASSERT_TRUE(next.Connect(g.port()));
    ExpectGatewayServes(next, ++tid, 3, 4);
    EXPECT_TRUE(WaitUntil([&] { return g.LoggedSince(mark, k.logText); }, kDeadline)) << "the cause is not logged";
    EXPECT_EQ(0, g.device().Refused()) << "a broken request reached the line";
  }
  // Only whole requests reached the line.
  for (const std::string& r : g.device().Requests()) {
    EXPECT_TRUE(r == WithCrc(Bytes({1}) + ReadHolding(0, 2)) || r == WithCrc(Bytes({1}) + ReadHolding(3, 4))) << Hex(r);
  }
}

// The gateway's serial line goes away while a client uses it, and comes back as
// another pty behind the device's name: the gateway must say so in its log and serve
// requests through the new line.
TEST_F(LineFaultTest, GatewayLineThatGoesAwayIsUsedAgainWhenItComesBack) {
  LineUnit& g = Start("ModbusNet");
  TcpClient c;
  ASSERT_TRUE(c.Connect(g.port()));
  ExpectGatewayServes(c, 1, 0, 2);

  const size_t mark = g.Mark();
  g.GoAway();
  // Nothing can answer this one; an exception reply from the gateway is fine.
  ASSERT_TRUE(c.Send(Mbap(2, 1, ReadHolding(0, 2))));
  EXPECT_TRUE(WaitUntil([&] { return g.LoggedSince(mark, g.link()); }, Millis(3000)))
      << "the lost line is not logged:\n" << g.daemon().Log().substr(0, 4000);
  ASSERT_TRUE(g.daemon().Running()) << g.daemon().Stderr();

  g.ComeBack();
  // Requests until one is served through the new line. Every reply is either the
  // right one for the request whose identity it carries or an exception reply.
  int tid = 0x10;
  bool served = WaitUntil(
      [&] {
        ++tid;
        if (!c.Send(Mbap(tid, 1, ReadHolding(5, 3)))) return false;
        for (std::string reply; (reply = ReadFrame(c, Millis(700))).size() >= 8;) {
          const int replyTid = byteorder::get16(reply, 0);
          if (static_cast<uint8_t>(reply[7]) == 0x83) continue;
          EXPECT_EQ(Hex(HoldingReply(replyTid, 5, 3)), Hex(reply));
          return true;
        }
        return false;
      },
      kRecovery);
  EXPECT_TRUE(served) << "no request is served through the line that came back";
}

TEST_F(LineFaultTest, BridgeLineThatGoesAwayIsUsedAgainWhenItComesBack) {
  LineUnit& b = Start("SeriaNet");
  TcpClient c;
  ASSERT_TRUE(c.Connect(b.port()));
  ASSERT_TRUE(c.Send("ping-1"));
  EXPECT_TRUE(Contains(b.line().ReadUntil("ping-1", kDeadline), "ping-1"));
  b.line().Write("AB");
  EXPECT_EQ(Hex(std::string("AB") + '\0'), Hex(c.Read(3, kDeadline)));

  const size_t mark = b.Mark();
  b.GoAway();
  ASSERT_TRUE(c.Send("lost"));
  EXPECT_TRUE(WaitUntil([&] { return b.LoggedSince(mark, b.link()); }, Millis(3000)))
      << "the lost line is not logged:\n" << b.daemon().Log().substr(0, 4000);
  ASSERT_TRUE(b.daemon().Running()) << b.daemon().Stderr();

  b.ComeBack();
  bool through = WaitUntil(
      [&] { return c.Send("ping-2") && Contains(b.line().ReadUntil("ping-2", Millis(300)), "ping-2"); }, kRecovery);
  EXPECT_TRUE(through) << "client bytes never reach the line that came back";
  if (through) {
    b.line().Write("CD");
    EXPECT_EQ(Hex(std::string("CD") + '\0'), Hex(c.Read(3, kDeadline)));
  }
}

}  // namespace
}  // namespace testsupport
