/*
 * Judges a frame from the serial line against the request it should answer. The length comes
 * first, because the later steps index the frame from both ends; then the CRC, and only a frame
 * that passes it is compared by unit, function and, for reads, byte count. The expected count is
 * worked out from the quantity asked for, and a mismatch leaves its reason as text in the result.
 */
#include "gateway/rtu/RtuReply.h"

#include <cstdio>

#include "gateway/io/ModbusIo.h"
#include "protocol/RegisterMap.h"

namespace {

constexpr int kAddressAt = 0;
constexpr int kFunctionAt = 1;
constexpr int kByteCountAt = 2;

// Functions whose answer carries what was read behind a byte count.
bool is_read(int function) {
  return (function >= regmap::kFcReadCoils && function <= regmap::kFcReadInput) || function == regmap::kFcWriteAndRead;
}

}  // namespace

RtuReplyCheck rtu_check_reply(const uint8_t* rtu, int length, const RtuAsked& asked) {
  RtuReplyCheck check;
  if (length < kRtuReplyMin) {
    check.verdict = RtuVerdict::kTooShort;
    return check;
  }
  check.crcCalculated = telvor_crc16(rtu, length - kRtuCrcBytes);
  check.crcReceived = static_cast<uint16_t>(rtu[length - 2] | (rtu[length - 1] << 8));
  if (check.crcCalculated != check.crcReceived) {
    check.verdict = RtuVerdict::kBadCrc;
  } else if (!rtu_reply_matches(rtu, length, asked, check.why, sizeof check.why)) {
    check.verdict = RtuVerdict::kMismatch;
  }
  return check;
}

int rtu_read_byte_count(int function, int quantity) {
  switch (function) {
    case regmap::kFcReadCoils: case regmap::kFcReadDiscreteInputs:
      // Bits are packed eight to a byte: 10 coils give 17 / 8 = 2 bytes.
      return (quantity + 7) / 8;  // quantity <= 65535: no overflow
    case regmap::kFcReadHolding: case regmap::kFcReadInput: case regmap::kFcWriteAndRead:
      // The frame's count is one byte, so above 127 registers (128 give 256) no read answer can
      // match.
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
  // An exception answer (0x83 to function 0x03) holds its code where a read holds its count, so it
  // skips this test.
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
