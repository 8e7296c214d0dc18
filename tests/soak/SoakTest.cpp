// A bounded soak: a data server and a gateway under two clients at once for
// TELVOR_SOAK_SECONDS (60 by default, at least 5). Each channel runs in a daemon of
// its own, since a process that holds a data server runs nothing else.
//
// - Data server (a unit built by scripts/make_unit.py): pipelined blocks of 50
//   requests of every kind (sensor count and list, real-time blocks, history
//   records, register writes, refused and unknown requests), every answer checked
//   byte for byte against the unit's values, one to three blocks per connection, the
//   connection then closed or reset. The test plays the main service and takes every
//   write's message from the queue, checking that each acknowledged write is there,
//   in order.
// - Gateway (a libmodbus RTU slave on a pty as the device): blocks of 4 requests
//   (reads of holding and input registers, register writes), replies checked byte
//   for byte, then connections opened and closed without a request.
//
// After a warm-up and at the end, with no client connected, each daemon's open
// descriptors (/proc/<pid>/fd), threads and resident memory (/proc/<pid>/status)
// are read: descriptors and threads must not grow, resident memory only within a
// bound far below what a leak per request or per connection would add over the run.
//
// The program runs in a System V queue namespace of its own, shared with the
// daemons; the clock commands are stubs first in the data server's PATH
// (tests/support/FixtureUnit.h).

#include <dirent.h>
#include <fcntl.h>
#include <modbus.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/RegisterMap.h"
#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/FixtureUnit.h"
#include "tests/support/Frames.h"
#include "tests/support/IniTexts.h"
#include "tests/support/MainService.h"
#include "tests/support/Ports.h"
#include "tests/support/PrivateQueues.h"
#include "tests/support/Pty.h"
#include "tests/support/RtuDevice.h"
#include "tests/support/TcpClient.h"
#include "tests/support/TempDir.h"
#include "tests/support/Text.h"
#include "tests/support/UnitValues.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
// The allocator of a sanitizer build holds freed memory back for a long while, so
// resident memory says nothing about leaks there.
constexpr bool kResidentMemoryMeaningful = false;
#else
constexpr bool kResidentMemoryMeaningful = true;
#endif
// Growth allowed between the two samples. A leak of 40 bytes per request, or of one
// frame buffer per connection, over a run of the default length is far beyond it.
constexpr long kRssSlackKiB = 512;

int SoakSeconds() {
  const char* text = getenv("TELVOR_SOAK_SECONDS");
  long s = text != nullptr && *text != '\0' ? strtol(text, nullptr, 10) : 60;
  return static_cast<int>(s < 5 ? 5 : (s > 3600 ? 3600 : s));
}


// ---------------------------------------------------------------------------------
// The daemons' resources.

int FdCount(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// A number of /proc/<pid>/status, such as "Threads:" or "VmRSS:" (kB); -1 if absent.
long StatusValue(pid_t pid, const std::string& key) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, key.size(), key) == 0) return strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

struct Resources {
  int fds = -1;
  long threads = -1;
  long rssKiB = -1;
};

std::ostream& operator<<(std::ostream& out, const Resources& r) {
  return out << r.fds << " fds, " << r.threads << " threads, " << r.rssKiB << " KiB resident";
}

// Samples once the daemon has let go of its last client: its descriptor count has
// stayed the same for a second.
Resources Settled(pid_t pid) {
  int last = FdCount(pid);
  auto since = Clock::now();
  WaitUntil(
      [&] {
        int now = FdCount(pid);
        if (now != last) {
          last = now;
          since = Clock::now();
        }
        return Clock::now() - since >= 1s;
      },
      kDeadline);
  return Resources{FdCount(pid), StatusValue(pid, "Threads:"), StatusValue(pid, "VmRSS:")};
}

// ---------------------------------------------------------------------------------
// The gateway's line and device.

// Holding register i holds 0x1100 + i and input register i 0x2200 + i; registers
// 60 to 99 take the writes.
constexpr int kWritableFirst = 60;

