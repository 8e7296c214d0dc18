#include "gateway/bridge/SerialTrans.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "gateway/io/IoWait.h"
#include "gateway/io/SerialBurst.h"
#include "protocol/RegisterMap.h"
#include "zqPub/zqLog.h"

namespace {
constexpr long kClientWaitUsec = 50;
}

CSerialTrans::~CSerialTrans() { Close(); }

int CSerialTrans::SetTcp(const char* ip, int port) { return CTransBase::SetTcp(ip, port); }

int CSerialTrans::SetSerial(const char* device, int baud, char parity, int dataBits, int stopBits) {
  return CTransBase::SetSerial(device, baud, parity, dataBits, stopBits);
}

int CSerialTrans::Connect() { return CTransBase::Connect(); }

void CSerialTrans::Close() { CTransBase::Close(); }

int CSerialTrans::TcpConnect() { return CTransBase::TcpConnect(); }

int CSerialTrans::SerConnect() { return CTransBase::SerConnect(); }

int CSerialTrans::ClientConnect() { return CTransBase::ClientConnect(); }

int CSerialTrans::CheckClientConnect() { return CTransBase::CheckClientConnect(); }

int CSerialTrans::type() { return regmap::kTypeSerialNet; }

void CSerialTrans::stop() { m_running = false; }

int CSerialTrans::start() {
  if (Connect() == -1) return -1;
  if (StartWorker(&CSerialTrans::run) != 0) {
    ReportFault("Thread creation failed!: %s\n", strerror(errno));
    return -1;
  }
  return 0;
}

void* CSerialTrans::run(void* self) { return WorkerEntry<CSerialTrans>(self); }

int CSerialTrans::run() {
  unsigned char toPort[kChunk];
  unsigned char toClient[kChunk + 1];  // the last byte stays zero: the chunk's end mark
  memset(toPort, 0, sizeof toPort);
  memset(toClient, 0, sizeof toClient);

  while (m_running) {
    if (CheckClientConnect() == 0) continue;
    if (!LineReady()) {
      // No line: what the client sends has nowhere to go. Waiting for it until the
      // line is tried again paces the cycle, as the line's reads do while it is up.
      DroppedWhileLineDown(ReceiveFromClient(toPort, LineDownWaitUsec()));
      continue;
    }
    ClientToPort(toPort);
    PortToClient(toClient);
  }
  return 0;
}

int CSerialTrans::ReceiveFromClient(unsigned char* buf, long waitUsec) {
  if (WaitClientReadable(waitUsec) == -1) return 0;
  // Non-blocking socket: returns at once when nothing came. A closed client
  // (0 bytes) is found by the next cycle's client check.
  ssize_t n = Client().Receive(buf, kChunk, 0);
  if (n <= 0) return 0;
  NoteClientActivity();
  return static_cast<int>(n);
}

void CSerialTrans::ClientToPort(unsigned char* buf) {
  int n = ReceiveFromClient(buf, kClientWaitUsec);
  if (n <= 0) return;
  // The line takes the bytes as fast as it sends them; a line that takes nothing
  // for a long time, or fails, loses the rest of this receive.
  int written = 0;
  const int rc = write_all(m_serialFd, buf, n, false, kWriteStallUsec, &written);
  ChannelCounters::Add(m_counters.toLine, static_cast<uint64_t>(rc == 0 ? n : written));
  if (rc != 0) {
    int err = errno;
    trace_log_as(TraceKind::kError, "RtLog", "ERROR CSerialTrans: %d of %d bytes written to the line %s (%s)\n",
                 written, n, m_device ? m_device.get() : "", strerror(err));
  }
}

void CSerialTrans::PortToClient(unsigned char* buf) {
  memset(buf, 0, kChunk);
  int n = SerRead(buf, kChunk);
  if (n <= 0) return;
  NoteClientActivity();  // traffic either way keeps the bridge's client
  // n <= kChunk, so n + 1 stays inside the kChunk + 1 bytes of the buffer.
  int written = 0;
  const int rc = write_all(Client(), buf, n + 1, kWriteStallUsec, &written);
  // The line's bytes that reached the client; the chunk mark is not one of them.
  ChannelCounters::Add(m_counters.toClient, static_cast<uint64_t>(rc == 0 || written > n ? n : written));
  if (rc != 0) {
    int err = errno;
    trace_log_as(TraceKind::kError, "RtLog", "ERROR CSerialTrans: %d of %d bytes sent to the client (%s)\n", written,
                 n + 1, strerror(err));
    // A cut chunk would run into the next one: the client is let go.
    if (written > 0) shutdown(m_socketClient, SHUT_RDWR);
  }
}

int CSerialTrans::SerRead(unsigned char* buffer, int capacity) {
  return ser_burst_read(m_serialFd, buffer, capacity, 0, capacity);
}

void CSerialTrans::StatusCounters(char* text, size_t size) const {
  char line[128];
  LineStatus(line, sizeof line);
  snprintf(text, size, " to_line=%llu to_client=%llu%s", ChannelCounters::Get(m_counters.toLine),
           ChannelCounters::Get(m_counters.toClient), line);
}
