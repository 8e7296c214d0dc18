// The status snapshot that SIGUSR1 asks for, against the real executable: one
// "status: " line per channel in the trace log, whose counters agree exactly with
// the traffic the test made, with the client served now or none; and a burst of
// signals while a client pipelines requests changes no answer byte and shortens no
// pause, since only the main thread ever takes the signal.
//
// A daemon with a data server runs only data servers, so the serial bridge and the
// gateway run in one daemon (pseudo-terminals as their lines, an RTU device with
// switches on the gateway's), and the data server on a fixture unit
// (scripts/make_unit.py) in another. The program runs in a System V queue
// namespace of its own.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/RegisterMap.h"
#include "tests/support/ChannelKeys.h"
#include "tests/support/FixtureUnit.h"
#include "tests/support/Frames.h"
#include "tests/support/GatewayFixture.h"
#include "tests/support/PrivateQueues.h"
#include "tests/support/RtuDevice.h"
#include "tests/support/Sqlite.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UnitValues.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

const char kStatus[] = "status: ";
const char kSince[] = " since ";
constexpr size_t kTimeText = 19;  // "2026-12-25 01:40:00"

// The status lines logged from entry `mark` on, their line ends cut.
std::vector<std::string> StatusLines(const Daemon& d, size_t mark) {
  std::vector<std::string> out;
  const std::vector<LogEntry> entries = ParseLog(d.Log());
  for (size_t i = mark; i < entries.size(); ++i) {
    std::string m = entries[i].message;
    if (!StartsWith(m, kStatus)) continue;
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
    out.push_back(m);
  }
  return out;
}

// One snapshot: SIGUSR1, then the `channels` lines it gives; empty when they did
// not come.
std::vector<std::string> Snapshot(Daemon& d, size_t channels) {
  const size_t mark = ParseLog(d.Log()).size();
  if (kill(d.pid(), SIGUSR1) != 0) return {};
  std::vector<std::string> lines;
  WaitUntil([&] { return (lines = StatusLines(d, mark)).size() >= channels; }, kDeadline);
  if (lines.size() < channels) return {};
  lines.resize(channels);
  return lines;
}

// The line with every client's " since <time>" taken out.
std::string WithoutTimes(std::string line) {
  for (size_t at; (at = line.find(kSince)) != std::string::npos;) line.erase(at, strlen(kSince) + kTimeText);
  return line;
}