// ---------------------------------------------------------------------------------
// The clients. Each runs on its own thread until told to stop, holds still when told
// to pause (with no connection open), and keeps its findings for the test thread.

// What one thread found wrong: how often, and the first time in words.
class Findings {
public:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_count++ == 0) m_first = what;
  }
  int count() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_count;
  }
  std::string first() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_first;
  }

private:
  std::mutex m_lock;  // guards both below
  int m_count = 0;
  std::string m_first;
};

class Client {
public:
  virtual ~Client() = default;

  void Run() {
    m_thread = std::thread([this] {
      while (!m_stop) {
        WaitWhilePaused();
        if (m_stop) break;
        if (!Cycle()) std::this_thread::sleep_for(100ms);
        ++m_cycles;
      }
    });
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_stop = true;
      m_paused = false;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }
  // Returns once the client holds still.
  bool Pause() {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_paused = true;
    }
    std::unique_lock<std::mutex> g(m_lock);
    return m_wake.wait_for(g, 60s, [&] { return m_holding || m_stop; });
  }
  void Resume() {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_paused = false;
    }
    m_wake.notify_all();
  }

  long cycles() const { return m_cycles; }
  long requests() const { return m_requests; }
  int faults() { return m_findings.count(); }
  std::string firstFault() { return m_findings.first(); }

protected:
  // One connection: false when it could not be made.
  virtual bool Cycle() = 0;

  void Fault(const std::string& what) { m_findings.Add(what); }
  // Sends a block and checks that the n answers are `expected` byte for byte.
  bool Exchange(TcpClient& c, const std::string& block, const std::string& expected, int n) {
    if (!c.Send(block)) {
      Fault("a block could not be sent");
      return false;
    }
    std::string got = ReadFrames(c, n, Millis(10000));
    m_requests += n;
    if (got == expected) return true;
    size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
    Fault("answers differ from byte " + std::to_string(at) + " of " + std::to_string(expected.size()) + ": got " +
          Hex(got.substr(at > 8 ? at - 8 : 0, 24)) + ", expected " + Hex(expected.substr(at > 8 ? at - 8 : 0, 24)));
    return false;
  }

  std::mt19937 m_rng{20240610u};
  int m_tid = 0;
  int NextTid() { return m_tid = (m_tid + 1) & 0xFFFF; }
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }

private:
  void WaitWhilePaused() {
    std::unique_lock<std::mutex> g(m_lock);
    if (!m_paused) return;
    m_holding = true;
    m_wake.notify_all();
    m_wake.wait(g, [&] { return !m_paused || m_stop; });
    m_holding = false;
  }

  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_paused = false;
  bool m_holding = false;
  std::atomic<bool> m_stop{false};
  std::atomic<long> m_cycles{0};
  std::atomic<long> m_requests{0};
  Findings m_findings;
  std::thread m_thread;
};

// The main service: takes every message from the queue and checks it against the
// writes acknowledged so far, in order.
class MainService {
public:
  void Expect(const std::vector<QueueMessage>& msgs) {
    std::lock_guard<std::mutex> g(m_lock);
    m_expected.insert(m_expected.end(), msgs.begin(), msgs.end());
  }
  void Run() {
    m_thread = std::thread([this] {
      while (!m_stop) {
        QueueMessage got;
        if (!TakeMessage(&got)) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        std::lock_guard<std::mutex> g(m_lock);
        ++m_taken;
        if (m_expected.empty()) {
          Fault("a message no write asked for", got);
          continue;
        }
        QueueMessage want = m_expected.front();
        m_expected.pop_front();
        if (want.mtype != got.mtype || want.code != got.code || want.value != got.value) {
          Fault("message " + std::to_string(m_taken) + " is not the one written", got);
        }
      }
    });
  }
  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  size_t Outstanding() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_expected.size();
  }
  long taken() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_taken;
  }
  int faults() { return m_findings.count(); }
  std::string firstFault() { return m_findings.first(); }

private:
  void Fault(const std::string& what, const QueueMessage& m) { m_findings.Add(what + ": " + Show({m})); }

  std::mutex m_lock;  // guards the two below
  std::deque<QueueMessage> m_expected;
  long m_taken = 0;
  Findings m_findings;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

