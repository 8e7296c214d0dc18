#include "gateway/rtu/ModbusTrans.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "gateway/io/IoWait.h"
#include "gateway/rtu/ModbusWaitMode.h"
#include "gateway/rtu/RtuLine.h"
#include "protocol/ByteOrder.h"
#include "protocol/RegisterMap.h"
#include "zqPub/zqLog.h"

namespace {

constexpr long kClientWaitUsec = 50;
constexpr useconds_t kLinePauseUsec = 150000;  // lets the device answer
// For every part of a request after its first byte.
constexpr long kPartUsec = std::chrono::duration_cast<std::chrono::microseconds>(mbap::kPartSilence).count();

// MBAP length (unit identifier and PDU) that a request of this function code must
// have, or 0 when the code's PDU has no fixed shape. `frame` holds `length` + 6
// bytes, and length is at least 2.
int expected_length(const uint8_t* frame, int length) {
  const uint8_t* pdu = frame + mbap::kHeader;
  using namespace regmap;
  switch (pdu[0]) {
    case kFcReadCoils: case kFcReadDiscreteInputs: case kFcReadHolding: case kFcReadInput:
    case kFcWriteSingleCoil: case kFcWriteSingle:
      return 6;  // function code, two 16-bit fields
    case kFcReadExceptionStatus: case kFcCommEventCounter: case kFcCommEventLog: case kFcReportSlaveId:
      return 2;  // function code alone
    case kFcWriteMultipleCoils: case kFcWriteMultiple:
      // address, quantity, byte count at PDU offset 5, values
      return length >= 7 ? 7 + pdu[5] : 7;
    case kFcMaskWrite:
      return 8;  // address, AND mask, OR mask
    case kFcWriteAndRead:
      // read address and quantity, write address and quantity, byte count at PDU offset 9
      return length >= 11 ? 11 + pdu[9] : 11;
    case kFcReadFifoQueue:
      return 4;  // FIFO address
    default:
      return 0;
  }
}

}  // namespace

CModbusTrans::~CModbusTrans() { Close(); }

int CModbusTrans::SetTcp(const char* ip, int port) { return CTransBase::SetTcp(ip, port); }

int CModbusTrans::SetSerial(const char* device, int baud, char parity, int dataBits, int stopBits) {
  return CTransBase::SetSerial(device, baud, parity, dataBits, stopBits);
}

int CModbusTrans::Connect() { return CTransBase::Connect(); }

int CModbusTrans::ClientConnect() { return CTransBase::ClientConnect(); }

int CModbusTrans::CheckClientConnect() { return CTransBase::CheckClientConnect(); }

int CModbusTrans::type() { return regmap::kTypeModbusNet; }

void CModbusTrans::stop() { m_running = false; }

int CModbusTrans::TcpConnect() {
  telvor_release(m_tcpCtx);
  m_tcpCtx = telvor_new_tcp_framer("CModbusTrans", m_ip.get(), m_port, 1);
  if (m_tcpCtx == nullptr) return -1;
  return CTransBase::TcpConnect();
}

int CModbusTrans::SerConnect() {
  telvor_release(m_rtuCtx);
  const char* device = m_device ? m_device.get() : "";
  m_rtuCtx = modbus_new_rtu(device, m_baud, m_parity, m_dataBits, m_stopBits);
  if (m_rtuCtx == nullptr) {
    int err = errno;
    ReportFault("ERROR CModbusTrans::SerConnect: line %s,%d,%c,%d,%d refused by the Modbus library (%s)\n", device,
                m_baud, m_parity != '\0' ? m_parity : ' ', m_dataBits, m_stopBits, modbus_strerror(err));
    return -1;
  }
  telvor_set_trace(m_rtuCtx, 0);
  if (modbus_connect(m_rtuCtx) == -1) {
    int err = errno;
    ReportFault("Unable to connect %s\n", modbus_strerror(err));
    modbus_free(m_rtuCtx);
    m_rtuCtx = nullptr;
    return -1;
  }
  return 0;
}

long CModbusTrans::LineCharUsec() const { return rtu_char_usec(m_baud, m_parity, m_dataBits, m_stopBits); }

long CModbusTrans::LineQuietUsec() const {
  return m_gapUsec > 0 ? m_gapUsec : rtu_quiet_usec(m_baud, m_parity, m_dataBits, m_stopBits);
}

int CModbusTrans::LineFd() { return m_rtuCtx != nullptr ? modbus_get_socket(m_rtuCtx) : -1; }