// The times of a line's clients, seconds since 1970.
std::vector<long> SinceTimes(const std::string& line) {
  std::vector<long> out;
  for (size_t at = line.find(kSince); at != std::string::npos; at = line.find(kSince, at + 1)) {
    struct tm tm = {};
    tm.tm_isdst = -1;
    if (strptime(line.substr(at + strlen(kSince), kTimeText).c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) {
      out.push_back(-1);
      continue;
    }
    out.push_back(static_cast<long>(mktime(&tm)));
  }
  return out;
}

// The counters reach the worker's atomics a moment after the bytes reach the peer:
// snapshots are taken until they show `expected` (the times taken out), and the
// last one is returned.
std::vector<std::string> SnapshotShowing(Daemon& d, const std::vector<std::string>& expected) {
  std::vector<std::string> lines;
  WaitUntil(
      [&] {
        lines = Snapshot(d, expected.size());
        if (lines.size() != expected.size()) return false;
        for (size_t i = 0; i < lines.size(); ++i) {
          if (WithoutTimes(lines[i]) != expected[i]) return false;
        }
        return true;
      },
      kDeadline);
  return lines;
}

void ExpectLines(const std::vector<std::string>& expected, const std::vector<std::string>& got) {
  std::vector<std::string> shown;
  for (const std::string& line : got) shown.push_back(WithoutTimes(line));
  EXPECT_EQ(expected, shown);
}

// Every client time of the lines lies between `from` and now.
void ExpectSinceWithin(const std::vector<std::string>& lines, long from) {
  const long now = static_cast<long>(time(nullptr));
  for (const std::string& line : lines) {
    for (long t : SinceTimes(line)) {
      EXPECT_GE(t, from - 1) << line;
      EXPECT_LE(t, now + 1) << line;
    }
  }
}

// The signal mask of every thread of pid: the main thread takes SIGUSR1, every
// worker has it blocked, so that no pause or wait of a worker is cut short.
void ExpectOnlyMainTakesTheSignal(pid_t pid) {
  if (UnderEmulator()) return;  // the emulator's own threads keep the host's mask, not the program's
#if defined(__SANITIZE_THREAD__)
  return;  // the thread sanitizer runs a thread of its own, made before main
#endif
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  const std::string list = RunCommand("ls " + task);
  int workers = 0;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find('\n', at);
    if (end == std::string::npos) end = list.size();
    const std::string tid = list.substr(at, end - at);
    at = end + 1;
    if (tid.empty()) continue;
    const std::string status = ReadFile(task + "/" + tid + "/status");
    const size_t blk = status.find("SigBlk:");
    ASSERT_NE(std::string::npos, blk) << status;
    const unsigned long long mask = strtoull(status.c_str() + blk + 7, nullptr, 16);
    const bool blocked = (mask >> (SIGUSR1 - 1)) & 1u;
    if (tid == std::to_string(pid)) {
      EXPECT_FALSE(blocked) << "the main thread blocks SIGUSR1: no snapshot would be written";
    } else {
      ++workers;
      EXPECT_TRUE(blocked) << "thread " << tid << " takes SIGUSR1: its pauses could be cut short";
    }
  }
  EXPECT_GE(workers, 1) << list;
}

// ---------------------------------------------------------------------------------
// The serial bridge and the gateway, in one daemon.

class BridgeAndGatewayStatus : public ::testing::Test {
protected:
  void SetUp() override {
    ports_ = FreePorts(2);
    WriteFile(dir_ / "Telvor.ini", "[App]\ncount=2\n"
                                    "[T0]\ntype=SeriaNet\nip=127.0.0.1\nport=" + std::to_string(ports_[0]) +
                                        "\ndevice=" + bridgeLine_.slavePath() + "\n"
                                    "[T1]\ntype=ModbusNet\nip=127.0.0.1\nport=" + std::to_string(ports_[1]) +
                                        "\ndevice=" + gatewayLine_.slavePath() + "\n");
    daemon_.reset(new Daemon(dir_.path()));
    ASSERT_TRUE(daemon_->WaitForLog(kStartEnd)) << daemon_->Log();
  }

  void TearDown() override {
    if (!daemon_) return;
    EXPECT_DAEMON_RUNS(*daemon_);
    EXPECT_NO_SANITIZER_REPORT(*daemon_);
  }

  std::string Bridge(const std::string& client, const std::string& counters) const {
    return "status: SeriaNet port=" + std::to_string(ports_[0]) + " worker=running client=" + client + " " + counters;
  }
  std::string Gateway(const std::string& client, const std::string& counters) const {
    return "status: ModbusNet port=" + std::to_string(ports_[1]) + " worker=running client=" + client + " " +
           counters;
  }

  // The gateway's worker begins to wait for a request (its Modbus trace).
  int Waits() const { return CountOf(daemon_->Stdout(), kWaiting); }
  // Sends a request and waits until the worker has run the whole pass it began,
  // which sends any reply; returns what came back.
  std::string OnePass(TcpClient& c, const std::string& request) {
    const int before = Waits();
    EXPECT_TRUE(c.Send(request));
    EXPECT_TRUE(WaitUntil([&] { return Waits() > before; }, kDeadline)) << daemon_->Stdout();
    return c.Read(request.size() + 64, 200ms);
  }