class DataServerClient : public Client {
public:
  DataServerClient(int port, std::vector<int> sids, MainService& service)
      : m_port(port), m_sids(std::move(sids)), m_service(service) {}

protected:
  bool Cycle() override {
    TcpClient c;
    if (!c.Connect(m_port, Millis(5000))) {
      Fault("no connection to the data server");
      return false;
    }
    const int blocks = 1 + static_cast<int>(cycles() % 3);
    for (int b = 0; b < blocks; ++b) {
      std::string block, expected;
      std::vector<QueueMessage> msgs;
      for (int i = 0; i < kBlock; ++i) Add(block, expected, msgs);
      m_service.Expect(msgs);  // before they can arrive: the daemon sends before it answers
      if (!Exchange(c, block, expected, kBlock)) break;
    }
    if (cycles() % 5 == 4) {
      c.Reset();
    } else {
      c.Close();
    }
    return true;
  }

private:
  static constexpr int kBlock = 50;

  // One request of a kind drawn at random, its answer and its message if any.
  void Add(std::string& block, std::string& expected, std::vector<QueueMessage>& msgs) {
    const int t = NextTid();
    const int n = static_cast<int>(m_sids.size());
    switch (Pick(0, 9)) {
      case 0:
        block += Req(t, 3, 0x8000, 1);
        expected += Answer(t, 3, W(n));
        break;
      case 1: {
        int from = Pick(0, n - 1), count = Pick(1, n - from);
        std::string list;
        for (int i = from; i < from + count; ++i) list += W(m_sids[static_cast<size_t>(i)]);
        block += Req(t, 3, from, count);
        expected += Answer(t, 3, list);
        break;
      }
      case 2:
        block += Req(t, 4, 7 << 8, 0);
        expected += Answer(t, 4, RtHeader(7, 5));
        break;
      case 3: {
        int from = Pick(0, 2);
        block += Req(t, 4, (13 << 8) | from, 3);
        expected += Answer(t, 4, RtHeader(13, 4097) + RtValues(13, from, 3));
        break;
      }
      case 4:
        block += Req(t, 4, 1 << 8, 6);
        expected += Answer(t, 4, RtHeader(1, 1) + RtValues(1, 0, 6) + DetailSid1());
        break;
      case 5: {
        int r = Pick(0, 197), k = Pick(0, 2);
        std::string records;
        for (int x = r + k; x >= r; --x) records += HistRecord(1, x, 0, 2);
        block += Req(t, 0x41, 1 << 8, 2, L(At(r)) + L(At(r + k)));
        expected += Answer41(t, W(k + 1) + W(4) + records);
        break;
      }
      case 6: {
        int v = Pick(0, 0xFFFF);
        block += Req(t, 6, 0x8004, v);
        expected += Frame(t, 6, "", W(0x8004) + W(v));
        msgs.push_back({0x800B, 1, v});
        break;
      }
      case 7: {
        int d0 = Pick(0, 255), d1 = Pick(0, 255), d2 = Pick(0, 255), d3 = Pick(0, 255), d4 = Pick(0, 255);
        std::string d = Bytes({d0, d1, d2, d3, d4, 0});
        block += Req(t, 16, 0x8003, 3, Bytes({6}) + d);
        expected += Answer(t, 16, d);
        msgs.push_back({0x800C, d0 * 65536 + d1, d2 * 65536 + d3 * 256 + d4});
        break;
      }
      case 8:
        block += Req(t, 4, 99 << 8, 1);
        expected += Answer(t, 0x84, W(1));
        break;
      default:
        block += Req(t, 0x2B, 0x8000, 1);
        expected += Answer(t, 0x2B, W(3));
        break;
    }
  }

  const int m_port;
  const std::vector<int> m_sids;
  MainService& m_service;
};

class GatewayClient : public Client {
public:
  explicit GatewayClient(int port) : m_port(port) {}

