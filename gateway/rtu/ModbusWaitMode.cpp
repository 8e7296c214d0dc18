// The waiting mode's line: one transaction at a time from the queue's head, sent
// once the line has been quiet for the inter-frame gap, its reply awaited up to
// the channel's time-out and read until it is whole or the line is quiet again.

#include "gateway/rtu/ModbusWaitMode.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "gateway/io/IoWait.h"
#include "gateway/rtu/ModbusTrans.h"
#include "gateway/rtu/RtuReplyFrame.h"
#include "protocol/RegisterMap.h"
#include "zqPub/zqLog.h"

namespace {

using std::chrono::microseconds;
constexpr long kIdlePollMs = 100;
constexpr int kTurnaroundMaxMs = 100;    // the line's rest after a broadcast
constexpr int kPauseMaxMs = 500;         // the longest pause inside a reply

long usec_until(std::chrono::steady_clock::time_point t) {
  auto d = std::chrono::duration_cast<microseconds>(t - std::chrono::steady_clock::now()).count();
  return d > 0 ? static_cast<long>(d) : 0;
}

long long usec_now() {
  return std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int CModbusWaitMode::Run(CModbusTrans& channel) {
  std::unique_ptr<CModbusWaitMode> mode(new (std::nothrow) CModbusWaitMode(channel));
  if (!mode) {
    trace_log_as(TraceKind::kError, "RtLog", "ERROR CModbusTrans::run: no memory for the waiting mode\n");
    return 0;
  }
  mode->Loop();
  return 0;
}

CModbusWaitMode::CModbusWaitMode(CModbusTrans& channel)
    : m_channel(channel),
      m_quietUsec(channel.LineQuietUsec()),
      m_charUsec(channel.LineCharUsec()),
      m_slots(channel, *this, channel.WaitClients(), false, "[CModbusTrans::run]") {
  m_lastLineByte = Clock::now();
  m_lineFreeAt = m_lastLineByte;
  memset(m_reply, 0, sizeof m_reply);
}

void CModbusWaitMode::Loop() {
  while (m_channel.Running()) {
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
    PopNext(&request);
    Serve(request);
  }
}

void CModbusWaitMode::Serve(const Pending& request) {
  const int unit = request.frame[regmap::kUnitAt];
  if (unit == 0) {
    // A broadcast: no device answers; the line rests before the next request.
    WaitLineFree(Clock::time_point::max());
    SendToLine(request);
    const int rest = std::min(m_channel.WaitTimeoutMs(), kTurnaroundMaxMs);
    m_lineFreeAt = m_lastLineByte + std::chrono::milliseconds(rest);
    return;
  }
  uint8_t rtu[kRtuMax];
  int length = 0;
  const int tries = 1 + m_channel.WaitRetries();
  for (int t = 0; t < tries && m_channel.Running(); ++t) {
    if (Transact(request, rtu, &length)) {
      SendReply(request.client, rtu, length);
      if (t > 0) Rest();  // the first try's answer may still be on its way
      return;
    }
    if (has_hung_up(m_channel.LineFd())) return;  // the line's check logs it and opens it again
  }
  if (!m_channel.Running()) return;
  m_channel.CountSilent();
  trace_log_as(TraceKind::kError, "RtLog",
               "[CModbusTrans::run] Error! no answer from unit %d to function %d within %d ms, %d tries; "
               "exception 0x0B\n",
               unit, request.frame[regmap::kFunctionAt], m_channel.WaitTimeoutMs(), tries);
  SendException(request.client, request.frame, regmap::kExcGatewayTarget);
  Rest();
}

// After a request given up or answered only after a retry, the device's answer to
// an earlier try may still come: a device that answers its tries one after the
// other sends the answer to the retry about its own answer time after the answer
// that was taken, longer than the reply wait. The line rests for twice the reply
// wait, dropping what it hears, so that such an answer is not taken for the next
// request's.
void CModbusWaitMode::Rest() {
  m_lineFreeAt = Clock::now() + std::chrono::milliseconds(2 * m_channel.WaitTimeoutMs());
  WaitLineFree(m_lineFreeAt);
}

// One try: the request on the line, then answers read until one is valid or the
// time-out ends.
bool CModbusWaitMode::Transact(const Pending& request, uint8_t* rtu, int* length) {
  WaitLineFree(Clock::time_point::max());
  SendToLine(request);
  const Clock::time_point firstByteBy = m_lastLineByte + std::chrono::milliseconds(m_channel.WaitTimeoutMs());
  for (;;) {
    int n = ReadReply(rtu, firstByteBy);
    if (n < 0) return false;
    if (m_channel.CheckReply(rtu, n)) {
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

// One frame from the line, framed by CRtuReplyFrame: its first byte by
// firstByteBy, then read until it is the request's answer whole by its announced
// length, or until the line has been quiet for the inter-frame gap, or while the
// frame is shorter than its first bytes announce, for the reply wait (at most
// 0.5 s). Returns its length, or -1 when none began in time.
// The line's quiet before the next request counts from the frame's last byte
// (m_lastLineByte), not from the end of this read.
int CModbusWaitMode::ReadReply(uint8_t* rtu, Clock::time_point firstByteBy) {
  CRtuReplyFrame::Timing timing;
  timing.firstByteBy = usec_now() + usec_until(firstByteBy);
  timing.quietUsec = m_quietUsec;
  timing.pauseUsec = std::max(m_quietUsec, std::min(m_channel.WaitTimeoutMs(), kPauseMaxMs) * 1000L);
  // A line that never falls quiet ends the frame after the longest frame's line
  // time and one pause.
  timing.boundUsec = LineUsec(kRtuMax) + timing.pauseUsec + m_quietUsec;
  CRtuReplyFrame frame(timing, &m_channel.Asked());
  uint8_t chunk[64];
  while (m_channel.Running()) {
    const long wait = frame.Wait(usec_now());
    if (wait == 0) break;
    int n = ReadLine(chunk, sizeof chunk, std::min(wait, kStopCheckUsec));
    if (n < 0) return -1;
    if (n > 0) frame.Take(chunk, n, usec_now());
  }
  if (!m_channel.Running() || frame.Length() == 0) return -1;
  memcpy(rtu, frame.Bytes(), static_cast<size_t>(frame.Length()));  // <= kRtuMax, the frame's own bound
  return frame.Length();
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

// Returns once the line has been quiet for the inter-frame gap and any rest is
// over, or at `by` at the latest (logged). Bytes that come meanwhile (a late
// answer, noise) are dropped, logged once and counted, and make the wait begin
// again.
void CModbusWaitMode::WaitLineFree(Clock::time_point by) {
  uint8_t junk[64];
  int dropped = 0;
  bool busy = false;
  while (m_channel.Running()) {
    const Clock::time_point due = std::max(m_lastLineByte + microseconds(m_quietUsec), m_lineFreeAt);
    if (due > by && Clock::now() >= by) {
      busy = true;
      break;
    }
    const long wait = std::min(usec_until(std::min(due, by)), kStopCheckUsec);
    int n = ReadLine(junk, sizeof junk, wait);
    if (n < 0) break;
    dropped += n;
    if (n == 0 && Clock::now() >= due) break;
  }
  if (dropped > 0) {
    m_channel.CountDropped();
    trace_log_as(TraceKind::kError, "RtLog",
                 "[CModbusTrans::run] Error! %d bytes on the line outside any answer, dropped\n", dropped);
  }
  if (busy)
    trace_log_as(TraceKind::kError, "RtLog",
                 "[CModbusTrans::run] Error! the line is not quiet after its rest; next request sent\n");
}

// The masters' answers go through the slots, which never wait for a master.
void CModbusWaitMode::SendReply(int client, const uint8_t* rtu, int length) {
  m_channel.SendThrough(&m_slots, client);
  m_channel.SendAnswer(m_slots.Fd(client), rtu, length, m_reply);
  m_channel.SendThrough(nullptr, -1);
}

// The request's transaction and unit identifiers, its function code with bit 0x80
// and the exception code.
void CModbusWaitMode::SendException(int client, const uint8_t* request, int code) {
  m_channel.SendThrough(&m_slots, client);
  m_channel.SendException(m_slots.Fd(client), request, code, m_reply);
  m_channel.SendThrough(nullptr, -1);
}

long CModbusWaitMode::LineUsec(int bytes) const { return bytes * m_charUsec; }
