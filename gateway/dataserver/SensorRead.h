#ifndef GATEWAY_DATASERVER_SENSORREAD_H
#define GATEWAY_DATASERVER_SENSORREAD_H

// What the data server's real-time and history reads share: the layout of the
// sensor tables' rows, and the writing of answer fields.

#include <stdint.h>

#include "protocol/ByteOrder.h"
#include "protocol/RegisterMap.h"
#include "protocol/Sft.h"

namespace sensorread {

// A sensor table's row: 8 header columns (the fifth from 0 a time text), then the
// value fields. The DIO table has one more header column; the card log's value
// field regmap::kCardLogTimeField is a time text.
constexpr int kHeaderColumns = 8;
constexpr int kTimeColumn = 5;
constexpr char kCardLogTable[] = "tbCardLog";
constexpr char kDioTable[] = "tbDio";
constexpr int kQueryBufferSize = 256;  // the text of one query

// Appends the fields of an answer at `out`, high byte first, and never past `cap`
// bytes: a field that does not fit whole is left out and the writer is marked cut.
// Integers go out as their low 16 bits, times as 32-bit seconds.
struct AnswerWriter {
  uint8_t* out;
  int cap;
  int pos;  // the bytes written so far
  bool cut;

  bool Word(int value) {
    if (pos + 2 > cap) return Cut();
    byteorder::put16(out + pos, static_cast<uint32_t>(value));
    pos += 2;
    return true;
  }
  bool Long(uint32_t value) {
    if (pos + 4 > cap) return Cut();
    byteorder::put32(out + pos, value);
    pos += 4;
    return true;
  }
  bool Cut() {
    cut = true;
    return false;
  }
};

// A read's error answer: bit 0x80 set in the function code and the 2-byte error
// code (regmap::ReadError) at out. Returns its length.
inline int error_answer(_sft& sft, uint8_t* out, int code) {
  sft.function |= regmap::kExceptionBit;
  byteorder::put16(out, static_cast<uint32_t>(code));
  return 2;
}

}  // namespace sensorread

#endif