  // The last value written to each writable register.
  std::vector<int> written() {
    std::lock_guard<std::mutex> g(m_writtenLock);
    return m_written;
  }

protected:
  bool Cycle() override {
    TcpClient c;
    if (!c.Connect(m_port, Millis(5000))) {
      Fault("no connection to the gateway");
      return false;
    }
    std::string block, expected;
    std::vector<std::pair<int, int>> writes;
    for (int i = 0; i < 4; ++i) {
      const int t = NextTid();
      switch (Pick(0, 2)) {
        case 0: {
          int first = Pick(0, 40), count = Pick(1, 10);
          std::string regs;
          for (int r = first; r < first + count; ++r) regs += W(0x1100 + r);
          block += Mbap(t, 1, Bytes({3}) + W(first) + W(count));
          expected += Mbap(t, 1, Bytes({3, 2 * count}) + regs);
          break;
        }
        case 1: {
          int first = Pick(0, 40), count = Pick(1, 10);
          std::string regs;
          for (int r = first; r < first + count; ++r) regs += W(0x2200 + r);
          block += Mbap(t, 1, Bytes({4}) + W(first) + W(count));
          expected += Mbap(t, 1, Bytes({4, 2 * count}) + regs);
          break;
        }
        default: {
          int reg = Pick(kWritableFirst, 99), v = Pick(0, 0xFFFF);
          block += Mbap(t, 1, Bytes({6}) + W(reg) + W(v));
          expected += Mbap(t, 1, Bytes({6}) + W(reg) + W(v));
          writes.emplace_back(reg, v);
          break;
        }
      }
    }
    bool ok = Exchange(c, block, expected, 4);
    if (ok) {
      std::lock_guard<std::mutex> g(m_writtenLock);
      for (auto& w : writes) m_written[static_cast<size_t>(w.first - kWritableFirst)] = w.second;
    }
    c.Close();
    // Two more connections without a request, one of them reset.
    for (int k = 0; k < 2; ++k) {
      TcpClient idle;
      if (!idle.Connect(m_port, Millis(5000))) {
        Fault("no connection to the gateway");
        return false;
      }
      if (k == 0) {
        idle.Reset();
      } else {
        idle.Close();
      }
    }
    return true;
  }

private:
  const int m_port;
  std::mutex m_writtenLock;
  std::vector<int> m_written = std::vector<int>(100 - kWritableFirst, -1);
};

// ---------------------------------------------------------------------------------

class SoakTest : public PrivateQueueTest {
protected:
  void SetUp() override {
    PrivateQueueTest::SetUp();
    if (IsSkipped()) return;
    RemoveQueue();
  }
};

