#include "gateway/io/ModbusIo.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "gateway/io/ClientIo.h"
#include "gateway/io/IoWait.h"
#include "gateway/io/SerialBurst.h"
#include "zqPub/zqLog.h"

namespace {

constexpr int kRtuHeader = 1;
constexpr int kFirstBurstRead = 2;

// Contexts whose debug output is on. Contexts are made and freed on the main
// thread, but frames are sent from every channel's worker: s_traceLock guards it.
std::mutex s_traceLock;
std::unordered_set<const modbus_t*> s_traced;

bool is_rtu(modbus_t* ctx) { return modbus_get_header_length(ctx) == kRtuHeader; }

void print_frame(const uint8_t* frame, int length) {
  for (int i = 0; i < length; ++i) printf("[%.2X]", frame[i]);
  printf("\n");
}

// A frame modbus_send will not complete: logged, so that no answer is lost unseen.
int refuse_frame(int length, int err) {
  trace_log_as(TraceKind::kError, "RtLog", "ERROR modbus_send: a frame of %d bytes refused\n", length);
  errno = err;
  return -1;
}

}  // namespace

uint16_t telvor_crc16(const uint8_t* bytes, int length) {
  uint16_t crc = 0xFFFF;
  for (int i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
  }
  return crc;
}

int telvor_set_trace(modbus_t* ctx, int flag) {
  if (ctx == nullptr) return -1;
  std::lock_guard<std::mutex> guard(s_traceLock);
  if (flag) {
    s_traced.insert(ctx);
  } else {
    s_traced.erase(ctx);
  }
  return modbus_set_debug(ctx, flag);
}

bool telvor_get_trace(modbus_t* ctx) {
  std::lock_guard<std::mutex> guard(s_traceLock);
  return s_traced.count(ctx) != 0;
}

modbus_t* telvor_new_tcp_framer(const char* owner, const char* ip, int port, int trace) {
  modbus_t* ctx = modbus_new_tcp(ip, port);
  if (ctx == nullptr) {
    int err = errno;
    trace_log_as(TraceKind::kError, "RtLog", "ERROR %s::TcpConnect: no Modbus TCP context for ip=%s (%s)\n", owner,
                 ip != nullptr ? ip : "", modbus_strerror(err));
    return nullptr;
  }
  // The frames on standard output are the trace's detail: printed at the trace
  // level that takes every entry only, like the log's own request lines.
  telvor_set_trace(ctx, trace && trace_level() == TraceLevel::kAll);
  return ctx;
}

void telvor_release(modbus_t*& ctx) {
  if (ctx == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(s_traceLock);
    s_traced.erase(ctx);
  }
  // Freeing a context does not close its descriptor. A TCP context only borrows
  // the channel's client socket (the channel closes that), so only an RTU
  // context's own serial line is closed here.
  if (is_rtu(ctx)) modbus_close(ctx);
  modbus_free(ctx);
  ctx = nullptr;
}

int telvor_complete_frame(modbus_t* ctx, uint8_t* frame, int length) {
  if (ctx == nullptr || frame == nullptr || length < 0) return refuse_frame(length, EINVAL);
  if (is_rtu(ctx)) {
    if (length + kRtuCrcBytes > kModbusFrameMax) return refuse_frame(length, EMBBADDATA);
    uint16_t crc = telvor_crc16(frame, length);
    frame[length++] = static_cast<uint8_t>(crc & 0xFF);
    frame[length++] = static_cast<uint8_t>(crc >> 8);
  } else {
    if (length < mbap::kPrefix || length > mbap::kFrameMax) return refuse_frame(length, EMBBADDATA);
    int mbapLength = length - mbap::kPrefix;  // 0 .. 0xFFFF, by the check above
    frame[4] = static_cast<uint8_t>(mbapLength >> 8);
    frame[5] = static_cast<uint8_t>(mbapLength & 0xFF);
  }
  if (telvor_get_trace(ctx)) print_frame(frame, length);
  return length;
}

int modbus_send(modbus_t* ctx, uint8_t* frame, int length) { return modbus_send(ctx, frame, length, nullptr); }

int modbus_send(modbus_t* ctx, uint8_t* frame, int length, CTlsLink* link) {
  length = telvor_complete_frame(ctx, frame, length);
  if (length < 0) return -1;  // logged, errno set
  const bool rtu = is_rtu(ctx);
  const bool trace = telvor_get_trace(ctx);

  int fd = modbus_get_socket(ctx);
  int written = 0;
  ClientIo client;
  client.fd = fd;
  client.link = rtu ? nullptr : link;
  const int rc = rtu ? write_all(fd, frame, length, false, kWriteStallUsec, &written)
                     : write_all(client, frame, length, kWriteStallUsec, &written);
  if (rc == 0) return length;
  int err = errno;
  if (trace) fprintf(stderr, "ERROR %s\n", modbus_strerror(err));
  trace_log_as(TraceKind::kError, "RtLog", "ERROR modbus_send: %d of %d bytes sent (%s)\n", written, length,
               strerror(err));
  // A client's stream that took part of a frame is out of step for good: it is
  // shut, so the channel's next client check lets it go.
  if (!rtu && written > 0) shutdown(fd, SHUT_RDWR);
  errno = err;
  return -1;
}

int telvor_receive_nowait(modbus_t* ctx, uint8_t* frame, int capacity) {
  if (ctx == nullptr || frame == nullptr || capacity <= 0) {
    errno = EINVAL;
    return -1;
  }
  int fd = modbus_get_socket(ctx);
  int length = 0;
  int perRead = kFirstBurstRead;
  for (;;) {
    int added = ser_burst_read(fd, frame, capacity, length, perRead);
    length += added;
    perRead = capacity;
    if (added == 0 || length >= capacity) break;
  }
  if (length < kRtuCrcBytes) return -1;
  uint16_t crc = telvor_crc16(frame, length - kRtuCrcBytes);
  uint16_t received = static_cast<uint16_t>(frame[length - 2] | (frame[length - 1] << 8));
  if (crc != received) {
    trace_log_as(TraceKind::kError, "RtLog",
                 "ERROR modbus_receive_nowait: CRC received 0x%04X != CRC calculated 0x%04X (%d bytes)\n", received,
                 crc, length);
    errno = EMBBADCRC;
    return -1;
  }
  return length;
}
