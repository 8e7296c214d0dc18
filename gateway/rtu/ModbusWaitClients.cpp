// The waiting mode's masters: accepting them, framing each one's requests by the
// MBAP length, and the one queue of whole requests in arrival order.

#include <errno.h>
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
  static_assert(kClientsMax < CWaitSet::kTagMax, "a master's slot is its tag");
  int connected = 0;
  for (const Client& c : m_clients) connected += c.fd >= 0 ? 1 : 0;
  // A master past the limit waits in the backlog, as the one master does otherwise.
  m_waitSet.WatchListener(m_channel.m_socketServer, connected < m_maxClients);  // tried again next pass
  int tags[kClientsMax + 1];
  const int ready = m_waitSet.Wait(static_cast<int>(timeoutMs), tags, kClientsMax + 1);
  if (ready < 0 && timeoutMs > 0) usleep(static_cast<useconds_t>(timeoutMs) * 1000);  // a failed wait does not spin
  for (int k = 0; k < ready; ++k) {
    const int i = tags[k];
    if (i == CWaitSet::kListener) {
      Accept();
    } else if (i >= 0 && i < kClientsMax && m_clients[i].fd >= 0) {
      ReadClient(i);  // input, or the hang-up or error its receive then shows
    }
  }
}

void CModbusWaitMode::Accept() {
  // Logs the peer, sets the options, non-blocking; refused hosts are closed on the
  // way and an empty backlog gives -1 at once, so the other masters never wait.
  int fd = m_channel.AcceptClient(false);
  if (fd < 0) return;
  for (int i = 0; i < kClientsMax; ++i) {
    Client& c = m_clients[i];
    if (c.fd >= 0) continue;
    if (!m_waitSet.Add(fd, i)) {
      trace_log("RtLog", "[CModbusTrans::run] Error! client not watched (%s): let go\n", strerror(errno));
      close(fd);
      return;
    }
    c.fd = fd;  // the slot owns it
    c.have = 0;
    c.total = 0;
    c.heardAt = Clock::now();
    m_channel.NoteClient(i, fd);
    return;
  }
  close(fd);  // not reached: the listening socket is polled only while a slot is free
}

void CModbusWaitMode::ReadClient(int i) {
  Client& c = m_clients[i];
  uint8_t bytes[512];
  for (;;) {
    ssize_t n = recv(c.fd, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n > 0) {
      c.heardAt = Clock::now();
      TakeBytes(i, bytes, static_cast<int>(n));
      if (c.fd < 0) return;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    DropClient(i);  // closed or failed
    return;
  }
}

// Adds a master's bytes to the request it is sending; every request completed on
// the way is checked and queued.
void CModbusWaitMode::TakeBytes(int i, const uint8_t* bytes, int n) {
  Client& c = m_clients[i];
  const bool trace = telvor_get_trace(m_channel.m_tcpCtx);
  for (int k = 0; k < n; ++k) {
    if (c.have == 0 && trace) printf("Waiting for a indication...\n");
    if (c.have < kRequestMax) c.frame[c.have] = bytes[k];
    ++c.have;  // <= c.total <= 6 + 65535 once the header is in
    if (trace) printf("<%.2X>", bytes[k]);
    if (c.have == mbap::kPrefix) c.total = mbap::kPrefix + byteorder::get16(c.frame + regmap::kLengthAt);
    if (c.have >= mbap::kPrefix && c.have == c.total) {
      if (trace) printf("\n");
      RequestDone(i);
      c.have = 0;
      c.total = 0;
    }
  }
  c.partAt = Clock::now();
  if (trace) fflush(stdout);
}

// A whole request: checked as in the other mode, then queued, or answered at once
// with an exception when it cannot wait (its master has 4 waiting) or has no RTU
// address (units 248 to 255).
void CModbusWaitMode::RequestDone(int i) {
  Client& c = m_clients[i];
  if (!m_channel.CheckRequest(c.frame, c.total)) return;
  ChannelCounters::Add(m_channel.m_counters.requests);
  const int unit = c.frame[regmap::kUnitAt];
  if (unit > regmap::kRtuAddressMax) {
    trace_log("RtLog", "[CModbusTrans::run] unit %d not forwarded; exception 0x0A\n", unit);
    SendException(i, c.frame, regmap::kExcGatewayPath);
    return;
  }
  if (Waiting(i) >= kWaitingPerClient) {
    trace_log("RtLog", "[CModbusTrans::run] Error! %d requests of this client wait already; exception 0x06\n",
              kWaitingPerClient);
    SendException(i, c.frame, regmap::kExcServerBusy);
    return;
  }
  Push(i, c.frame, c.total);  // total <= kRequestMax: CheckRequest refuses longer ones
}

// A request whose next part is more than 0.5 s late is dropped; the master's next
// bytes begin a new request.
void CModbusWaitMode::CheckCutShort(Clock::time_point now) {
  for (Client& c : m_clients) {
    if (c.fd < 0 || c.have == 0 || now - c.partAt <= mbap::kPartSilence) continue;
    const bool header = c.have < mbap::kPrefix;
    trace_log("RtLog", "[CModbusTrans::run] Error! request cut short: %d of %d bytes came within 0.5 s\n",
              header ? c.have : c.have - mbap::kPrefix, header ? mbap::kPrefix : c.total - mbap::kPrefix);
    c.have = 0;
    c.total = 0;
  }
}

void CModbusWaitMode::CheckIdle() {
  for (int i = 0; i < kClientsMax; ++i) {
    if (m_channel.IdleTooLong(m_clients[i].fd, m_clients[i].heardAt)) ReleaseClient(i);
  }
}

void CModbusWaitMode::DropClient(int i) {
  trace_log("RtLog", "socket disconnected\n");
  ReleaseClient(i);
}

// A master that left or was let go takes its waiting requests with it.
void CModbusWaitMode::ReleaseClient(int i) {
  Client& c = m_clients[i];
  m_waitSet.Remove(c.fd);  // out of the set before it is closed
  close(c.fd);
  c.fd = -1;
  m_channel.NoteClientGone(i);
  c.have = 0;
  c.total = 0;
  int kept = 0;
  for (int k = 0; k < m_count; ++k) {
    const Pending& p = m_queue[(m_head + k) % kQueueMax];
    if (p.client == i) continue;
    if (kept != k) m_queue[(m_head + kept) % kQueueMax] = p;
    ++kept;
  }
  m_count = kept;
}

int CModbusWaitMode::Waiting(int client) const {
  int n = 0;
  for (int k = 0; k < m_count; ++k) {
    if (m_queue[(m_head + k) % kQueueMax].client == client) ++n;
  }
  return n;
}

// Room is certain: each of at most 32 masters has at most 4 waiting.
void CModbusWaitMode::Push(int client, const uint8_t* frame, int length) {
  Pending& p = m_queue[(m_head + m_count) % kQueueMax];
  p.client = client;
  p.length = length;
  memcpy(p.frame, frame, static_cast<size_t>(length));  // length <= kRequestMax
  ++m_count;
}

void CModbusWaitMode::PopHead(Pending* out) {
  *out = m_queue[m_head];
  m_head = (m_head + 1) % kQueueMax;
  --m_count;
}
