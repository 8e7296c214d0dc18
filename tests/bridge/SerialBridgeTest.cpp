// The serial bridge channel ("SeriaNet") end to end: the real daemon joins a
// loopback TCP port to a pseudo-terminal; the tests play the client on the port and
// the serial device on the terminal's master side: bytes both ways, the chunks and
// their marks, clients that come and go, with and without the kernel's
// connection-state query.

#include <sys/ioctl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

constexpr size_t kChunkBound = 1024;

std::string Bytes(const char* text, size_t size) { return std::string(text, size); }

// n bytes that hold every byte value, 0x00 included, in a varying order.
std::string AnyBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + i / 256) & 0xFF);
  return s;
}

::testing::AssertionResult SameBytes(const std::string& want, const std::string& got) {
  if (want == got) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
  return ::testing::AssertionFailure() << "wanted " << want.size() << " bytes, got " << got.size()
                                       << "; first difference at offset " << at;
}

// Reads the client's stream until it holds `dataBytes` non-zero bytes and ends with
// a chunk mark, or the deadline passes.
std::string ReadChunkStream(TcpClient& client, size_t dataBytes, Millis deadline) {
  std::string got;
  size_t nonZero = 0;
  auto end = Clock::now() + deadline;
  while (!(nonZero >= dataBytes && !got.empty() && got.back() == '\0') && Clock::now() < end) {
    std::string more = client.Read(1 << 16, 20ms);
    for (char c : more) nonZero += c != '\0';
    got += more;
  }
  return got;
}

// The chunks of a stream whose chunks end with a zero byte each.
std::vector<std::string> SplitChunks(const std::string& stream) {
  std::vector<std::string> chunks;
  size_t from = 0;
  for (size_t at = stream.find('\0'); at != std::string::npos; at = stream.find('\0', from)) {
    chunks.push_back(stream.substr(from, at - from));
    from = at + 1;
  }
  if (from < stream.size()) chunks.push_back(stream.substr(from));  // unmarked tail
  return chunks;
}

// Checks a chunked stream against the data sent: every chunk holds 1 to 1024 bytes
// and ends with its mark, and together they are the data, in order.
void ExpectChunksOf(const std::string& data, const std::string& stream) {
  ASSERT_FALSE(stream.empty());
  EXPECT_EQ('\0', stream.back()) << "the last chunk has no end mark";
  std::string joined;
  for (const std::string& chunk : SplitChunks(stream)) {
    EXPECT_GE(chunk.size(), 1u) << "an empty chunk was sent";
    EXPECT_LE(chunk.size(), kChunkBound);
    joined += chunk;
  }
  EXPECT_TRUE(SameBytes(data, joined));
}

// A daemon with one serial bridge on a fresh pty and port, started and idle.
class SerialBridgeTest : public ::testing::Test {
protected:
  void SetUp() override {
    port_ = FreePort();
    WriteFile(dir_ / "Telvor.ini", BridgeIni({{port_, pty_.slavePath()}}));
    daemon_.reset(new Daemon(dir_.path(), {}, {}, ChildHook()));
    ASSERT_TRUE(daemon_->WaitForLog(kStartEnd)) << daemon_->Log();
  }

  // Runs in the daemon's child process before the daemon starts.
  virtual std::function<void()> ChildHook() { return nullptr; }

  void TearDown() override {
    if (!daemon_) return;
    EXPECT_DAEMON_RUNS(*daemon_);
    EXPECT_NO_SANITIZER_REPORT(*daemon_);
  }

  // Connects and waits until the channel's worker has taken the client.
  void ConnectServed(TcpClient& client) {
    int before = daemon_->CountInLog(kAccepted);
    ASSERT_TRUE(client.Connect(port_));
    ASSERT_TRUE(WaitUntil([&] { return daemon_->CountInLog(kAccepted) > before; }, 5000ms))
        << daemon_->Log();
  }

  void WaitForDepartures(int count) {
    ASSERT_TRUE(WaitUntil([&] { return daemon_->CountInLog(kDisconnected) >= count; }, 5000ms))
        << daemon_->Log();
  }

  TempDir dir_;
  Pty pty_;
  int port_ = 0;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(SerialBridgeTest, ClientBytesReachTheLineUnchanged) {
  TcpClient client;
  ConnectServed(client);

  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"ten bytes", "0123456789"},
      {"all 256 byte values", AnyBytes(256)},
      {"8 KiB in one send", AnyBytes(8192)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(client.Send(c.bytes));
    EXPECT_TRUE(SameBytes(c.bytes, pty_.Read(c.bytes.size(), 15000ms)));
    EXPECT_EQ("", Hex(pty_.Read(1, 200ms))) << "bytes beyond those sent";
  }
}

// Line bytes written while no client is connected are all waiting when the worker's
// first read of the next session runs, so each line write below is one chunk.
TEST_F(SerialBridgeTest, LineBytesReachTheClientAsChunksEndedByAZeroByte) {
  struct Case {
    const char* what;
    std::string line;
    std::string client;
  } cases[] = {
      {"plain bytes", "AB", Bytes("AB\0", 3)},
      {"a zero byte opening the chunk is dropped", Bytes("\0A", 2), Bytes("A\0", 2)},
      {"a zero byte inside the chunk is kept", Bytes("A\0B", 3), Bytes("A\0B\0", 4)},
      {"only the first of two opening zero bytes is dropped", Bytes("\0\0A", 3), Bytes("\0A\0", 3)},
  };
  int departures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pty_.Write(c.line);
    TcpClient client;
    ASSERT_TRUE(client.Connect(port_));
    EXPECT_EQ(Hex(c.client), Hex(client.Read(c.client.size(), 5000ms)));
    EXPECT_EQ("", Hex(client.Read(1, 300ms))) << "bytes beyond the chunk";
    client.Close();
    WaitForDepartures(++departures);
  }
}