void CModbusTrans::CloseLine() { telvor_release(m_rtuCtx); }

void CModbusTrans::Close() {
  CTransBase::Close();  // the worker has ended when this returns
  telvor_release(m_tcpCtx);
  telvor_release(m_rtuCtx);  // closes the serial line before freeing the context
}

int CModbusTrans::start() {
  if (Connect() == -1) return -1;
  if (StartWorker(&CModbusTrans::run) != 0) {
    ReportFault("Thread creation failed!: %s\n", strerror(errno));
    return -1;
  }
  return 0;
}

void* CModbusTrans::run(void* self) { return WorkerEntry<CModbusTrans>(self); }

void CModbusTrans::SetWaitMode(int timeoutMs, int retries, int clients) {
  m_waitTimeoutMs = timeoutMs;
  m_waitRetries = retries;
  m_waitClients = clients;
  if (timeoutMs > 0) {
    SetListenBacklog(clients);  // the waiting mode's masters may connect together
    trace_log_as(TraceKind::kEvent, "RtLog", "CModbusTrans::SetWaitMode: timeout=%d ms, retries=%d, clients=%d\n",
                 timeoutMs, retries, clients);
  }
}

void CModbusTrans::SetLineGap(int usec) {
  m_gapUsec = usec;
  if (m_waitTimeoutMs > 0 && usec > 0)
    trace_log_as(TraceKind::kEvent, "RtLog", "CModbusTrans::SetLineGap: gap=%d us\n", usec);
}

int CModbusTrans::run() {
  if (m_waitTimeoutMs > 0) return CModbusWaitMode::Run(*this);
  std::unique_ptr<Buffers> buf(new (std::nothrow) Buffers());  // zeroed
  if (!buf) {
    trace_log_as(TraceKind::kError, "RtLog", "ERROR CModbusTrans::run: no memory for the frame buffers\n");
    return 0;
  }
  while (m_running) {
    if (CheckClientConnect() == 0) continue;
    modbus_set_socket(m_tcpCtx, m_socketClient);
    const bool line = LineReady();
    bool forwarded = false;
    if (WaitClientReadable(kClientWaitUsec) != -1) {
      int length = ReceiveRequest(buf->clientRequest);
      if (length > 0) CountRequest();
      // A TLS client whose role may not ask for it gets exception 0x01 instead.
      if (length > 0 && !MayForward(Client(), buf->clientRequest, buf->clientReply)) length = 0;
      if (length > 0 && line) forwarded = ForwardRequest(buf->clientRequest, length, buf->serialRequest);
      // No line: the request cannot be forwarded; the client's own time-out applies.
      if (length > 0 && !line) DroppedWhileLineDown(1);
    }
    if (!line) continue;
    usleep(kLinePauseUsec);
    errno = 0;  // a CRC mismatch is told by errno alone
    int length = telvor_receive_nowait(m_rtuCtx, buf->serialReply, kModbusFrameMax);
    if (length > 0) {
      SendReply(buf->serialReply, length, buf->clientReply);
    } else if (errno == EMBBADCRC) {
      ChannelCounters::Add(m_counters.crc);
    } else if (forwarded) {
      CountSilent();
    }
  }
  return 0;
}

// One Modbus TCP request, framed by its MBAP length whatever its function code, so
// that the next request is always read from its first byte. Waits without limit
// for a request to begin, then at most 0.5 s for each further part; a request cut
// short is dropped. Returns the frame length, or 0 when nothing is to be forwarded.
int CModbusTrans::ReceiveRequest(uint8_t* frame) {
  const bool trace = TcpTrace();
  if (trace) printf("Waiting for a indication...\n");
  if (!ReadBytes(frame, mbap::kPrefix, true, trace)) return 0;
  const int total = static_cast<int>(mbap::FrameSize(frame));  // mbap::kPrefix .. mbap::kFrameMax
  const int kept = std::min(total, kModbusFrameMax);  // the rest is read and dropped
  if (!ReadBytes(frame + mbap::kPrefix, kept - mbap::kPrefix, false, trace)) return 0;
  if (total > kept && !SkipBytes(total - kept, trace)) return 0;
  if (trace) printf("\n");
  return CheckRequest(frame, total) ? total : 0;
}

