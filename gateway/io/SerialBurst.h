#ifndef GATEWAY_IO_SERIALBURST_H
#define GATEWAY_IO_SERIALBURST_H

// One burst from a non-blocking serial descriptor, the read that the serial bridge
// and the Modbus gateway share. It appends to buf[len .. cap):
//   - one byte, kept only when it is not 0x00 (a 0x00 at the start of a burst is
//     line noise and is overwritten by what follows);
//   - then, every 10 ms, whatever has arrived, at most maxPerRead bytes per read,
//     until a read finds nothing or the buffer is full.
// Returns the number of bytes added (0 when the line was quiet). Never writes
// at or past buf[cap].
int ser_burst_read(int fd, unsigned char* buf, int cap, int len, int maxPerRead);

#endif
