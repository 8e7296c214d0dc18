#ifndef GATEWAY_RTU_RTUREPLY_H
#define GATEWAY_RTU_RTUREPLY_H

// Whether a device's RTU frame can be the answer to the request the gateway keeps.
// The one check of a frame from the line, shared by both ways of running a gateway
// channel; each logs and counts what it finds (CModbusTrans::CheckReply).

#include <stddef.h>
#include <stdint.h>

#include "gateway/io/ModbusIo.h"

// The shortest answer a device can give: address, function code, CRC.
constexpr int kRtuReplyMin = 2 + kRtuCrcBytes;

// What an answer must repeat of its request.
struct RtuAsked {
  int unit = -1;      // the RTU address the request went to
  int function = 0;   // its function code
  int quantity = 0;   // the second 16-bit field (functions 1 to 4: what is read)
};

enum class RtuVerdict {
  kAnswer,    // the answer to the request
  kTooShort,  // fewer than kRtuReplyMin bytes
  kBadCrc,    // its last two bytes are not the CRC of the others
  kMismatch,  // another address, function code or byte count than the request asks for
};

// The verdict on one frame and what a log line about it needs.
struct RtuReplyCheck {
  RtuVerdict verdict = RtuVerdict::kAnswer;
  uint16_t crcReceived = 0;    // kBadCrc: the frame's last two bytes, low byte first
  uint16_t crcCalculated = 0;  // kBadCrc: the CRC of the bytes before them
  char why[160] = "";          // kMismatch: what came and what was expected
};

// Checks `length` bytes from the line against `asked`, in this order: the length,
// the CRC, then rtu_reply_matches. The first that fails gives the verdict.
RtuReplyCheck rtu_check_reply(const uint8_t* rtu, int length, const RtuAsked& asked);

// The byte count a read answer must carry: 2 per register for functions 3, 4 and
// 23 (its read quantity), one per 8 bits (rounded up) for 1 and 2; -1 for others.
int rtu_read_byte_count(int function, int quantity);

// True when `rtu` (address, function code, data, CRC; `length` >= 3) answers
// `asked`: the same address, the same function code or it with bit 0x80, and for a
// read the byte count the quantity asks for. Otherwise false, with a text for the
// log in why[0 .. size) saying what came and what was expected.
bool rtu_reply_matches(const uint8_t* rtu, int length, const RtuAsked& asked, char* why, size_t size);

#endif
