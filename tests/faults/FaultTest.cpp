// How the data server lives through faults of its clients and of the main service,
// against the real executable: clients that vanish, reset or wait in the backlog, a
// client that reads slowly, the message queue full or removed, and zqSvr.ini
// missing or unreadable. After every fault the daemon must still run, answer
// correct requests byte for byte, have logged the cause, lose no message it
// acknowledged while the queue had room, and show no sanitizer report.
//
// The data server serves a unit built by scripts/make_unit.py
// (tests/support/FaultFixture.h). The program runs in a System V queue namespace of
// its own, shared with every daemon it starts, and plays the main service on the
// queue. (Faults of the flash: StorageFaultTest; of the serial lines: LineFaultTest.)

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/RegisterMap.h"
#include "tests/support/Constants.h"
#include "tests/support/FaultFixture.h"
#include "tests/support/Files.h"
#include "tests/support/LogEntries.h"
#include "tests/support/Sqlite.h"
#include "tests/support/TcpClient.h"
#include "tests/support/Text.h"
#include "tests/support/UnitValues.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// True when the peer has closed the connection (end of stream, nothing left to read).
bool PeerClosed(int fd) {
  char b;
  return recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// ---------------------------------------------------------------------------------
// Clients.

TEST_F(FaultTest, ClientsThatVanishMidFrameOrResetLeaveTheServerAnswering) {
  FaultUnit& u = StartUnit("--history-rows 1600");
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
  FaultUnit& u = StartUnit();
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
  FaultUnit& u = StartUnit("--sensors 10300");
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

bool QueueFaultLoggedSince(const FaultUnit& u, size_t mark) {
  std::vector<LogEntry> entries = ParseLog(u.Log());
  for (size_t i = mark; i < entries.size(); ++i) {
    if (NamesQueue(entries[i].message)) return true;
  }
  return false;
}

TEST_F(FaultTest, FullQueueAnswersWritesWithoutBlockingAndDeliversAgainOnceDrained) {
  FaultUnit& u = StartUnit();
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
  FaultUnit& u = StartUnit();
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
  FaultUnit& u = StartUnit();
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

}  // namespace
}  // namespace testsupport
