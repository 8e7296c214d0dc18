#ifndef TESTS_SUPPORT_FIXTUREUNIT_H
#define TESTS_SUPPORT_FIXTUREUNIT_H

// A data-acquisition unit built by scripts/make_unit.py in a folder of its own, with
// a data server on a fresh port, and the daemon started on it. The clock commands
// `date` and `hwclock` are stubs first in the daemon's PATH: each appends its name
// and arguments to clock.txt, and the machine's clock is never set. The data
// server makes the main service's queue: a program that includes this header runs
// in a queue namespace of its own (tests/support/PrivateQueues.h).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/Daemon.h"
#include "tests/support/PrivateQueues.h"
#include "tests/support/TcpClient.h"
#include "tests/support/TempDir.h"

namespace testsupport {

class FixtureUnit {
public:
  // `options`: more arguments of make_unit.py.
  explicit FixtureUnit(const std::string& options = "");
  virtual ~FixtureUnit();
  FixtureUnit(const FixtureUnit&) = delete;
  FixtureUnit& operator=(const FixtureUnit&) = delete;

  bool built() const;  // make_unit.py gave its summary
  const std::string& summary() const { return m_summary; }
  std::string dir() const { return m_dir.path(); }
  std::string path(const std::string& rel) const { return m_dir / rel; }
  int port() const { return m_port; }
  std::string RealtimeDb() const { return m_dir / "flash/tmp/dbDat0.db3"; }
  std::string HistoryDb() const { return m_dir / "flash/dbData.db3"; }
  std::string TmpDir() const { return m_dir / "flash/tmp"; }
  std::string SettingsFile() const { return m_dir / "zqSvr.ini"; }
  // The data server's pause before a database read, in zqSvr.ini.
  void SetDelay(const std::string& value) const;
  std::string ClockCalls() const;
  void ClearClockCalls() const;
  // The `date` stub in place of the one before; each records its call in clock.txt
  // and never runs the real date. Any: status 0 for every call (the stub the unit
  // starts with). BusyBox: takes "YYYY.MM.DD-hh:mm:ss" and -s with one argument.
  // Coreutils: refuses the first with status 1 and "invalid date", takes -s.
  // Refuses: status 1 for the first, 2 for -s.
  enum class DateStub { Any, BusyBox, Coreutils, Refuses };
  void SetDateStub(DateStub kind) const;

  // The catalogue's SIDs in list order, from the summary.
  std::vector<int> Sids() const;

  // Starts the daemon (inChild runs in its child before the program).
  void Spawn(const std::function<void()>& inChild = nullptr);
  // Starts the daemon and waits for its start line; false when none came.
  bool Start(const std::function<void()>& inChild = nullptr);
  bool started() const { return m_daemon != nullptr; }
  Daemon& daemon() { return *m_daemon; }
  const Daemon& daemon() const { return *m_daemon; }

private:
  TempDir m_dir;  // first: it outlives the daemon
  int m_port;
  std::string m_summary;
  std::unique_ptr<Daemon> m_daemon;
};

// A new unit (its daemon not started) whose data server pauses `delay` (zqSvr.ini's
// QryDelayMs) after a failed try of a read.
FixtureUnit* NewUnit(const std::string& options, const std::string& delay);

// The one unit that the cases of a program share (a program registered whole, see
// tests/CMakeLists.txt, runs its cases one after another in one process): made by
// `make` and started at the first call, the same unit at every call after, until
// EndSharedUnit. nullptr when it was not built or did not start. The program's
// daemons share its queue namespace: a case that takes the queue away ends the
// shared unit, and the next case gets a new one.
FixtureUnit* SharedUnit(const std::function<FixtureUnit*()>& make);
void EndSharedUnit();

// The fixture of cases against fixture units: each unit a case used is checked at
// the case's end for a sanitizer report. Units are taken with an empty queue.
class FixtureUnitTest : public PrivateQueueTest {
protected:
  void TearDown() override;

  // Connects the case's client to u's data server, in place of the one before.
  void Connect(FixtureUnit& u);
  // Sends one request on the case's client and returns the whole answer, in hex.
  std::string Ask(const std::string& request);

  // The unit the program's cases share (SharedUnit); throws when it did not start.
  FixtureUnit& UseShared(const std::function<FixtureUnit*()>& make);
  // `unit` for this case alone: `prepare` runs once it is built, then its daemon
  // starts (`inChild` as for Start); throws when a step fails.
  FixtureUnit& UseOwn(FixtureUnit* unit, const std::function<void(FixtureUnit&)>& prepare = nullptr,
                      const std::function<void()>& inChild = nullptr);

  TcpClient m_client;

private:
  std::vector<std::unique_ptr<FixtureUnit>> m_own;
  std::vector<FixtureUnit*> m_used;
};

}  // namespace testsupport

#endif
