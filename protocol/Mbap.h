#ifndef PROTOCOL_MBAP_H
#define PROTOCOL_MBAP_H

// A Modbus TCP frame on a stream: the MBAP header (transaction identifier,
// protocol identifier, length, unit identifier), then the PDU. The length counts
// the bytes behind it, so the six bytes up to it (the prefix) tell how long the
// whole frame is. Every reader that cuts a stream into frames frames by it, so
// that a frame of any function code leaves the stream in step: the gateway's
// request read in both its modes, the data server's splitter, the technician's
// client. The field offsets are the register map's (protocol/RegisterMap.h).

#include <stdint.h>

#include <chrono>

#include "protocol/ByteOrder.h"
#include "protocol/RegisterMap.h"

namespace mbap {

constexpr int kPrefix = regmap::kLengthEnd;  // 6: transaction, protocol, length
constexpr int kHeader = kPrefix + 1;         // 7: and the unit identifier
constexpr int kPduMax = 253;                 // function code and data
constexpr int kLengthMax = 1 + kPduMax;      // the longest length a Modbus request declares: unit and PDU
constexpr int kFrameMax = kPrefix + 0xFFFF;  // the most the length field can count behind the prefix
constexpr int kProtocolModbus = 0;           // the protocol identifier of Modbus

// A frame whose first part has come waits this long for each further part; then
// it is cut short and dropped, and the next bytes begin a new frame.
constexpr std::chrono::milliseconds kPartSilence{500};

// The bytes the length field says follow it, 0 to 65535. `frame` holds the prefix.
inline int DeclaredLength(const uint8_t* frame) { return byteorder::get16(frame + regmap::kLengthAt); }

// The whole frame's size by its prefix: 6 to 6 + 65535.
inline long FrameSize(const uint8_t* frame) { return kPrefix + DeclaredLength(frame); }

// Bytes still to come of the frame whose first `have` bytes (0 or more) stand at
// frame: those that complete the prefix while it is short, then those its length
// declares. 0 when the frame is whole within them.
inline long Missing(const uint8_t* frame, long have) {
  if (have < kPrefix) return kPrefix - have;
  const long size = FrameSize(frame);
  return size > have ? size - have : 0;
}

}  // namespace mbap

#endif
