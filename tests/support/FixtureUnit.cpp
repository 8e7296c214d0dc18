/*
 * Builds a unit in a scratch folder, puts stub clock commands ahead of the real ones in the
 * daemon's PATH, and runs the daemon there. Construction writes the files, settings and stubs may
 * then be changed, and Spawn or Start launches the process. One process-wide unit can serve many
 * cases, while the test fixture owns the others and keeps raw pointers to those whose daemon
 * started, for the check at the case's end.
 */
#include "tests/support/FixtureUnit.h"

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "tests/support/Constants.h"
#include "tests/support/Files.h"
#include "tests/support/Frames.h"
#include "tests/support/MainService.h"
#include "tests/support/Ports.h"
#include "tests/support/Programs.h"
#include "tests/support/Text.h"

namespace testsupport {

FixtureUnit::FixtureUnit(const std::string& options) : m_port(FreePort()) {
  m_summary = MakeUnit(m_dir.path(), "--port " + std::to_string(m_port) + " " + options);
  // The folder must exist first, since an ofstream creates no directories.
  mkdir((m_dir / "stubs").c_str(), 0755);
  for (const char* name : {"date", "hwclock"}) {
    const std::string stub = m_dir / (std::string("stubs/") + name);
    WriteFile(stub, std::string("#!/bin/sh\necho \"") + name + " $*\" >> '" + (m_dir / "clock.txt") + "'\nexit 0\n");
    // WriteFile gives no execute permission, and without it the PATH search would pass over the
    // stub and reach a real command.
    chmod(stub.c_str(), 0755);
  }
}

FixtureUnit::~FixtureUnit() = default;

void FixtureUnit::SetDateStub(DateStub kind) const {
  const char* rule = "exit 0\n";
  if (kind == DateStub::BusyBox) {
    // The pattern joins the argument count and the first argument: one argument
    // "2024.01.02-03:04:05" gives "12024.01.02-03:04:05" and matches 1[0-9]*, while -s with one
    // value gives "2-s".
    rule = "case \"$#$1\" in 1[0-9]*|2-s) exit 0;; esac\necho \"date: invalid date '$*'\" >&2\nexit 1\n";
  } else if (kind == DateStub::Coreutils) {
    rule = "[ \"$#$1\" = 2-s ] && exit 0\necho \"date: invalid date '$1'\" >&2\nexit 1\n";
  } else if (kind == DateStub::Refuses) {
    rule = "echo \"date: invalid date '$*'\" >&2\n[ \"$1\" = -s ] && exit 2\nexit 1\n";
  }
  const std::string stub = m_dir / "stubs/date";
  WriteFile(stub, "#!/bin/sh\necho \"date $*\" >> '" + (m_dir / "clock.txt") + "'\n" + rule);
  chmod(stub.c_str(), 0755);
}

bool FixtureUnit::built() const { return m_summary.find("\"sids\"") != std::string::npos; }

void FixtureUnit::SetDelay(const std::string& value) const {
  WriteFile(SettingsFile(), "[ModbusDat0]\nQryDelayMs=" + value + "\n");
}

std::string FixtureUnit::ClockCalls() const { return ReadFile(m_dir / "clock.txt"); }

void FixtureUnit::ClearClockCalls() const { WriteFile(m_dir / "clock.txt", ""); }

std::vector<int> FixtureUnit::Sids() const {
  std::vector<int> out;
  // Found by hand: a regular expression over a list of thousands recurses too deep.
  const std::string key = "\"sids\": [";
  // For "sids": [101, 102] the text between the brackets splits into "101" and " 102", and stoi
  // skips the leading space. An empty list yields no items, and a missing key or bracket an empty
  // vector.
  size_t from = m_summary.find(key);
  if (from == std::string::npos) return out;
  from += key.size();
  const size_t to = m_summary.find(']', from);
  if (to == std::string::npos) return out;
  std::istringstream in(m_summary.substr(from, to - from));
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoi(item));
  return out;
}

void FixtureUnit::Spawn(const std::function<void()>& inChild) {
  const char* path = getenv("PATH");
  // The stub folder goes first because the search takes the first match; the rest of PATH stays
  // for other commands.
  const std::string stubPath = (m_dir / "stubs") + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  m_daemon.reset(new Daemon(m_dir.path(), {}, {{"PATH", stubPath}}, inChild));
}

bool FixtureUnit::Start(const std::function<void()>& inChild) {
  Spawn(inChild);
  return m_daemon->WaitForLog(kStartEnd, kDeadline);
}

FixtureUnit* NewUnit(const std::string& options, const std::string& delay) {
  FixtureUnit* u = new FixtureUnit(options);
  u->SetDelay(delay);
  return u;
}

namespace {

struct Shared {
  std::unique_ptr<FixtureUnit> unit;
  bool ready = false;  // built and started
};

Shared& TheShared() {
  static Shared shared;
  return shared;
}

}  // namespace

FixtureUnit* SharedUnit(const std::function<FixtureUnit*()>& make) {
  Shared& s = TheShared();
  if (!s.unit) {
    s.unit.reset(make());
    // A unit that fails stays stored with ready false, so later calls return nullptr without
    // another try until EndSharedUnit clears it.
    s.ready = s.unit->built() && s.unit->Start();
  }
  return s.ready ? s.unit.get() : nullptr;
}

void EndSharedUnit() {
  // This destroys the unit, so pointers from earlier SharedUnit calls must not be used afterwards.
  TheShared().unit.reset();
  TheShared().ready = false;
}

void FixtureUnitTest::TearDown() {
  for (FixtureUnit* u : m_used) {
    if (u->started()) {
      EXPECT_NO_SANITIZER_REPORT(u->daemon());
    }
  }
}

void FixtureUnitTest::Connect(FixtureUnit& u) {
  m_client.Close();
  if (!m_client.Connect(u.port(), kDeadline)) throw std::runtime_error("no connection");
}

std::string FixtureUnitTest::Ask(const std::string& request) {
  EXPECT_TRUE(m_client.Send(request));
  return Hex(ReadFrame(m_client));
}

FixtureUnit& FixtureUnitTest::UseShared(const std::function<FixtureUnit*()>& make) {
  FixtureUnit* u = SharedUnit(make);
  if (u == nullptr) throw std::runtime_error("the shared unit did not start");
  m_used.push_back(u);
  DrainQueue();
  return *u;
}

FixtureUnit& FixtureUnitTest::UseOwn(FixtureUnit* unit, const std::function<void(FixtureUnit&)>& prepare,
                                     const std::function<void()>& inChild) {
  // Ownership is taken before the first check, so a throw further down still frees the unit.
  m_own.emplace_back(unit);
  FixtureUnit& u = *unit;
  if (!u.built()) throw std::runtime_error("make_unit.py failed: " + u.summary());
  // Changes to settings or stubs belong here, before the daemon is launched.
  if (prepare) prepare(u);
  if (!u.Start(inChild)) throw std::runtime_error("the daemon did not start: " + u.daemon().Log() + u.daemon().Ending());
  m_used.push_back(&u);
  DrainQueue();
  return u;
}

}  // namespace testsupport
