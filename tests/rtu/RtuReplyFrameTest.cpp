// The rule for when a device's reply is over, on its own: bytes and times given by
// hand, no line and no clock. A reply whole by the length it announces that is the
// request's answer ends with its last byte; every other frame waits for the quiet
// gap, or for the pause while it is shorter than it announces.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/rtu/RtuReply.h"
#include "gateway/rtu/RtuReplyFrame.h"
#include "tests/support/RtuDevice.h"
#include "tests/support/Text.h"

namespace testsupport {
namespace {

constexpr long kQuiet = 1000;   // µs
constexpr long kPause = 50000;  // µs

CRtuReplyFrame::Timing TestTiming() {
  CRtuReplyFrame::Timing t;
  t.firstByteBy = 100000;
  t.quietUsec = kQuiet;
  t.pauseUsec = kPause;
  t.boundUsec = 1000000;
  return t;
}

std::string BadCrc(std::string frame) {
  frame.back() = static_cast<char>(frame.back() ^ 0x5A);
  return frame;
}

// Each chunk is taken 10 µs after the one before; then the frame says how long it
// still waits at the last chunk's time.
TEST(RtuReplyFrameTest, AReplyWholeByItsLengthEndsAtOnceAnyOtherWaitsForTheQuiet) {
  struct Case {
    const char* what;
    RtuAsked asked;                   // unit -1: no request given
    std::vector<std::string> chunks;  // as the line gives them
    long wait;                        // 0: over with the last byte
  };
  const std::string read3 = WithCrc(B("01 03 04 11 00 11 01"));
  const Case cases[] = {
      {"read coils", {1, 1, 10}, {WithCrc(B("01 01 02 55 01"))}, 0},
      {"read discrete inputs", {1, 2, 3}, {WithCrc(B("01 02 01 07"))}, 0},
      {"read holding registers", {1, 3, 2}, {read3}, 0},
      {"read input registers", {1, 4, 1}, {WithCrc(B("01 04 02 22 00"))}, 0},
      {"write single coil", {1, 5, 0xFF00}, {WithCrc(B("01 05 00 10 FF 00"))}, 0},
      {"write single register", {1, 6, 0x2A}, {WithCrc(B("01 06 00 01 00 2A"))}, 0},
      {"write multiple coils", {1, 15, 10}, {WithCrc(B("01 0F 00 00 00 0A"))}, 0},
      {"write multiple registers", {1, 16, 2}, {WithCrc(B("01 10 00 00 00 02"))}, 0},
      {"read/write registers", {1, 23, 2}, {WithCrc(B("01 17 04 00 01 00 02"))}, 0},
      {"an exception", {1, 3, 1}, {WithCrc(B("01 83 02"))}, 0},
      {"an exception to a function of no announced length", {1, 8, 0}, {WithCrc(B("01 88 01"))}, 0},
      {"in three parts, noise before", {1, 3, 2}, {B("00"), read3.substr(0, 3), read3.substr(3)}, 0},
      {"diagnostics: no length announced", {1, 8, 0x1234}, {WithCrc(B("01 08 00 00 12 34"))}, kQuiet},
      {"device identification: no length announced", {1, 43, 0}, {WithCrc(B("01 2B 0E 01 01 00 00 00"))}, kQuiet},
      {"a user's function: no length announced", {1, 0x41, 4}, {WithCrc(B("01 41 00 04 00 01 02 03"))}, kQuiet},
      {"whole by length, a bad CRC", {1, 3, 2}, {BadCrc(read3)}, kQuiet},
      {"whole by length, another unit", {1, 3, 1}, {WithCrc(B("02 03 02 00 2A"))}, kQuiet},
      {"whole by length, another size", {1, 3, 2}, {WithCrc(B("01 03 02 00 2A"))}, kQuiet},
      {"whole by length, another function", {1, 4, 1}, {WithCrc(B("01 03 02 00 2A"))}, kQuiet},
      {"no request given", {-1, 0, 0}, {read3}, kQuiet},
      {"a byte behind it in the same read", {1, 3, 2}, {read3 + B("05")}, kQuiet},
      {"a byte after it", {1, 3, 2}, {read3, B("05")}, kQuiet},
      {"shorter than announced", {1, 3, 2}, {read3.substr(0, 6)}, kPause},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CRtuReplyFrame frame(TestTiming(), c.asked.unit < 0 ? nullptr : &c.asked);
    long long now = 0;
    std::string taken;
    for (const std::string& chunk : c.chunks) {
      now += 10;
      frame.Take(reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<int>(chunk.size()), now);
      taken += chunk;
    }
    EXPECT_EQ(c.wait, frame.Wait(now));
    EXPECT_EQ(c.wait == 0, frame.Whole());
    const size_t lead = taken.find_first_not_of('\0');
    EXPECT_EQ(Hex(taken.substr(lead)),
              Hex(std::string(reinterpret_cast<const char*>(frame.Bytes()), static_cast<size_t>(frame.Length()))));
  }
}

// A frame that waits ends when its gap has passed from its last byte, whole or not.
TEST(RtuReplyFrameTest, AFrameThatWaitsEndsByItsGapFromTheLastByte) {
  const RtuAsked asked{1, 3, 2};
  const std::string bad = BadCrc(WithCrc(B("01 03 04 11 00 11 01")));
  CRtuReplyFrame frame(TestTiming(), &asked);
  frame.Take(reinterpret_cast<const uint8_t*>(bad.data()), 4, 100);
  EXPECT_EQ(kPause - 400, frame.Wait(500));
  frame.Take(reinterpret_cast<const uint8_t*>(bad.data()) + 4, static_cast<int>(bad.size()) - 4, 30000);
  EXPECT_EQ(kQuiet, frame.Wait(30000));
  EXPECT_EQ(1, frame.Wait(30000 + kQuiet - 1));
  EXPECT_EQ(0, frame.Wait(30000 + kQuiet));
  EXPECT_EQ(static_cast<int>(bad.size()), frame.Length());
}

}  // namespace
}  // namespace testsupport
