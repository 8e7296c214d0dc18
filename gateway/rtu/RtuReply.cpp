#include "gateway/rtu/RtuReply.h"

#include <cstdio>

#include "protocol/RegisterMap.h"

namespace {

constexpr int kAddressAt = 0;
constexpr int kFunctionAt = 1;
constexpr int kByteCountAt = 2;
constexpr long kFastLineQuietUsec = 1750;  // above 19200 baud
constexpr int kFastLineBaud = 19200;

bool is_read(int function) { return function >= regmap::kFcReadCoils && function <= regmap::kFcReadInput; }

}  // namespace

int rtu_read_byte_count(int function, int quantity) {
  switch (function) {
    case regmap::kFcReadCoils: case regmap::kFcReadDiscreteInputs:
      return (quantity + 7) / 8;  // quantity <= 65535: no overflow
    case regmap::kFcReadHolding: case regmap::kFcReadInput:
      return 2 * quantity;
    default:
      return -1;
  }
}

bool rtu_reply_matches(const uint8_t* rtu, int length, const RtuAsked& asked, char* why, size_t size) {
  const int unit = rtu[kAddressAt];
  const int function = rtu[kFunctionAt];
  const bool error = function == (asked.function | regmap::kExceptionBit);
  const int expected = rtu_read_byte_count(asked.function, asked.quantity);
  const int count = length > kByteCountAt ? rtu[kByteCountAt] : -1;
  bool ok = unit == asked.unit && (function == asked.function || error);
  if (ok && !error && is_read(function)) ok = count == expected;
  if (ok) return true;
  if (expected >= 0) {
    snprintf(why, size, "unit %d function %d byte count %d, expected unit %d function %d byte count %d", unit,
             function, count, asked.unit, asked.function, expected);
  } else {
    snprintf(why, size, "unit %d function %d, expected unit %d function %d", unit, function, asked.unit,
             asked.function);
  }
  return false;
}

long rtu_quiet_usec(int baud, char parity, int dataBits, int stopBits) {
  if (baud > kFastLineBaud) return kFastLineQuietUsec;
  if (baud <= 0) baud = 9600;
  int bits = 1 + (dataBits >= 5 && dataBits <= 7 ? dataBits : 8) + (parity == 'N' ? 0 : 1) + (stopBits == 1 ? 1 : 2);
  // 3.5 characters: 7 half characters, in microseconds; at most 7 * 12 * 10^6 / 2.
  return (7L * bits * 1000000L + 2L * baud - 1) / (2L * baud);
}