TEST_F(SerialBridgeTest, LineBytesFromWhileNoClientWasConnectedGoToTheNextClient) {
  const std::string early = NonZeroBytes(2500, 1);
  pty_.Write(early);
  auto waiting = [&] {
    int n = -1;
    return ioctl(pty_.slave(), FIONREAD, &n) == 0 ? n : -1;
  };
  ASSERT_TRUE(WaitUntil([&] { return waiting() == static_cast<int>(early.size()); }, 2000ms));
  // Nobody is connected: the worker waits for a client and leaves the line alone.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(static_cast<int>(early.size()), waiting());

  TcpClient client;
  ASSERT_TRUE(client.Connect(port_));
  ExpectChunksOf(early, ReadChunkStream(client, early.size(), 10000ms));
}

TEST_F(SerialBridgeTest, LongBurstArrivesInChunksOfAtMost1024Bytes) {
  TcpClient client;
  ConnectServed(client);
  const std::string burst = NonZeroBytes(3000, 7);
  pty_.Write(burst);
  std::string stream = ReadChunkStream(client, burst.size(), 10000ms);
  ExpectChunksOf(burst, stream);
  EXPECT_GE(SplitChunks(stream).size(), 3u);
  EXPECT_EQ("", Hex(client.Read(1, 300ms))) << "bytes beyond the burst";
}

TEST_F(SerialBridgeTest, BurstsApartArriveAsSeparateChunks) {
  TcpClient client;
  ConnectServed(client);
  pty_.Write("first burst");
  std::this_thread::sleep_for(200ms);  // the pause on the line between the bursts
  pty_.Write("second burst");
  const std::string want = Bytes("first burst\0second burst\0", 25);
  EXPECT_EQ(Hex(want), Hex(client.Read(want.size(), 5000ms)));
}

TEST_F(SerialBridgeTest, BothDirectionsAtOnceLoseNothing) {
  TcpClient client;
  ConnectServed(client);
  const std::string up = AnyBytes(6000);
  const std::string down = NonZeroBytes(6000, 3);

  std::string atLine;
  std::thread lineReader([&] { atLine = pty_.Read(up.size(), 20000ms); });
  bool sent = client.Send(up);
  pty_.Write(down);
  std::string stream = ReadChunkStream(client, down.size(), 20000ms);
  lineReader.join();

  ASSERT_TRUE(sent);
  EXPECT_TRUE(SameBytes(up, atLine)) << "client to line";
  ExpectChunksOf(down, stream);
}

// Three sessions: the first ends with an orderly close, the second with a reset;
// each is noticed and the next client served. `idle`: each client stays idle that
// long before its traffic, and must not be taken for gone meanwhile.
void ThreeSessions(Daemon& daemon, Pty& pty, const std::function<void(TcpClient&)>& connectServed,
                   const std::function<void(int)>& waitForDepartures, Millis idle) {
  for (int session = 0; session < 3; ++session) {
    SCOPED_TRACE("session " + std::to_string(session));
    TcpClient client;
    connectServed(client);
    std::this_thread::sleep_for(idle);
    const std::string up = "up-" + std::to_string(session);
    const std::string down = "down-" + std::to_string(session);
    ASSERT_TRUE(client.Send(up));
    EXPECT_EQ(up, pty.Read(up.size(), 5000ms));
    pty.Write(down);
    EXPECT_EQ(Hex(down + '\0'), Hex(client.Read(down.size() + 1, 5000ms)));
    if (session == 2) break;
    if (session == 0) client.Close();
    if (session == 1) client.Reset();
    waitForDepartures(session + 1);
  }

  std::vector<std::string> events;
  for (const LogEntry& e : ParseLog(daemon.Log())) {
    if (e.message.rfind(kAccepted, 0) == 0) events.push_back("connect");
    if (e.message == kDisconnected) events.push_back("disconnected");
  }
  EXPECT_EQ((std::vector<std::string>{"connect", "disconnected", "connect", "disconnected", "connect"}),
            events);
}

TEST_F(SerialBridgeTest, ClientThatLeavesIsReplacedByTheNextOne) {
  ThreeSessions(
      *daemon_, pty_, [&](TcpClient& c) { ConnectServed(c); }, [&](int n) { WaitForDepartures(n); }, 0ms);
}

// Where the kernel refuses the connection-state query, a client that leaves is
// still noticed, and one that stays idle over many check cycles is kept.
class SerialBridgeWithoutStateQueryTest : public SerialBridgeTest {
protected:
  void SetUp() override {
    // The filter is set by the (emulated) child for the emulator's own calls, which
    // qemu-user does not do for the programs it runs.
    if (UnderEmulator()) GTEST_SKIP() << "under qemu-user: seccomp filters are not emulated";
    SerialBridgeTest::SetUp();
  }
  std::function<void()> ChildHook() override { return RefuseConnectionStateQuery; }
};

TEST_F(SerialBridgeWithoutStateQueryTest, ClientThatLeavesIsStillNoticedAndAnIdleOneKept) {
  ThreeSessions(
      *daemon_, pty_, [&](TcpClient& c) { ConnectServed(c); }, [&](int n) { WaitForDepartures(n); }, 500ms);
}

}  // namespace
}  // namespace testsupport
