#ifndef GATEWAY_RTU_RTUREPLY_H
#define GATEWAY_RTU_RTUREPLY_H

// Whether a device's RTU frame can be the answer to the request the gateway keeps,
// and the line's timing at a channel's settings. Shared by both ways of running a
// gateway channel.

#include <stddef.h>
#include <stdint.h>

// What an answer must repeat of its request.
struct RtuAsked {
  int unit = -1;      // the RTU address the request went to
  int function = 0;   // its function code
  int quantity = 0;   // the second 16-bit field (functions 1 to 4: what is read)
};

// The byte count a read answer must carry: 2 per register for functions 3 and 4,
// one per 8 bits (rounded up) for 1 and 2; -1 for other functions.
int rtu_read_byte_count(int function, int quantity);

// True when `rtu` (address, function code, data, CRC; `length` >= 3) answers
// `asked`: the same address, the same function code or it with bit 0x80, and for a
// read the byte count the quantity asks for. Otherwise false, with a text for the
// log in why[0 .. size) saying what came and what was expected.
bool rtu_reply_matches(const uint8_t* rtu, int length, const RtuAsked& asked, char* why, size_t size);

// Microseconds the line must be quiet between frames: 3.5 character times at the
// line's settings (start bit, data bits, a parity bit unless 'N', stop bits), and
// 1750 above 19200 baud.
long rtu_quiet_usec(int baud, char parity, int dataBits, int stopBits);

#endif
