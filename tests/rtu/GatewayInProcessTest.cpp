// The Modbus gateway's parts in-process: the CRC against libmodbus's own, the
// frame bounds of modbus_send, the serial receive that does not wait, and the end
// of a running channel when it is deleted (its worker ends and its line closes).

#include <dirent.h>
#include <fcntl.h>
#include <modbus.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/io/ModbusIo.h"
#include "gateway/rtu/ModbusTrans.h"
#include "protocol/ByteOrder.h"
#include "tests/support/Descriptors.h"
#include "tests/support/Files.h"
#include "tests/support/Ports.h"
#include "tests/support/Pty.h"
#include "tests/support/TcpClient.h"
#include "tests/support/TempDir.h"
#include "tests/support/Text.h"
#include "tests/support/WaitUntil.h"
#include "zqPub/zqLog.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

TEST(ModbusCrcTest, KnownFramesGiveTheCrcThatGoesOnTheLine) {
  struct Case {
    const char* frame;
    const char* line;  // the CRC as it goes on the line, low byte first
  } cases[] = {
      {"01 03 00 00 00 01", "84 0A"},
      {"01 03 02 00 2A", "39 9B"},
      {"11 03 00 6B 00 03", "76 87"},
      {"01 06 00 01 00 03", "98 0B"},
      {"01 03 00 00 00 0A", "C5 CD"},
      {"01 10 00 01 00 02 04 00 0A 01 02", "92 30"},
  };
  // libmodbus appends its own CRC to a raw frame: a second opinion on every row.
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  modbus_t* lib = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
  modbus_set_socket(lib, pair[0]);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    std::string f = B(c.frame);
    uint16_t crc = telvor_crc16(reinterpret_cast<const uint8_t*>(f.data()), static_cast<int>(f.size()));
    EXPECT_EQ(c.line, Hex(std::string{static_cast<char>(crc & 0xFF), static_cast<char>(crc >> 8)}));
    ASSERT_EQ(static_cast<int>(f.size()) + 2,
              modbus_send_raw_request(lib, reinterpret_cast<const uint8_t*>(f.data()), static_cast<int>(f.size())));
    EXPECT_EQ(Hex(f + B(c.line)), Hex(Drain(pair[1])));
  }
  modbus_free(lib);
  close(pair[0]);
  close(pair[1]);
  EXPECT_EQ(0xFFFF, telvor_crc16(nullptr, 0)) << "the initial value";
}

// The frame bounds of modbus_send on a TCP context: the MBAP length field counts
// at most 0xFFFF bytes. A frame past it is refused with a log line giving its length.
TEST(ModbusSendTest, TcpFramesUpToWhatTheLengthFieldCountsGoOut) {
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  const int big = 1 << 20;
  ASSERT_EQ(0, setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big));
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", 502);
  modbus_set_socket(ctx, pair[0]);
  struct Case {
    int length, result;
  } cases[] = {{6, 6}, {20488, 20488}, {6 + 0xFFFF, 6 + 0xFFFF}, {6 + 0x10000, -1}, {5, -1}};
  std::vector<uint8_t> frame(6 + 0x10000, 0x5A);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    errno = 0;
    EXPECT_EQ(c.result, modbus_send(ctx, frame.data(), c.length));
    if (c.result < 0) {
      EXPECT_EQ(EMBBADDATA, errno);
      EXPECT_NE(std::string::npos,
                ReadFile(::filename).find("ERROR modbus_send: a frame of " + std::to_string(c.length) +
                                                     " bytes refused\n"));
      continue;
    }
    std::string sent = Drain(pair[1]);
    ASSERT_EQ(static_cast<size_t>(c.length), sent.size());
    EXPECT_EQ(c.length - 6, byteorder::get16(sent, 4));
  }
  modbus_free(ctx);
  close(pair[0]);
  close(pair[1]);
}

