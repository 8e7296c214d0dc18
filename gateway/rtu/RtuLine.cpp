/*
 * Turns a channel's serial settings into the times that pace its line: both start from the bits of
 * one character and round up, so that neither falls short of the exact value.
 */
#include "gateway/rtu/RtuLine.h"

namespace {

constexpr int kDefaultBaud = 9600;
constexpr int kFastLineBaud = 19200;
constexpr long kFastLineQuietUsec = 1750;  // above kFastLineBaud
constexpr long kUsecPerSecond = 1000000L;

int line_baud(int baud) { return baud > 0 ? baud : kDefaultBaud; }

}  // namespace

int rtu_char_bits(char parity, int dataBits, int stopBits) {
  return 1 + (dataBits >= 5 && dataBits <= 7 ? dataBits : 8) + (parity == 'N' ? 0 : 1) + (stopBits == 1 ? 1 : 2);
}

long rtu_char_usec(int baud, char parity, int dataBits, int stopBits) {
  const int rate = line_baud(baud);
  // At most 12 * 10^6.
  return (rtu_char_bits(parity, dataBits, stopBits) * kUsecPerSecond + rate - 1) / rate;
}

long rtu_quiet_usec(int baud, char parity, int dataBits, int stopBits) {
  if (baud > kFastLineBaud) return kFastLineQuietUsec;
  // At 9600 baud, 8 data bits, no parity and 1 stop bit: 70,000,000 / 19,200 = 3645.8, rounded up
  // to 3646.
  const int rate = line_baud(baud);
  // 3.5 characters: 7 half characters, in microseconds; at most 7 * 12 * 10^6 / 2.
  return (7L * rtu_char_bits(parity, dataBits, stopBits) * kUsecPerSecond + 2L * rate - 1) / (2L * rate);
}
