// The waiting mode's line: one transaction at a time from the queue's head, sent
// once the line has been quiet for 3.5 character times, its reply awaited up to
// the channel's time-out and read until the line is quiet again.

#include "gateway/rtu/ModbusWaitMode.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "gateway/io/IoWait.h"
#include "gateway/rtu/ModbusTrans.h"
#include "gateway/rtu/RtuReply.h"
#include "protocol/ByteOrder.h"
#include "protocol/RegisterMap.h"
#include "zqPub/zqLog.h"

namespace {

using std::chrono::microseconds;
constexpr long kIdlePollMs = 100;
constexpr int kTurnaroundMaxMs = 100;    // the line's rest after a broadcast
constexpr int kRtuMin = 2 + kRtuCrcBytes;  // address, function code, CRC

long usec_until(std::chrono::steady_clock::time_point t) {
  auto d = std::chrono::duration_cast<microseconds>(t - std::chrono::steady_clock::now()).count();
  return d > 0 ? static_cast<long>(d) : 0;
}

long char_usec(int baud, char parity, int dataBits, int stopBits) {
  if (baud <= 0) baud = 9600;
  int bits = 1 + (dataBits >= 5 && dataBits <= 7 ? dataBits : 8) + (parity == 'N' ? 0 : 1) + (stopBits == 1 ? 1 : 2);
  return (bits * 1000000L + baud - 1) / baud;  // at most 12 * 10^6
}

// The length an RTU answer announces by its first bytes, or 0 while that is not
// known (too few bytes, or a function whose answer the gateway does not size).
int announced_length(const uint8_t* rtu, int length) {
  if (length < 2) return 0;
  const int function = rtu[1];
  if (function & regmap::kExceptionBit) return 5;  // address, function, code, CRC
  if (function >= regmap::kFcReadCoils && function <= regmap::kFcReadInput) return length >= 3 ? 5 + rtu[2] : 0;
  switch (function) {
    case regmap::kFcWriteSingleCoil: case regmap::kFcWriteSingle:
    case regmap::kFcWriteMultipleCoils: case regmap::kFcWriteMultiple:
      return 8;  // address, function, two 16-bit fields, CRC
    default:
      return 0;
  }
}

}  // namespace

int CModbusWaitMode::Run(CModbusTrans& channel) {
  std::unique_ptr<CModbusWaitMode> mode(new (std::nothrow) CModbusWaitMode(channel));
  if (!mode) {
    trace_log("RtLog", "ERROR CModbusTrans::run: no memory for the waiting mode\n");
    return 0;
  }
  mode->Loop();
  return 0;
}

CModbusWaitMode::CModbusWaitMode(CModbusTrans& channel)
    : m_channel(channel),
      m_quietUsec(rtu_quiet_usec(channel.m_baud, channel.m_parity, channel.m_dataBits, channel.m_stopBits)),
      m_charUsec(char_usec(channel.m_baud, channel.m_parity, channel.m_dataBits, channel.m_stopBits)),
      m_slots(channel, *this, channel.m_waitClients, false, "[CModbusTrans::run]") {
  m_lastLineByte = Clock::now();
  m_lineFreeAt = m_lastLineByte;
  memset(m_reply, 0, sizeof m_reply);
}

void CModbusWaitMode::Loop() {
  while (m_channel.m_running) {
    const bool line = m_channel.LineReady();
    PollClients(line && m_count > 0 ? 0 : kIdlePollMs);
    m_slots.Expire();
    if (!line) {
      // No line: nothing can be forwarded; the masters' own time-outs apply.
      m_channel.DroppedWhileLineDown(m_count);
      m_count = 0;
      continue;
    }
    if (m_count == 0) continue;
    Pending request;
    PopHead(&request);
    Serve(request);
  }
}