  TempDir dir_;
  Pty bridgeLine_;
  Pty gatewayLine_;
  RtuDevice device_{gatewayLine_.master()};
  std::vector<int> ports_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(BridgeAndGatewayStatus, EachChannelCountsExactlyWhatItCarried) {
  const std::string line = "line=up line_down=0 line_up=0 lost_down=0";
  // Both workers wait in accept: the main thread answers all the same, and the
  // signal, which used to end the daemon, now only asks for the lines.
  ExpectLines({Bridge("none", "accepted=0 refused=0 to_line=0 to_client=0 " + line),
               Gateway("none", "accepted=0 refused=0 requests=0 answers=0 errors=0 crc=0 dropped=0 silent=0 " + line)},
              Snapshot(*daemon_, 2));
  ASSERT_TRUE(daemon_->Running()) << daemon_->Ending();
  const long from = static_cast<long>(time(nullptr));

  // The bridge: 10 bytes to the line, 2 back (the chunk mark is no line byte).
  TcpClient bridge;
  ASSERT_TRUE(bridge.Connect(ports_[0]));
  const std::string out = NonZeroBytes(10, 7);
  ASSERT_TRUE(bridge.Send(out));
  EXPECT_EQ(Hex(out), Hex(bridgeLine_.Read(out.size(), kDeadline)));
  bridgeLine_.Write("AB");
  EXPECT_EQ(Hex(B("41 42 00")), Hex(bridge.Read(3, kDeadline)));

  // The gateway: two answers, an exception, a CRC-broken reply, a silent device and
  // an answer that does not match its request.
  TcpClient gw;
  ASSERT_TRUE(gw.Connect(ports_[1]));
  ASSERT_TRUE(WaitUntil([&] { return Waits() >= 1; }, kDeadline)) << daemon_->Stdout();
  device_.SetRegister(0, 0x002A);
  const std::string reply = Mbap(1, 1, B("03 02 00 2A"));
  EXPECT_EQ(Hex(reply), Hex(OnePass(gw, Mbap(1, 1, Pdu(3, 0, 1)))));
  RtuDevice::Habits h;
  h.badCrc = true;
  device_.SetHabits(h);
  EXPECT_EQ("", Hex(OnePass(gw, Mbap(2, 1, Pdu(3, 0, 1)))));
  h = RtuDevice::Habits();
  h.silent = true;
  device_.SetHabits(h);
  EXPECT_EQ("", Hex(OnePass(gw, Mbap(3, 1, Pdu(3, 0, 1)))));
  h = RtuDevice::Habits();
  h.exception = 2;
  device_.SetHabits(h);
  EXPECT_EQ(Hex(Mbap(4, 1, B("83 02"))), Hex(OnePass(gw, Mbap(4, 1, Pdu(3, 0, 1)))));
  h = RtuDevice::Habits();
  h.answer = [](const std::string&) { return Rtu(1, B("04 02 00 2A")); };  // function 4 to a read of 3
  device_.SetHabits(h);
  EXPECT_EQ("", Hex(OnePass(gw, Mbap(5, 1, Pdu(3, 0, 1)))));
  device_.Normal();
  EXPECT_EQ(Hex(Mbap(6, 1, B("03 02 00 2A"))), Hex(OnePass(gw, Mbap(6, 1, Pdu(3, 0, 1)))));
  EXPECT_EQ(6u, device_.RequestCount());

  const std::vector<std::string> busy = {
      Bridge("127.0.0.1", "accepted=1 refused=0 to_line=10 to_client=2 " + line),
      Gateway("127.0.0.1", "accepted=1 refused=0 requests=6 answers=3 errors=1 crc=1 dropped=1 silent=1 " + line)};
  const std::vector<std::string> got = SnapshotShowing(*daemon_, busy);
  ExpectLines(busy, got);
  ExpectSinceWithin(got, from);

  // The bridge's client leaves: its slot is free, its counts stay.
  const int gone = daemon_->CountInLog(kDisconnected);
  bridge.Close();
  ASSERT_TRUE(WaitUntil([&] { return daemon_->CountInLog(kDisconnected) > gone; }, kDeadline));
  ExpectLines({Bridge("none", "accepted=1 refused=0 to_line=10 to_client=2 " + line), busy[1]},
              SnapshotShowing(*daemon_, {Bridge("none", "accepted=1 refused=0 to_line=10 to_client=2 " + line),
                                         busy[1]}));
  ExpectOnlyMainTakesTheSignal(daemon_->pid());
  // Every line the daemon wrote before is still there.
  EXPECT_EQ(1, daemon_->CountInLog(kStartEnd));
}

// The gateway's waiting mode serves several masters: the line lists each, and a
// device whose replies fail their CRC costs one CRC error a try, then the
// exception 0x0B, an error answer to a request the line never answered.
TEST(WaitingGatewayStatus, ListsItsMastersAndCountsEveryTry) {
  TempDir dir;
  Pty line;
  RtuDevice device(line.master());
  const int port = FreePort();
  WriteFile(dir / "Telvor.ini", GatewayIni(port, line.slavePath()) + "timeout=200\nretries=1\nclients=3\n");
  Daemon d(dir.path());
  ASSERT_TRUE(d.WaitForLog(kStartEnd)) << d.Log();
  const long from = static_cast<long>(time(nullptr));
  TcpClient a, b;
  ASSERT_TRUE(a.Connect(port));
  ASSERT_TRUE(b.Connect(port));
  device.SetRegister(0, 0x002A);
  ASSERT_TRUE(a.Send(Mbap(1, 1, Pdu(3, 0, 1))));
  EXPECT_EQ(Hex(Mbap(1, 1, B("03 02 00 2A"))), Hex(ReadFrame(a)));
  RtuDevice::Habits h;
  h.badCrc = true;
  device.SetHabits(h);
  ASSERT_TRUE(a.Send(Mbap(2, 1, Pdu(3, 0, 1))));
  EXPECT_EQ(Hex(Mbap(2, 1, B("83 0B"))), Hex(ReadFrame(a)));
  device.Normal();
  ASSERT_TRUE(b.Send(Mbap(3, 1, Pdu(3, 0, 1))));
  EXPECT_EQ(Hex(Mbap(3, 1, B("03 02 00 2A"))), Hex(ReadFrame(b)));

  const std::string head = "status: ModbusNet port=" + std::to_string(port) + " worker=running ";
  const std::string counters = "accepted=2 refused=0 requests=3 answers=3 errors=1 crc=2 dropped=0 silent=1 "
                               "line=up line_down=0 line_up=0 lost_down=0";
  const std::vector<std::string> both = {head + "clients=2/3 [127.0.0.1, 127.0.0.1] " + counters};
  const std::vector<std::string> got = SnapshotShowing(d, both);
  ExpectLines(both, got);
  ExpectSinceWithin(got, from);
  a.Close();
  const std::vector<std::string> one = {head + "clients=1/3 [127.0.0.1] " + counters};
  ExpectLines(one, SnapshotShowing(d, one));
  EXPECT_DAEMON_RUNS(d);
  EXPECT_NO_SANITIZER_REPORT(d);
}

// The bridge's line goes away (its pty closed) and comes back as another pty behind
// the same name: the line shows down, what the client sent meanwhile is counted as
// lost, then the line shows up again.
TEST(LineStatus, TheBridgeCountsItsLineGoingAndComingBack) {
  TempDir dir;
  const std::string link = dir / "line";
  std::unique_ptr<Pty> line(new Pty());
  auto pointTo = [&](const Pty& p) {
    const std::string fresh = link + ".new";
    unlink(fresh.c_str());
    ASSERT_EQ(0, symlink(p.slavePath().c_str(), fresh.c_str()));
    ASSERT_EQ(0, rename(fresh.c_str(), link.c_str()));
  };
  pointTo(*line);
  const int port = FreePort();
  WriteFile(dir / "Telvor.ini", OneChannelIni("SeriaNet", port, link));
  Daemon d(dir.path());
  ASSERT_TRUE(d.WaitForLog(kStartEnd)) << d.Log();
  TcpClient c;
  ASSERT_TRUE(c.Connect(port));
  ASSERT_TRUE(c.Send("abc"));
  EXPECT_EQ("abc", line->Read(3, kDeadline));

  const std::string head = "status: SeriaNet port=" + std::to_string(port) + " worker=running client=127.0.0.1 "
                           "accepted=1 refused=0 to_line=3 to_client=0 ";
  line.reset();  // the line goes away
  ASSERT_TRUE(d.WaitForLog("has gone")) << d.Log();
  ASSERT_TRUE(c.Send("12345"));
  const std::vector<std::string> down = {head + "line=down line_down=1 line_up=0 lost_down=5"};
  ExpectLines(down, SnapshotShowing(d, down));

  line.reset(new Pty());
  pointTo(*line);
  ASSERT_TRUE(d.WaitForLog("is open again", kRecovery + kDeadline)) << d.Log();
  const std::vector<std::string> up = {head + "line=up line_down=1 line_up=1 lost_down=5"};
  ExpectLines(up, SnapshotShowing(d, up));
  EXPECT_DAEMON_RUNS(d);
  EXPECT_NO_SANITIZER_REPORT(d);
}

// ---------------------------------------------------------------------------------
// The data server, on a fixture unit.

class DataServerStatus : public FixtureUnitTest {
protected:
  std::string Line(const FixtureUnit& u, const std::string& clients, const std::string& counters) const {
    return "status: ModbusDat0 port=" + std::to_string(u.port()) + " worker=running " + clients + " " + counters;
  }
};

// A frame whose protocol identifier is 1: no answer.
std::string NotModbus(int tid) {
  std::string f = Req(tid, 3, 0x8000, 1);
  f[3] = 1;
  return f;
}

TEST_F(DataServerStatus, CountsRequestsAnswersAndErrorAnswers) {
  FixtureUnit& u = UseOwn(NewUnit("", "0"));
  ExpectLines({Line(u, "client=none", "accepted=0 refused=0 requests=0 answers=0 errors=0 bad_frames=0")},
              Snapshot(u.daemon(), 1));
  const long from = static_cast<long>(time(nullptr));
  Connect(u);
  // The sensor count, a real-time block, an unknown sensor's and a missing row's
  // error answers, a frame that is no Modbus, and the count again.
  const std::string block = Req(1, 3, 0x8000, 1) + Req(2, 4, 7 << 8, 0) + Req(3, 4, 250 << 8, 1) +
                            Req(4, 4, 9 << 8, 1) + NotModbus(5) + Req(6, 3, 0x8000, 1);
  const std::string answers = Answer(1, 3, W(13)) + Answer(2, 4, RtHeader(7, 5)) +
                              Answer(3, 0x84, W(regmap::kErrUnknownSensor)) + Answer(4, 0x84, W(regmap::kErrNoRow)) +
                              Answer(6, 3, W(13));
  ASSERT_TRUE(m_client.Send(block));
  EXPECT_EQ(Hex(answers), Hex(ReadFrames(m_client, 5)));

  const std::vector<std::string> expected = {
      Line(u, "client=127.0.0.1", "accepted=1 refused=0 requests=5 answers=5 errors=2 bad_frames=1")};
  const std::vector<std::string> got = SnapshotShowing(u.daemon(), expected);
  ExpectLines(expected, got);
  ExpectSinceWithin(got, from);
  ExpectOnlyMainTakesTheSignal(u.daemon().pid());
}

// With several clients at once (key "clients") the line lists each one served now.
TEST_F(DataServerStatus, ListsEachClientServedAtOnce) {
  FixtureUnit& u = UseOwn(NewUnit("", "0"), [](FixtureUnit& x) { AddChannelKeys(x, "clients=4\n"); });
  const long from = static_cast<long>(time(nullptr));
  TcpClient a, b, c;
  for (TcpClient* k : {&a, &b, &c}) {
    ASSERT_TRUE(k->Connect(u.port()));
    ASSERT_TRUE(k->Send(Req(1, 3, 0x8000, 1)));
    EXPECT_EQ(Hex(Answer(1, 3, W(13))), Hex(ReadFrame(*k)));
  }
  const std::string counters = "accepted=3 refused=0 requests=3 answers=3 errors=0 bad_frames=0";
  const std::vector<std::string> three = {Line(u, "clients=3/4 [127.0.0.1, 127.0.0.1, 127.0.0.1]", counters)};
  const std::vector<std::string> got = SnapshotShowing(u.daemon(), three);
  ExpectLines(three, got);
  ExpectSinceWithin(got, from);
  b.Close();
  const std::vector<std::string> two = {Line(u, "clients=2/4 [127.0.0.1, 127.0.0.1]", counters)};
  ExpectLines(two, SnapshotShowing(u.daemon(), two));
}

TEST_F(DataServerStatus, ABurstOfSignalsChangesNoAnswerByteAndCutsNoPause) {
  FixtureUnit& u = UseOwn(NewUnit("", "100"));
  Connect(u);
  std::string block, answers;
  for (int i = 0; i < 300; ++i) {
    if (i % 3 == 0) {
      block += Req(i, 3, 0x8000, 1);
      answers += Answer(i, 3, W(13));
    } else if (i % 3 == 1) {
      block += Req(i, 4, 7 << 8, 0);
      answers += Answer(i, 4, RtHeader(7, 5));
    } else {
      block += Req(i, 4, 13 << 8, 3);
      answers += Answer(i, 4, RtHeader(13, 4097) + RtValues(13, 0, 3));
    }
  }
  const size_t mark = ParseLog(u.daemon().Log()).size();
  std::atomic<int> sent{0};
  std::thread burst([&] {
    for (int i = 0; i < 50; ++i) {
      if (kill(u.daemon().pid(), SIGUSR1) == 0) ++sent;
      std::this_thread::sleep_for(2ms);
    }
  });
  ASSERT_TRUE(m_client.Send(block));
  EXPECT_EQ(Hex(answers), Hex(ReadFrames(m_client, 300)));
  burst.join();
  EXPECT_EQ(50, sent.load());

  // A read that fails three times pauses the query delay (100 ms) after each try:
  // signals all through it cut none of the pauses short.
  {
    DbLock lock(u.RealtimeDb());
    ASSERT_TRUE(lock.locked());
    std::atomic<bool> done{false};
    std::thread during([&] {
      while (!done) {
        kill(u.daemon().pid(), SIGUSR1);
        std::this_thread::sleep_for(5ms);
      }
    });
    const auto t0 = Clock::now();
    ASSERT_TRUE(m_client.Send(Req(0x51, 4, 7 << 8, 1)));
    const std::string failed = ReadFrame(m_client);
    const auto took = std::chrono::duration_cast<Millis>(Clock::now() - t0).count();
    done = true;
    during.join();
    EXPECT_EQ(Hex(Answer(0x51, 0x84, W(0xFFFF))), Hex(failed));
    EXPECT_GE(took, 300) << "the pauses after the failed tries were cut short";
  }

  ASSERT_TRUE(u.daemon().Running()) << u.daemon().Ending();
  // Signals that come before a look count as one: at least one snapshot came, each
  // line of it whole.
  const std::vector<std::string> lines = StatusLines(u.daemon(), mark);
  EXPECT_GE(lines.size(), 1u);
  for (const std::string& line : lines) {
    EXPECT_TRUE(StartsWith(line, "status: ModbusDat0 port=" + std::to_string(u.port()) + " worker=running ")) << line;
  }
  EXPECT_EQ(Hex(Answer(0x60, 3, W(13))), Ask(Req(0x60, 3, 0x8000, 1)));
  ExpectOnlyMainTakesTheSignal(u.daemon().pid());
}

}  // namespace
}  // namespace testsupport
