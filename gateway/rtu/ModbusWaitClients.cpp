// The waiting mode's masters: accepting them, framing each one's requests by the
// MBAP length, and the one queue of whole requests, served fairly by master.

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "gateway/rtu/ModbusTrans.h"
#include "gateway/rtu/ModbusWaitMode.h"
#include "protocol/ByteOrder.h"
#include "protocol/RegisterMap.h"
#include "zqPub/zqLog.h"

// The ready masters in slot order, then the backlog: requests that came in one
// pass join the queue by slot, and a new master is taken after them.
void CModbusWaitMode::PollClients(long timeoutMs) {
  if (!m_slots.Pass(static_cast<int>(timeoutMs)) && timeoutMs > 0) {
    usleep(static_cast<useconds_t>(timeoutMs) * 1000);  // a failed wait does not spin
  }
  m_busyLog.Flush();  // the summary of busy answers, once their second is over
}

// One receive a pass: a master that sends faster than the line answers would
// otherwise keep the worker here. What stays in its socket keeps it ready (the
// wait set is level-triggered) and is read in the next pass.
void CModbusWaitMode::ReadClient(int i) {
  uint8_t bytes[512];
  ssize_t n;
  do {
    n = m_slots.Receive(i, bytes, sizeof bytes, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    m_slots.Heard(i, Clock::now());
    TakeBytes(i, bytes, static_cast<int>(n));  // n <= sizeof bytes
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  m_slots.Disconnected(i);  // closed or failed
}

// Adds a master's bytes to the request it is sending; every request completed on
// the way is checked and queued.
void CModbusWaitMode::TakeBytes(int i, const uint8_t* bytes, int n) {
  Client& c = m_clients[i];
  const bool trace = m_channel.TcpTrace();
  for (int k = 0; k < n; ++k) {
    if (c.have == 0 && trace) printf("Waiting for a indication...\n");
    if (c.have < kRequestMax) c.frame[c.have] = bytes[k];
    ++c.have;  // <= c.total <= 6 + 65535 once the header is in
    if (trace) printf("<%.2X>", bytes[k]);
    if (c.have == mbap::kPrefix) c.total = static_cast<int>(mbap::FrameSize(c.frame));
    if (c.have >= mbap::kPrefix && c.have == c.total) {
      if (trace) printf("\n");
      RequestDone(i);
      c.have = 0;
      c.total = 0;
    }
  }
  if (c.have > 0) {
    m_slots.PartOpen(i, Clock::now());
  } else {
    m_slots.PartDone(i);
  }
  if (trace) fflush(stdout);
}

// A whole request: checked as in the other mode, then queued, or answered at once
// with an exception when it cannot wait (its master has 4 waiting) or has no RTU
// address (units 248 to 255).
void CModbusWaitMode::RequestDone(int i) {
  Client& c = m_clients[i];
  if (!m_channel.CheckRequest(c.frame, c.total)) return;
  m_channel.CountRequest();
  // A TLS master whose role may not ask for it: exception 0x01, nothing queued.
  m_channel.SendThrough(&m_slots, i);
  const bool mayForward = m_channel.MayForward(m_slots.Io(i), c.frame, m_reply);
  m_channel.SendThrough(nullptr, -1);
  if (!mayForward) return;
  const int unit = c.frame[regmap::kUnitAt];
  if (unit > regmap::kRtuAddressMax) {
    trace_log_as(TraceKind::kError, "RtLog", "[CModbusTrans::run] unit %d not forwarded; exception 0x0A\n", unit);
    SendException(i, c.frame, regmap::kExcGatewayPath);
    return;
  }
  if (Waiting(i) >= kWaitingPerClient) {
    char from[INET_ADDRSTRLEN];
    CTransBase::PeerText(m_slots.Fd(i), from, sizeof from);
    if (m_busyLog.Note(from)) {
      trace_log_as(TraceKind::kError, "RtLog",
                   "[CModbusTrans::run] Error! %d requests of this client wait already; exception 0x06\n",
                   kWaitingPerClient);
    }
    SendException(i, c.frame, regmap::kExcServerBusy);
    return;
  }
  Push(i, c.frame, c.total);  // total <= kRequestMax: CheckRequest refuses longer ones
}

void CModbusWaitMode::PartTimedOut(int i) {
  Client& c = m_clients[i];
  const bool header = c.have < mbap::kPrefix;  // the header's bytes, or the rest's
  CModbusTrans::LogCutShort(header ? c.have : c.have - mbap::kPrefix, header ? mbap::kPrefix : c.total - mbap::kPrefix);
  c.have = 0;
  c.total = 0;
}

void CModbusWaitMode::ForgetClient(int i) {
  Client& c = m_clients[i];
  c.have = 0;
  c.total = 0;
  c.servedAt = 0;  // the slot's next master is one never served
  RemoveWaiting(i, kWaitingPerClient);
}

int CModbusWaitMode::Waiting(int client) const {
  int n = 0;
  for (int k = 0; k < m_count; ++k) {
    if (m_queue[k].client == client) ++n;
  }
  return n;
}

// Room is certain: each of at most 32 masters has at most 4 waiting.
void CModbusWaitMode::Push(int client, const uint8_t* frame, int length) {
  if (m_count >= kQueueMax) return;  // never: the check keeps the write in the array
  Pending& p = m_queue[m_count];
  p.client = client;
  p.length = length;
  memcpy(p.frame, frame, static_cast<size_t>(length));  // length <= kRequestMax
  ++m_count;
}

// A master's requests wait in the order they came, all with its serving time: the
// first entry of the lowest time is that master's oldest request, and among masters
// of equal time (never served) the one whose request came first.
void CModbusWaitMode::PopNext(Pending* out) {
  int pick = 0;
  for (int k = 1; k < m_count; ++k) {
    if (m_clients[m_queue[k].client].servedAt < m_clients[m_queue[pick].client].servedAt) pick = k;
  }
  *out = m_queue[pick];
  RemoveWaiting(out->client, 1);  // the first of its master's: the one picked
  m_clients[out->client].servedAt = ++m_served;
}

void CModbusWaitMode::RemoveWaiting(int client, int n) {
  int kept = 0;
  for (int k = 0; k < m_count; ++k) {
    if (m_queue[k].client == client && n > 0) {
      --n;
      continue;
    }
    if (kept != k) m_queue[kept] = m_queue[k];
    ++kept;
  }
  m_count = kept;
}
