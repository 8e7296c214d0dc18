// The data server with something other than a regular file at the path of zqSvr.ini
// or of a database, against the real executable: a FIFO (an open waits there for a
// writer for ever) and a link to /dev/zero (bytes without end). The daemon must
// start, answer every request as it does for the missing file, keep answering the
// others, and answer normally again once the regular file is back. A worker that
// waited in an open would leave its requests unanswered: every read of an answer
// has a deadline (kDeadline), and a case ends at the first answer that did not come.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/Constants.h"
#include "tests/support/FaultFixture.h"
#include "tests/support/Files.h"
#include "tests/support/LogEntries.h"
#include "tests/support/TcpClient.h"
#include "tests/support/Text.h"
#include "tests/support/UnitValues.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {
namespace {

struct Stand_in {
  const char* what;
  std::function<int(const char*)> make;
};
const Stand_in kStandIns[] = {
    {"a FIFO", [](const char* p) { return mkfifo(p, 0600); }},
    {"a link to /dev/zero", [](const char* p) { return symlink("/dev/zero", p); }},
};

// The regular file at path moved aside and the stand-in put in its place; and back.
void PutInPlace(const Stand_in& s, const std::string& path) {
  ASSERT_EQ(0, rename(path.c_str(), (path + ".away").c_str()));
  ASSERT_EQ(0, s.make(path.c_str()));
}
void PutBack(const std::string& path) {
  ASSERT_EQ(0, unlink(path.c_str()));
  ASSERT_EQ(0, rename((path + ".away").c_str(), path.c_str()));
}

const char kSettingsRefused[] = "[CModbusDat0::OnModbusTcpMsg] zqSvr.ini is not a regular file";

// Every request reads zqSvr.ini: with a stand-in there all are answered as without
// the file, and the worker says so once, not once per request; once more after the
// regular file was read in between.
TEST_F(FaultTest, SettingsThatAreNoRegularFileAreReadAsMissingAndLoggedOnce) {
  FaultUnit& u = StartUnit();
  int mark = 0x0C00;
  for (const Stand_in& s : kStandIns) {
    SCOPED_TRACE(s.what);
    const size_t logMark = u.Mark();
    ASSERT_NO_FATAL_FAILURE(PutInPlace(s, u.SettingsFile()));
    ExpectServes(u, ++mark);
    ASSERT_FALSE(HasFailure()) << "the worker no longer answers";  // each further wait would be as long
    ExpectServes(u, ++mark);
    EXPECT_TRUE(u.WaitLogged(logMark, std::string(kSettingsRefused) + " (or over 16777216 bytes): read as missing, "
                                                                      "QryDelayMs 300\n"));
    ASSERT_NO_FATAL_FAILURE(PutBack(u.SettingsFile()));
    ExpectServes(u, ++mark);
    const std::vector<LogEntry> entries = ParseLog(u.Log());
    int said = 0;
    for (size_t i = logMark; i < entries.size(); ++i) said += Contains(entries[i].message, kSettingsRefused);
    EXPECT_EQ(1, said) << "8 requests met the stand-in";
  }
}

// The start reads the catalogue from the real-time database: with a stand-in there
// it ends as without the database, and the sensors are served once it is back.
TEST_F(FaultTest, RealtimeDatabaseThatIsNoRegularFileAtStartIsMissingUntilItIsBack) {
  for (const Stand_in& s : kStandIns) {
    SCOPED_TRACE(s.what);
    FaultUnit& u = NewUnit();
    ASSERT_NO_FATAL_FAILURE(PutInPlace(s, u.RealtimeDb()));
    u.Start();
    ASSERT_TRUE(u.WaitStarted()) << "the start did not end:\n" << u.Log() << u.daemon().Ending();
    EXPECT_TRUE(Contains(u.Log(), kNoCatalogue));
    {
      TcpClient c;
      ASSERT_TRUE(c.Connect(u.port()));
      Exchange(c, Req(1, 3, 0x8000, 1), Answer(1, 3, W(0)));
      Exchange(c, Req(2, 6, 0x8004, 2), Echo6(2, 0x8004, 2));
      EXPECT_EQ(1u, TakeMessages(1).size());
    }
    ASSERT_NO_FATAL_FAILURE(PutBack(u.RealtimeDb()));
    ASSERT_TRUE(WaitAnswering(u)) << "the sensors of the database put back are never listed";
    ExpectServes(u, 1);
  }
}

// While the daemon runs, the database whose file gave way to a stand-in gets the
// error answer of a missing database and its cause in the log; the other database,
// the catalogue and the queue still serve.
TEST_F(FaultTest, DatabaseThatBecomesNoRegularFileIsMissingUntilItIsBack) {
  FaultUnit& u = StartUnit();
  const int rtTid = 0x51, histTid = 0x52;
  const std::string rtReq = Req(rtTid, 4, 1 << 8, 6);
  const std::string histReq = Req(histTid, 0x41, 1 << 8, 2, Window(At(5), At(6)));
  const std::string rtData = Answer(rtTid, 4, RtHeader(1, 1) + RtValues(1, 0, 6) + DetailSid1());
  const std::string histData = Answer41(histTid, W(2) + W(4) + HistRecord(1, 6, 0, 2) + HistRecord(1, 5, 0, 2));
  int mark = 0x0D00;
  for (bool realtime : {true, false}) {
    for (const Stand_in& s : kStandIns) {
      SCOPED_TRACE(std::string(realtime ? "real-time database as " : "history database as ") + s.what);
      const std::string path = realtime ? u.RealtimeDb() : u.HistoryDb();
      const size_t logMark = u.Mark();
      ASSERT_NO_FATAL_FAILURE(PutInPlace(s, path));
      {
        TcpClient c;
        ASSERT_TRUE(c.Connect(u.port()));
        Exchange(c, rtReq, realtime ? Refused(rtTid, 4, 8) : rtData);
        ASSERT_FALSE(HasFailure()) << "the worker no longer answers";  // each further wait would be as long
        Exchange(c, histReq, realtime ? histData : Refused(histTid, 0x41, 8));
        Exchange(c, Req(0x53, 3, 0x8000, 1), Answer(0x53, 3, W(13)));
        Exchange(c, Req(0x54, 6, 0x8004, 0x54), Echo6(0x54, 0x8004, 0x54));
        EXPECT_EQ(1u, TakeMessages(1).size());
      }
      const std::string who = realtime ? "GetDataWithSID" : "GetHistDataWithSID";
      EXPECT_TRUE(u.WaitLogged(logMark, "[CModbusDat0::" + who + "] Error! database open error. path: " + path));
      ASSERT_NO_FATAL_FAILURE(PutBack(path));
      ExpectServes(u, ++mark);
    }
  }
}

}  // namespace
}  // namespace testsupport
