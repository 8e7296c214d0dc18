#ifndef TESTS_SUPPORT_CHANNELPROBE_H
#define TESTS_SUPPORT_CHANNELPROBE_H

// The channel base in-process, for the programs that test it (TransBaseTest,
// SerialPortTest, ServedChannelTest): a serial bridge whose members the tests can
// see, and the fixture that gives every case a trace log of its own.
#include <pthread.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/bridge/SerialTrans.h"
#include "tests/support/Constants.h"
#include "tests/support/Files.h"
#include "tests/support/LogEntries.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"
#include "zqPub/zqLog.h"

namespace testsupport {

// A serial bridge whose settings and descriptors the tests can look at.
class ProbeChannel : public CSerialTrans {
public:
  const char* ip() const { return m_ip.get(); }
  int port() const { return m_port; }
  const char* device() const { return m_device.get(); }
  int baud() const { return m_baud; }
  char parity() const { return m_parity; }
  int dataBits() const { return m_dataBits; }
  int stopBits() const { return m_stopBits; }
  int serialFd() const { return m_serialFd; }
  int serverFd() const { return m_socketServer; }
  bool hasWorker() const { return !pthread_equal(m_thread.load(), kNoThread); }
};

// The fixture of the channel base's cases: every case logs into a file of its own
// scratch directory, and between cases the log points where nothing can be written
// (never a device such as /dev/null, which the log's rotation would rename).
class TransBaseTest : public ::testing::Test {
protected:
  void SetUp() override {
    logPath_ = dir_ / "zqtelvor.log.ini";
    filename = logPath_.c_str();
  }
  void TearDown() override { filename = "/nonexistent-telvor-TransBaseTest/zqtelvor.log.ini"; }

  std::string Log() const { return ReadFile(logPath_); }
  std::vector<std::string> Messages() const { return LogMessages(Log()); }
  int Count(const std::string& message) const {
    int n = 0;
    for (const auto& m : Messages()) n += m == message;
    return n;
  }
  int CountErrors() const {
    int n = 0;
    for (const auto& m : Messages()) n += m.compare(0, 5, "ERROR") == 0;
    return n;
  }
  bool WaitForCount(const std::string& message, int count, Millis deadline = Millis(5000)) const {
    return WaitUntil([&] { return Count(message) >= count; }, deadline);
  }
  std::string LastMessage() const {
    auto all = Messages();
    return all.empty() ? std::string() : all.back();
  }

  TempDir dir_;
  std::string logPath_;
};

}  // namespace testsupport

#endif