void CModbusWaitMode::Serve(const Pending& request) {
  const int unit = request.frame[regmap::kUnitAt];
  if (unit == 0) {
    // A broadcast: no device answers; the line rests before the next request.
    WaitLineFree();
    SendToLine(request);
    const int rest = std::min(m_channel.m_waitTimeoutMs, kTurnaroundMaxMs);
    m_lineFreeAt = m_lastLineByte + std::chrono::milliseconds(rest);
    return;
  }
  uint8_t rtu[kRtuMax];
  int length = 0;
  const int tries = 1 + m_channel.m_waitRetries;
  for (int t = 0; t < tries && m_channel.m_running; ++t) {
    if (Transact(request, rtu, &length)) {
      SendReply(request.client, rtu, length);
      return;
    }
    if (has_hung_up(m_channel.LineFd())) return;  // the line's check logs it and opens it again
  }
  if (!m_channel.m_running) return;
  ChannelCounters::Add(m_channel.m_counters.silent);
  trace_log("RtLog", "[CModbusTrans::run] Error! no answer from unit %d to function %d within %d ms, %d tries; "
            "exception 0x0B\n", unit, request.frame[regmap::kFunctionAt], m_channel.m_waitTimeoutMs, tries);
  SendException(request.client, request.frame, regmap::kExcGatewayTarget);
}

// One try: the request on the line, then answers read until one is valid or the
// time-out ends.
bool CModbusWaitMode::Transact(const Pending& request, uint8_t* rtu, int* length) {
  WaitLineFree();
  SendToLine(request);
  const Clock::time_point firstByteBy = m_lastLineByte + std::chrono::milliseconds(m_channel.m_waitTimeoutMs);
  for (;;) {
    int n = ReadReply(rtu, firstByteBy);
    if (n < 0) return false;
    if (ReplyValid(rtu, n)) {
      *length = n;
      return true;
    }
  }
}

void CModbusWaitMode::SendToLine(const Pending& request) {
  uint8_t line[kRtuMax + kRtuCrcBytes];
  m_channel.ForwardRequest(request.frame, request.length, line);  // address, PDU (<= 253), CRC
  const int bytes = 1 + request.length - mbap::kHeader + kRtuCrcBytes;
  // The line carries the frame until its last character has gone.
  m_lastLineByte = Clock::now() + microseconds(LineUsec(bytes));
}

// One frame from the line: waits until firstByteBy for its first byte, then reads
// until the line has been quiet for 3.5 character times, past such a gap while the
// frame is shorter than its first bytes announce, and at the latest one frame's
// line time after firstByteBy. 0x00 bytes before a frame are noise and dropped.
// Returns its length, or -1 when none began in time.
int CModbusWaitMode::ReadReply(uint8_t* rtu, Clock::time_point firstByteBy) {
  int length = 0;
  uint8_t spill[64];
  // A line that never falls quiet (a babbling device) ends the frame here.
  const Clock::time_point lastEnd = firstByteBy + microseconds(LineUsec(kRtuMax) + m_quietUsec);
  while (m_channel.m_running) {
    if (length > 0 && Clock::now() >= lastEnd) return length;
    const long wait = length == 0 ? std::min(usec_until(firstByteBy), kStopCheckUsec) : m_quietUsec;
    if (length == 0 && wait == 0) return -1;
    const bool full = length >= kRtuMax;  // the rest of an over-long frame is read and dropped
    int n = full ? ReadLine(spill, sizeof spill, wait) : ReadLine(rtu + length, kRtuMax - length, wait);
    if (n < 0) return -1;
    if (n > 0) {
      if (full) continue;
      int zeros = 0;
      while (length == 0 && zeros < n && rtu[zeros] == 0) ++zeros;
      if (zeros > 0) memmove(rtu, rtu + zeros, static_cast<size_t>(n - zeros));
      length += n - zeros;  // <= kRtuMax: the read was bounded by the room left
      continue;
    }
    if (length == 0) continue;
    if (length < announced_length(rtu, length) && Clock::now() < firstByteBy) continue;
    return length;
  }
  return -1;
}

