// The serial line of the channel base in-process: the terminal settings built from
// a channel's settings (on the termios record, where every flag shows) and what
// SerConnect leaves on a pseudo-terminal (which keeps the speed, the stop bits and
// the parity checks but not the data bits).

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "gateway/channel/TransBase.h"
#include "tests/support/ChannelProbe.h"
#include "tests/support/Pty.h"

namespace testsupport {
namespace {

// ---------------------------------------------------------------- terminal settings

// Flags the speed setters may put into the control flags.
constexpr tcflag_t kSpeedBits = CBAUD | CIBAUD;

// Each rate is checked twice: through BaudToSpeed alone, and in both directions of a record that
// MakeTermios filled. A rate outside the eleven listed first gives B9600, even where termios has a
// constant for it: 75 and 1800 both come out as B9600.
TEST(TermiosTest, BaudRatesMapToTheirSpeedAndOthersRunAt9600) {
  struct Case {
    int baud;
    speed_t speed;
  };
  const Case cases[] = {
      {110, B110},       {300, B300},     {600, B600},     {1200, B1200},   {2400, B2400},
      {4800, B4800},     {9600, B9600},   {19200, B19200}, {38400, B38400}, {57600, B57600},
      {115200, B115200}, {14400, B9600},  {230400, B9600}, {0, B9600},      {-9600, B9600},
      {75, B9600},       {1800, B9600},   {921600, B9600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("baud " + std::to_string(c.baud));
    EXPECT_EQ(c.speed, CTransBase::BaudToSpeed(c.baud));
    struct termios tio;
    ASSERT_EQ(0, CTransBase::MakeTermios(c.baud, 'N', 8, 1, &tio));
    EXPECT_EQ(c.speed, cfgetispeed(&tio));
    EXPECT_EQ(c.speed, cfgetospeed(&tio));
  }
}

// One is the sole stop-bit count that leaves CSTOPB clear, and data bits outside 5 to 7 give CS8.
// Parity is matched by exact capital letter: 'N' is none, 'E' is even, and each other character
// tried is odd. So {5, 0, 'x'} yields CS5 with CSTOPB, PARENB and PARODD.
TEST(TermiosTest, DataBitsStopBitsAndParitySelectTheControlFlags) {
  struct Case {
    int dataBits;
    int stopBits;
    char parity;
    tcflag_t want;  // control flags beyond CLOCAL | CREAD and the speed
  };
  const Case cases[] = {
      {5, 1, 'N', CS5},
      {6, 1, 'N', CS6},
      {7, 1, 'N', CS7},
      {8, 1, 'N', CS8},
      {9, 1, 'N', CS8},
      {0, 1, 'N', CS8},
      {-1, 1, 'N', CS8},
      {8, 2, 'N', CS8 | CSTOPB},
      {8, 0, 'N', CS8 | CSTOPB},
      {8, 3, 'N', CS8 | CSTOPB},
      {8, 1, 'E', CS8 | PARENB},
      {7, 2, 'E', CS7 | CSTOPB | PARENB},
      {8, 1, 'O', CS8 | PARENB | PARODD},
      {8, 1, 'n', CS8 | PARENB | PARODD},
      {8, 1, 'e', CS8 | PARENB | PARODD},
      {8, 1, '\0', CS8 | PARENB | PARODD},
      {5, 0, 'x', CS5 | CSTOPB | PARENB | PARODD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("data " + std::to_string(c.dataBits) + " stop " + std::to_string(c.stopBits) + " parity " +
                 std::to_string(static_cast<int>(c.parity)));
    struct termios tio;
    memset(&tio, 0xA5, sizeof tio);  // nothing of an earlier record may survive
    ASSERT_EQ(0, CTransBase::MakeTermios(9600, c.parity, c.dataBits, c.stopBits, &tio));
    // With the speed bits masked out, the control flags are compared whole, so a stray flag fails
    // the case as surely as a missing one.
    EXPECT_EQ(CLOCAL | CREAD | c.want, tio.c_cflag & ~kSpeedBits);
    // INPCK must be the only input flag when parity is on, and there must be none at all for 'N'.
    EXPECT_EQ(c.parity == 'N' ? tcflag_t{0} : tcflag_t{INPCK}, tio.c_iflag);
  }
}

TEST(TermiosTest, RecordIsRawWithoutFlowControlAndWaitsTwoTenthsForAnyByteCount) {
  struct Case {
    int baud;
    char parity;
    int dataBits;
    int stopBits;
  };
  const Case cases[] = {{9600, 'N', 8, 1}, {115200, 'E', 7, 2}, {300, 'O', 5, 0}, {14400, '\0', 9, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("baud " + std::to_string(c.baud) + " parity " + std::to_string(static_cast<int>(c.parity)));
    struct termios tio;
    // Starting from all ones makes each zero expected below the work of MakeTermios.
    memset(&tio, 0xFF, sizeof tio);
    ASSERT_EQ(0, CTransBase::MakeTermios(c.baud, c.parity, c.dataBits, c.stopBits, &tio));
    EXPECT_EQ(tcflag_t{CLOCAL | CREAD}, tio.c_cflag & (CLOCAL | CREAD));
    EXPECT_EQ(tcflag_t{0}, tio.c_cflag & CRTSCTS);
    EXPECT_EQ(tcflag_t{0}, tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | IGNBRK | BRKINT));
    EXPECT_EQ(tcflag_t{0}, tio.c_oflag);
    EXPECT_EQ(tcflag_t{0}, tio.c_lflag);
    for (int i = 0; i < NCCS; ++i) {
      SCOPED_TRACE("control character " + std::to_string(i));
      // Only VTIME is non-zero, counted in tenths of a second. With VMIN at 0, a blocking read
      // returns with the first bytes to arrive, or empty-handed after 0.2 s.
      EXPECT_EQ(i == VTIME ? 2 : 0, tio.c_cc[i]);
    }
  }
}

// ---------------------------------------------------------------- serial port

// Puts a terminal into a cooked state unlike the channel's, so that what reads
// back afterwards was set by the channel.
void MakeCooked(int fd) {
  struct termios tio;
  // A fatal assertion here leaves only this helper; the calling test goes on.
  ASSERT_EQ(0, tcgetattr(fd, &tio));
  tio.c_iflag |= IXON | IXOFF | ICRNL;
  tio.c_oflag |= OPOST | ONLCR;
  tio.c_lflag |= ICANON | ECHO | ECHOE | ISIG;
  // Both flags start clear, so a case that finds CSTOPB or PARODD set got it from SerConnect.
  tio.c_cflag &= ~(CSTOPB | PARODD);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  // No case below expects 4800, so even the 9600 that 14400 falls back to must have been set by
  // the channel.
  cfsetispeed(&tio, B4800);
  cfsetospeed(&tio, B4800);
  ASSERT_EQ(0, tcsetattr(fd, TCSANOW, &tio));
}

// The test keeps its own descriptor on the slave side. Terminal settings belong to the line and
// not to a descriptor, so what SerConnect sets through its own descriptor reads back through
// pty.slave().
TEST_F(TransBaseTest, SerConnectConfiguresTheTerminalRawAndNonBlocking) {
  struct Case {
    int baud;
    char parity;
    int dataBits;
    int stopBits;
    speed_t speed;
  };
  const Case cases[] = {
      {115200, 'O', 7, 2, B115200},
      {1200, 'E', 8, 1, B1200},
      {19200, 'N', 8, 0, B19200},
      {14400, 'N', 5, 1, B9600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("baud " + std::to_string(c.baud) + " parity " + c.parity);
    Pty pty;
    MakeCooked(pty.slave());
    ProbeChannel ch;
    ch.SetSerial(pty.slavePath().c_str(), c.baud, c.parity, c.dataBits, c.stopBits);
    ASSERT_EQ(0, ch.SerConnect()) << Log();
    ASSERT_GE(ch.serialFd(), 0);

    struct termios tio;
    ASSERT_EQ(0, tcgetattr(pty.slave(), &tio));
    EXPECT_EQ(c.speed, cfgetispeed(&tio));
    EXPECT_EQ(c.speed, cfgetospeed(&tio));
    // A count of 0 gives two stop bits just as 2 does, which the 19200 case covers.
    EXPECT_EQ(c.stopBits != 1, (tio.c_cflag & CSTOPB) != 0);
    EXPECT_EQ(c.parity != 'N' && c.parity != 'E', (tio.c_cflag & PARODD) != 0);
    EXPECT_EQ(c.parity != 'N', (tio.c_iflag & INPCK) != 0);
    EXPECT_EQ(tcflag_t{0}, tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL));
    EXPECT_EQ(tcflag_t{0}, tio.c_oflag & OPOST);
    EXPECT_EQ(tcflag_t{0}, tio.c_lflag & (ICANON | ECHO | ECHOE | ISIG));
    EXPECT_EQ(2, tio.c_cc[VTIME]);
    EXPECT_EQ(0, tio.c_cc[VMIN]);

    // O_NONBLOCK belongs to the channel's open file and not to the terminal, so it has to be read
    // from serialFd().
    int flags = fcntl(ch.serialFd(), F_GETFL);
    EXPECT_NE(0, flags & O_NONBLOCK);
    char byte;
    errno = 0;
    // Nothing was written to the other end, so the read has no data to return. It must fail with
    // EAGAIN instead of sitting out the VTIME wait; errno is cleared first so that an old value
    // cannot pass for it.
    EXPECT_EQ(-1, read(ch.serialFd(), &byte, 1)) << "a read on the quiet line did not return at once";
    EXPECT_EQ(EAGAIN, errno);
  }
}

TEST_F(TransBaseTest, SerConnectToAMissingDeviceFailsAndLogsWhy) {
  const std::string missing = dir_ / "no-such-tty";
  ProbeChannel ch;
  ch.SetSerial(missing.c_str(), 9600, 'N', 8, 1);
  EXPECT_EQ(-1, ch.SerConnect());
  EXPECT_EQ(-1, ch.serialFd());
  // The log must name both the device and the system's reason, in a single entry.
  EXPECT_EQ(1, Count("ERROR Can't open the device " + missing + " (" + strerror(ENOENT) + ")\n")) << Log();
}

}  // namespace
}  // namespace testsupport
