#ifndef TESTS_SUPPORT_WAITCHANNELFIXTURE_H
#define TESTS_SUPPORT_WAITCHANNELFIXTURE_H

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/IniTexts.h"
#include "tests/support/Ports.h"
#include "tests/support/Pty.h"
#include "tests/support/RtuDevice.h"
#include "tests/support/TempDir.h"

namespace testsupport {

// A daemon with one gateway channel between a fresh port and a pty whose far end
// is the scripted device (unit 1). `keys` go into the channel's section (the
// waiting mode's timeout, retries, clients). At the end the daemon must still run,
// with no sanitizer report.
class WaitChannelFixture : public ::testing::Test {
protected:
  void Start(const std::string& keys) {
    port_ = FreePort();
    WriteFile(dir_ / "Telvor.ini", OneChannelIni("ModbusNet", port_, pty_.slavePath()) + keys);
    daemon_.reset(new Daemon(dir_.path()));
    ASSERT_TRUE(daemon_->WaitForLog(kStartEnd)) << daemon_->Log();
  }
  void TearDown() override {
    if (!daemon_) return;
    EXPECT_DAEMON_RUNS(*daemon_);
    EXPECT_NO_SANITIZER_REPORT(*daemon_);
  }

  TempDir dir_;
  Pty pty_;
  RtuDevice device_{pty_.master()};
  int port_ = 0;
  std::unique_ptr<Daemon> daemon_;
};

}  // namespace testsupport

#endif
