#ifndef GATEWAY_RTU_RTULINE_H
#define GATEWAY_RTU_RTULINE_H

// The serial line's timing at a channel's settings: what one character takes and
// the 3.5 character times that part two RTU frames. Both ways of running a gateway
// channel pace the line by it. A baud rate of 0 or below counts as 9600.

// Bits of one character on the line: the start bit, the data bits (5 to 7; any
// other value means 8), a parity bit unless 'N', the stop bits (1; any other value
// means 2). 7 to 12.
int rtu_char_bits(char parity, int dataBits, int stopBits);

// Microseconds one character takes, rounded up.
long rtu_char_usec(int baud, char parity, int dataBits, int stopBits);

// Microseconds the line must be quiet between frames: 3.5 character times, rounded
// up, and 1750 above 19200 baud.
long rtu_quiet_usec(int baud, char parity, int dataBits, int stopBits);

#endif