// The receive on a non-blocking pipe standing in for the serial line: everything
// is written before the receive starts.
TEST(SerialReceiveTest, FramesAsTheLineDeliversThem) {
  const std::string answer = B("01 03 02 00 2A 39 9B");
  struct Case {
    const char* what;
    std::string line;
    int capacity;
    int result;
    std::string frame;  // when the result is a length
    int error;          // errno when the result is -1 (0: not checked)
  } cases[] = {
      {"an answer", answer, kModbusFrameMax, 7, answer, 0},
      {"a 0x00 before the answer is dropped", '\0' + answer, kModbusFrameMax, 7, answer, 0},
      {"only the first of two 0x00 bytes is dropped", std::string(2, '\0') + answer, kModbusFrameMax, -1, "",
       EMBBADCRC},
      {"a changed CRC", answer.substr(0, 6) + '\x9C', kModbusFrameMax, -1, "", EMBBADCRC},
      {"two answers back to back", answer + answer, kModbusFrameMax, -1, "", EMBBADCRC},
      {"a quiet line", "", kModbusFrameMax, -1, "", 0},
      {"a single byte", B("01"), kModbusFrameMax, -1, "", 0},
      {"an answer longer than the buffer is cut at the buffer", answer, 5, -1, "", EMBBADCRC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_NONBLOCK | O_CLOEXEC));
    ASSERT_EQ(static_cast<ssize_t>(c.line.size()), write(p[1], c.line.data(), c.line.size()));
    modbus_t* ctx = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
    modbus_set_socket(ctx, p[0]);
    // Exactly the capacity, so that a write past it meets the address checker.
    std::unique_ptr<uint8_t[]> frame(new uint8_t[c.capacity]);
    errno = 0;
    int got = telvor_receive_nowait(ctx, frame.get(), c.capacity);
    int err = errno;
    EXPECT_EQ(c.result, got);
    if (got > 0) {
      EXPECT_EQ(Hex(c.frame), Hex(std::string(reinterpret_cast<char*>(frame.get()), got)));
    }
    if (c.result == -1 && c.error != 0) {
      EXPECT_EQ(c.error, err) << modbus_strerror(err);
    }
    modbus_free(ctx);
    close(p[0]);
    close(p[1]);
  }
}

// ---------------------------------------------------------------------------------
// In-process: deleting a running channel ends its worker and closes the line.

TEST(GatewayCloseTest, DeletingARunningChannelEndsItsWorkerAndClosesTheLine) {
  // The trace log of each case. Static: a worker that does not end keeps a valid path.
  static std::string logs[2];
  for (bool withClient : {false, true}) {
    SCOPED_TRACE(withClient ? "worker waiting for a request" : "worker waiting for a client");
    TempDir dir;
    Pty pty;
    const std::string& log = logs[withClient] = dir / "trace.log";
    const char* parked = filename;
    filename = log.c_str();  // before the worker exists
    int port = FreePort();
    CModbusTrans* channel = new CModbusTrans();
    channel->SetTcp("127.0.0.1", port);
    channel->SetSerial(pty.slavePath().c_str(), 9600, 'N', 8, 1);
    ASSERT_EQ(0, channel->start());
    EXPECT_EQ(2, DescriptorsOn(pty.slavePath())) << "the test's and the channel's";

    TcpClient client;
    if (withClient) {
      ASSERT_TRUE(client.Connect(port));
      ASSERT_TRUE(WaitUntil([&] { return ReadFile(log).find("OK: Server has got connect") !=
                                         std::string::npos; },
                            5000ms));
      // Biases the case towards the wait for a request; the delete below must
      // return from the client check as well.
      std::this_thread::sleep_for(300ms);
    }

    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([channel, done] {
      delete channel;
      *done = true;
    }).detach();
    ASSERT_TRUE(WaitUntil([&] { return done->load(); }, 5000ms)) << "the delete does not return";
    filename = parked;
    EXPECT_EQ(1, DescriptorsOn(pty.slavePath())) << "the serial line is still open";
    TcpClient late;
    EXPECT_FALSE(late.Connect(port, 200ms)) << "the listening socket is still open";
  }
}

}  // namespace
}  // namespace testsupport
