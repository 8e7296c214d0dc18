#ifndef GATEWAY_IO_MODBUSIO_H
#define GATEWAY_IO_MODBUSIO_H

// What the channels need of Modbus beyond the library: completing and sending a
// frame on any context, and the gateway's serial receive that never waits for an
// answer to begin. Both work on the descriptor that libmodbus holds for a context.

#include <modbus.h>
#include <stdint.h>

#include "protocol/Mbap.h"

class CTlsLink;

// Largest Modbus TCP frame the system handles; the frame buffers have this size.
// modbus_send takes TCP frames up to mbap::kFrameMax: the data server's largest
// answer (20488 bytes: header, 2-byte count, 20478 data bytes) is one byte past it.
constexpr int kModbusFrameMax = 20487;
// The CRC behind an RTU frame, low byte first.
constexpr int kRtuCrcBytes = 2;

// Modbus CRC-16: initial value 0xFFFF, reflected polynomial 0xA001. On the line it
// goes low byte first.
uint16_t telvor_crc16(const uint8_t* bytes, int length);

// Sets libmodbus's debug flag on ctx and remembers it, since the library keeps
// it to itself. modbus_send prints a context's frames when its flag is on.
int telvor_set_trace(modbus_t* ctx, int flag);
bool telvor_get_trace(modbus_t* ctx);
// A Modbus TCP context for framing on a channel's client socket, its debug output
// on or off; off whatever `trace` says unless the trace level is kAll (zqLog.h),
// so that every print of the gateway's stdout trace follows that one flag
// (TcpTrace). The library keeps the address in 16 bytes and refuses an empty or
// longer text: then an ERROR line naming `owner` is logged and null returned.
modbus_t* telvor_new_tcp_framer(const char* owner, const char* ip, int port, int trace);
// Forgets ctx's flag, closes what the context opened, frees it and nulls the pointer.
void telvor_release(modbus_t*& ctx);

// Completes the frame in place, and prints it when the context's trace is on.
//   RTU context: frame = address + PDU; the CRC is appended, so two bytes behind
//                `length` must be free.
//   TCP context: frame = MBAP header + PDU; bytes 4-5 get length - 6.
// Returns the completed length; -1 with errno EMBBADDATA (EINVAL for no frame)
// for a length that does not fit the frame bound (kModbusFrameMax on the line,
// mbap::kFrameMax on TCP), logged with its length.
int telvor_complete_frame(modbus_t* ctx, uint8_t* frame, int length);

// telvor_complete_frame, then the frame written whole on the context's descriptor
// (write_all, giving up after kWriteStallUsec without progress). Returns the bytes
// written when the whole frame went out; -1 for a refused frame or a failed or
// partial write, which is logged with its length. The several-clients loops send
// through CClientSlots::Send instead, which never waits.
int modbus_send(modbus_t* ctx, uint8_t* frame, int length);
// The same on a TCP context whose descriptor is a TLS client's: written through
// its link (null: as above).
int modbus_send(modbus_t* ctx, uint8_t* frame, int length, CTlsLink* link);

// The gateway's serial receive on an RTU context: bursts of the line's bytes
// (the first burst in reads of at most 2 bytes), until a burst brings nothing.
// Never waits for an answer to begin. Returns the frame length with its CRC
// checked, or -1 (fewer than 2 bytes, or errno EMBBADCRC for a CRC mismatch).
int telvor_receive_nowait(modbus_t* ctx, uint8_t* frame, int capacity);

#endif