// Reads exactly `count` bytes from the client. False when the client closed, the
// stop flag was seen while waiting for the first byte, or a part was late.
bool CModbusTrans::ReadBytes(uint8_t* dest, int count, bool firstWaitsForever, bool trace) {
  int got = 0;
  while (got < count) {
    bool waitForever = firstWaitsForever && got == 0;
    int ready = WaitClientReadable(waitForever ? kStopCheckUsec : kPartUsec);
    if (ready < 0 && errno != EINTR) return false;
    if (ready == 0) {
      if (waitForever) {
        // A client silent for the idle limit is let go by the next client check.
        if (!m_running || ClientIdle()) return false;
        continue;
      }
      LogCutShort(got, count);
      return false;
    }
    ssize_t n = Client().Receive(dest + got, static_cast<size_t>(count - got), 0);
    if (n == 0) return false;  // the client closed; the next pass notices
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return false;
    }
    NoteClientActivity();
    if (trace) {
      for (ssize_t i = 0; i < n; ++i) printf("<%.2X>", dest[got + i]);
    }
    got += static_cast<int>(n);
  }
  return true;
}

void CModbusTrans::LogCutShort(int got, int count) {
  trace_log_as(TraceKind::kError, "RtLog",
               "[CModbusTrans::run] Error! request cut short: %d of %d bytes came within 0.5 s\n", got, count);
}

// Reads and drops the rest of a request too long for the frame buffer.
bool CModbusTrans::SkipBytes(int count, bool trace) {
  uint8_t scratch[512];
  while (count > 0) {
    int part = count < static_cast<int>(sizeof scratch) ? count : static_cast<int>(sizeof scratch);
    if (!ReadBytes(scratch, part, false, trace)) return false;
    count -= part;
  }
  return true;
}

// A request goes to the line only when it is Modbus, fits the Modbus PDU and has
// the length that its function code asks for.
bool CModbusTrans::CheckRequest(const uint8_t* frame, int total) {
  int protocol = byteorder::get16(frame + regmap::kProtocolAt);
  int length = total - mbap::kPrefix;
  if (protocol != mbap::kProtocolModbus) {
    trace_log_as(TraceKind::kError, "RtLog",
                 "[CModbusTrans::run] Error! protocol %d is not Modbus, request not forwarded\n", protocol);
    return false;
  }
  if (length < 2 || length > mbap::kLengthMax) {
    trace_log_as(TraceKind::kError, "RtLog",
                 "[CModbusTrans::run] Error! request length %d outside 2..%d, not forwarded\n", length,
                 mbap::kLengthMax);
    return false;
  }
  int expected = expected_length(frame, length);
  if (expected != 0 && expected != length) {
    trace_log_as(TraceKind::kError, "RtLog",
                 "[CModbusTrans::run] Error! function %d with length %d, expected %d; not forwarded\n",
                 frame[mbap::kHeader], length, expected);
    return false;
  }
  return true;
}

// Keeps the request's identity and writes it to the line as an RTU frame: the unit
// identifier as address, the PDU unchanged, the CRC.
bool CModbusTrans::ForwardRequest(const uint8_t* request, int length, uint8_t* line) {
  m_ident.slave = request[regmap::kUnitAt];
  m_ident.function = request[regmap::kFunctionAt];
  m_ident.t_id = byteorder::get16(request + regmap::kTransactionAt);
  m_haveIdent = true;
  m_asked.unit = m_ident.slave;
  m_asked.function = m_ident.function;
  m_asked.quantity = length >= regmap::kRequestRestAt ? byteorder::get16(request + regmap::kQuantityAt) : 0;
  if (modbus_set_slave(m_rtuCtx, m_ident.slave) == -1) {
    // Units 248 to 255 have no RTU address: no request, no reply.
    trace_log_as(TraceKind::kError, "RtLog", "[CModbusTrans::run] unit %d not forwarded\n", m_ident.slave);
    return false;
  }
  int pdu = length - mbap::kHeader;  // 1..253, checked by CheckRequest
  line[0] = static_cast<uint8_t>(m_ident.slave);
  memcpy(line + 1, request + mbap::kHeader, static_cast<size_t>(pdu));
  modbus_send(m_rtuCtx, line, 1 + pdu);
  return true;
}

void CModbusTrans::StatusCounters(char* text, size_t size) const {
  char line[128];
  LineStatus(line, sizeof line);
  snprintf(text, size, " requests=%llu answers=%llu errors=%llu crc=%llu dropped=%llu silent=%llu%s",
           ChannelCounters::Get(m_counters.requests), ChannelCounters::Get(m_counters.answers),
           ChannelCounters::Get(m_counters.errors), ChannelCounters::Get(m_counters.crc),
           ChannelCounters::Get(m_counters.dropped), ChannelCounters::Get(m_counters.silent), line);
}