// A frame is the awaited answer when its CRC holds and it matches the request;
// anything else is logged and dropped.
bool CModbusWaitMode::ReplyValid(const uint8_t* rtu, int length) {
  if (length < kRtuMin) {
    trace_log("RtLog", "[CModbusTrans::run] Error! answer of %d bytes is too short, dropped\n", length);
    ChannelCounters::Add(m_channel.m_counters.dropped);
    return false;
  }
  const uint16_t calculated = telvor_crc16(rtu, length - kRtuCrcBytes);
  const uint16_t received = static_cast<uint16_t>(rtu[length - 2] | (rtu[length - 1] << 8));
  if (calculated != received) {
    trace_log("RtLog", "ERROR CModbusTrans::run: CRC received 0x%04X != CRC calculated 0x%04X (%d bytes)\n",
              received, calculated, length);
    ChannelCounters::Add(m_channel.m_counters.crc);
    return false;
  }
  char why[160];
  if (!rtu_reply_matches(rtu, length, m_channel.m_asked, why, sizeof why)) {
    trace_log("RtLog", "[CModbusTrans::run] Error! answer does not match the request: %s; dropped\n", why);
    ChannelCounters::Add(m_channel.m_counters.dropped);
    return false;
  }
  return true;
}

// Reads what the line has, waiting up to waitUsec for it. Returns the bytes read,
// 0 when none came, -1 when the line failed or hung up.
int CModbusWaitMode::ReadLine(uint8_t* dest, int room, long waitUsec) {
  const int fd = m_channel.LineFd();
  if (fd < 0) return -1;
  struct pollfd p = {fd, POLLIN, 0};
  struct timespec ts = {waitUsec / 1000000, (waitUsec % 1000000) * 1000};
  int r = ppoll(&p, 1, &ts, nullptr);
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (r == 0) return 0;
  if (!(p.revents & POLLIN)) return -1;  // hang-up or error alone
  ssize_t n = read(fd, dest, static_cast<size_t>(room));
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
  if (n > 0) m_lastLineByte = Clock::now();
  return static_cast<int>(n);
}

// Returns once the line has been quiet for 3.5 character times and any rest after
// a broadcast is over. Bytes that come meanwhile (a late answer, noise) are
// dropped and make the wait begin again.
void CModbusWaitMode::WaitLineFree() {
  uint8_t junk[64];
  int dropped = 0;
  while (m_channel.m_running) {
    const Clock::time_point due = std::max(m_lastLineByte + microseconds(m_quietUsec), m_lineFreeAt);
    const long wait = std::min(usec_until(due), kStopCheckUsec);
    int n = ReadLine(junk, sizeof junk, wait);
    if (n < 0) break;
    dropped += n;
    if (n == 0 && Clock::now() >= due) break;
  }
  if (dropped > 0) {
    trace_log("RtLog", "[CModbusTrans::run] Error! %d bytes on the line outside any answer, dropped\n", dropped);
  }
}

void CModbusWaitMode::SendReply(int client, const uint8_t* rtu, int length) {
  modbus_set_socket(m_channel.m_tcpCtx, m_slots.Fd(client));
  m_channel.SendReply(rtu, length, m_reply);
}

// The request's transaction and unit identifiers, its function code with bit 0x80
// and the exception code.
void CModbusWaitMode::SendException(int client, const uint8_t* request, int code) {
  memcpy(m_reply, request, mbap::kHeader);
  byteorder::put16(m_reply + regmap::kProtocolAt, 0);
  m_reply[regmap::kFunctionAt] = static_cast<uint8_t>(request[regmap::kFunctionAt] | regmap::kExceptionBit);
  m_reply[regmap::kFunctionAt + 1] = static_cast<uint8_t>(code);
  modbus_set_socket(m_channel.m_tcpCtx, m_slots.Fd(client));
  if (modbus_send(m_channel.m_tcpCtx, m_reply, mbap::kHeader + 2) != mbap::kHeader + 2) return;
  ChannelCounters::Add(m_channel.m_counters.answers);
  ChannelCounters::Add(m_channel.m_counters.errors);
}

long CModbusWaitMode::LineUsec(int bytes) const { return bytes * m_charUsec; }
