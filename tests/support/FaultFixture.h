#ifndef TESTS_SUPPORT_FAULTFIXTURE_H
#define TESTS_SUPPORT_FAULTFIXTURE_H

// The data server under faults, for the fault programs (FaultTest, StorageFaultTest):
// a fixture unit (scripts/make_unit.py) whose daemon may get a mount namespace of its
// own, the probe that needs every part of the data server, and the fixture that
// starts units and checks them. Expected bytes are computed from the values that
// make_unit.py writes (tests/support/UnitValues.h).
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/FixtureUnit.h"
#include "tests/support/Frames.h"
#include "tests/support/LogEntries.h"
#include "tests/support/MainService.h"
#include "tests/support/PrivateQueues.h"
#include "tests/support/TcpClient.h"
#include "tests/support/Text.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {

// The dispatcher's own error answer after failed tries.
std::string Failed(int tid, int function);
// A read's error answer with its code.
std::string Refused(int tid, int function, int code);
// Pseudo-random bytes that no SQLite header starts with.
std::string Garbage(size_t n);

// The probe: one block that needs every part of the data server, the catalogue (the
// sensor count), the real-time database (SID 1 with its detail rows), the history
// database (two records of SID 1) and the queue (a write whose value, `mark`, then
// shows in the trace log).
constexpr int kProbeTid = 0x7000;
std::string ProbeRequests(int mark);
std::string ProbeAnswers(int mark, int sensors = 13);
// How the probe's write shows in the trace log.
std::string MarkText(int mark);

// A fixture unit for the faults: its queries pause 20 ms between tries, and its
// daemon may get a mount namespace of its own.

class FaultUnit : public FixtureUnit {
public:
  explicit FaultUnit(const std::string& options = "") : FixtureUnit(options) { SetDelay("20"); }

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

// The data server under faults: each case's units are checked at its end (the
// daemon runs, no sanitizer report) and the program's queue is removed before and
// after.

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

  FaultUnit& NewUnit(const std::string& options = "") {
    m_units.emplace_back(new FaultUnit(options));
    FaultUnit& u = *m_units.back();
    if (!u.built()) throw std::runtime_error("make_unit.py failed: " + u.summary());
    return u;
  }

  // A unit whose daemon has started and written its start line.
  FaultUnit& StartUnit(const std::string& options = "") {
    FaultUnit& u = NewUnit(options);
    u.Start();
    if (!u.WaitStarted()) throw std::runtime_error("the daemon did not start:\n" + u.Log() + u.daemon().Ending());
    return u;
  }

  // Waits until the daemon answers the sensor count on a fresh connection.
  static bool WaitAnswering(FaultUnit& u, int sensors = 13) {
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
  void ExpectServes(FaultUnit& u, int mark, int sensors = 13) {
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

  std::vector<std::unique_ptr<FaultUnit>> m_units;
};

}  // namespace testsupport

#endif