TEST_F(SoakTest, DataServerAndGatewayKeepEveryAnswerAndTheirResources) {
  const int seconds = SoakSeconds();
  const auto warmUp = std::chrono::seconds(seconds / 5 > 3 ? seconds / 5 : 3);

  // The data server's unit.
  FixtureUnit unit;
  ASSERT_TRUE(unit.built()) << unit.summary();
  const std::vector<int> sids = unit.Sids();
  ASSERT_EQ(13u, sids.size());
  const int dsPort = unit.port();
  unit.SetDelay("20");
  unit.Spawn();
  Daemon& dataServer = unit.daemon();

  // The gateway, its line and device.
  TempDir gwDir;
  Pty line;
  RtuDevice device(line.master());
  const int gwPort = FreePort();
  WriteFile(gwDir / "Telvor.ini", OneChannelIni("ModbusNet", gwPort, line.slavePath()));
  Daemon gateway(gwDir.path());

  ASSERT_TRUE(dataServer.WaitForLog(kStartEnd, kDeadline)) << dataServer.Log();
  ASSERT_TRUE(gateway.WaitForLog(kStartEnd, kDeadline)) << gateway.Log();

  MainService service;
  DataServerClient dsClient(dsPort, sids, service);
  GatewayClient gwClient(gwPort);
  service.Run();
  dsClient.Run();
  gwClient.Run();
  struct StopAll {
    std::vector<std::function<void()>> stops;
    ~StopAll() {
      for (auto& s : stops) s();
    }
  } stopAll{{[&] { dsClient.Stop(); }, [&] { gwClient.Stop(); }, [&] { service.Stop(); }}};

  const auto begin = Clock::now();
  auto sample = [&](Resources& ds, Resources& gw) {
    ASSERT_TRUE(dsClient.Pause());
    ASSERT_TRUE(gwClient.Pause());
    ds = Settled(dataServer.pid());
    gw = Settled(gateway.pid());
    dsClient.Resume();
    gwClient.Resume();
  };
  auto runUntil = [&](Clock::time_point end) {
    while (Clock::now() < end && dataServer.Running() && gateway.Running()) std::this_thread::sleep_for(100ms);
  };

  Resources dsWarm, gwWarm, dsEnd, gwEnd;
  runUntil(begin + warmUp);
  ASSERT_NO_FATAL_FAILURE(sample(dsWarm, gwWarm));
  const long dsWarmRequests = dsClient.requests(), gwWarmRequests = gwClient.requests();
  const long dsWarmCycles = dsClient.cycles(), gwWarmCycles = gwClient.cycles();
  runUntil(begin + std::chrono::seconds(seconds));
  ASSERT_NO_FATAL_FAILURE(sample(dsEnd, gwEnd));
  dsClient.Stop();
  gwClient.Stop();
  EXPECT_TRUE(WaitUntil([&] { return service.Outstanding() == 0; }, Millis(5000)))
      << service.Outstanding() << " acknowledged writes never reached the queue";
  service.Stop();

  std::ostringstream report;
  report << "data server: " << dsClient.requests() << " requests in " << dsClient.cycles() << " connections, "
         << service.taken() << " messages; after warm-up " << dsWarm << ", at the end " << dsEnd << "\n"
         << "gateway: " << gwClient.requests() << " requests in " << gwClient.cycles() << " rounds of 3 connections; "
         << "after warm-up " << gwWarm << ", at the end " << gwEnd;
  std::cout << report.str() << std::endl;
  RecordProperty("soak_seconds", seconds);
  RecordProperty("data_server_requests", static_cast<int>(dsClient.requests()));
  RecordProperty("gateway_requests", static_cast<int>(gwClient.requests()));

  ASSERT_TRUE(dataServer.Running()) << dataServer.Ending();
  ASSERT_TRUE(gateway.Running()) << gateway.Ending();
  EXPECT_NO_SANITIZER_REPORT(dataServer);
  EXPECT_NO_SANITIZER_REPORT(gateway);

  EXPECT_EQ(0, dsClient.faults()) << dsClient.firstFault();
  EXPECT_EQ(0, gwClient.faults()) << gwClient.firstFault();
  EXPECT_EQ(0, service.faults()) << service.firstFault();
  EXPECT_EQ(0, device.Refused()) << "requests with a wrong CRC reached the line";
  std::vector<int> written = gwClient.written();
  for (size_t i = 0; i < written.size(); ++i) {
    if (written[i] >= 0) {
      EXPECT_EQ(written[i], device.Register(kWritableFirst + static_cast<int>(i))) << "register " << i;
    }
  }
  // Enough traffic after the warm-up for the samples to mean something.
  EXPECT_GE(dsClient.requests() - dsWarmRequests, 500);
  EXPECT_GE(dsClient.cycles() - dsWarmCycles, 10);
  EXPECT_GE(gwClient.requests() - gwWarmRequests, 8);
  EXPECT_GE(gwClient.cycles() - gwWarmCycles, 2);

  for (const auto& [name, warm, end] : {std::make_tuple("data server", dsWarm, dsEnd),
                                       std::make_tuple("gateway", gwWarm, gwEnd)}) {
    SCOPED_TRACE(name);
    ASSERT_GT(warm.fds, 0);
    ASSERT_GT(warm.threads, 0);
    EXPECT_LE(end.fds, warm.fds) << "descriptors grew";
    EXPECT_LE(end.threads, warm.threads) << "threads grew";
    if (kResidentMemoryMeaningful) {
      EXPECT_LE(end.rssKiB - warm.rssKiB, kRssSlackKiB) << "resident memory grew";
    }
  }
}

}  // namespace
}  // namespace testsupport
