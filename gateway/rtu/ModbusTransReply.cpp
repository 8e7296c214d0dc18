// CModbusTrans: a device's answer, from the check of the frame that the line gave
// to the client reply that goes back with the kept identity. Both modes answer
// through it.

#include <cstring>

#include "gateway/rtu/ModbusTrans.h"
#include "gateway/rtu/RtuReply.h"
#include "protocol/ByteOrder.h"
#include "protocol/Mbap.h"
#include "protocol/RegisterMap.h"
#include "zqPub/zqLog.h"

namespace {

// A device's RTU answer: address, function code, then the function's data and the CRC.
constexpr int kRtuFunctionAt = 1;
constexpr int kRtuByteCountAt = 2;  // of a read answer; its data follow
constexpr int kRtuReadDataAt = kRtuByteCountAt + 1;
constexpr int kReplyReadDataAt = regmap::kByteCountAt + 1;  // the data of a read answer to the client

}  // namespace

void CModbusTrans::SendReply(const uint8_t* rtu, int length, uint8_t* reply) {
  if (!m_haveIdent) {
    trace_log_as(TraceKind::kError, "RtLog",
                 "[CModbusTrans::run] Error! answer of %d bytes before any request, dropped\n", length);
    ChannelCounters::Add(m_counters.dropped);
    return;
  }
  if (CheckReply(rtu, length)) SendAnswer(m_socketClient, rtu, length, reply);
}

// Both modes' verdict on a frame from the line, with its log line and its count.
bool CModbusTrans::CheckReply(const uint8_t* rtu, int length) {
  const RtuReplyCheck check = rtu_check_reply(rtu, length, m_asked);
  switch (check.verdict) {
    case RtuVerdict::kAnswer:
      return true;
    case RtuVerdict::kTooShort:
      trace_log_as(TraceKind::kError, "RtLog", "[CModbusTrans::run] Error! answer of %d bytes is too short, dropped\n",
                   length);
      break;
    case RtuVerdict::kBadCrc:
      // Only the waiting mode meets it: the fixed pauses' receive has checked the
      // CRC already, with its own log line.
      trace_log_as(TraceKind::kError, "RtLog",
                   "ERROR CModbusTrans::run: CRC received 0x%04X != CRC calculated 0x%04X (%d bytes)\n",
                   check.crcReceived, check.crcCalculated, length);
      ChannelCounters::Add(m_counters.crc);
      return false;
    case RtuVerdict::kMismatch:
      trace_log_as(TraceKind::kError, "RtLog",
                   "[CModbusTrans::run] Error! answer does not match the request: %s; dropped\n", check.why);
      break;
  }
  ChannelCounters::Add(m_counters.dropped);
  return false;
}

void CModbusTrans::SendAnswer(int fd, const uint8_t* rtu, int length, uint8_t* reply) {
  const int size = BuildReply(rtu, length, reply);
  if (size < 0) {
    ChannelCounters::Add(m_counters.dropped);
    return;
  }
  SendToClient(fd, reply, size);
}

void CModbusTrans::SendToClient(int fd, uint8_t* frame, int size) {
  modbus_set_socket(m_tcpCtx, fd);
  // The one client's link, when it has one; the slots write through their own.
  const int sent = m_sendSlots != nullptr ? m_sendSlots->Send(m_sendSlot, m_tcpCtx, frame, size)
                                          : modbus_send(m_tcpCtx, frame, size, ClientLink());
  if (sent != size) return;
  ChannelCounters::Add(m_counters.answers);
  if (frame[regmap::kFunctionAt] & regmap::kExceptionBit) ChannelCounters::Add(m_counters.errors);
}

void CModbusTrans::SendException(int fd, const uint8_t* request, int code, uint8_t* reply) {
  memcpy(reply, request, mbap::kHeader);
  byteorder::put16(reply + regmap::kProtocolAt, mbap::kProtocolModbus);
  reply[regmap::kFunctionAt] = static_cast<uint8_t>(request[regmap::kFunctionAt] | regmap::kExceptionBit);
  reply[regmap::kFunctionAt + 1] = static_cast<uint8_t>(code);
  SendToClient(fd, reply, mbap::kHeader + 2);  // an answer and an error answer
}

bool CModbusTrans::MayForward(const ClientIo& client, const uint8_t* request, uint8_t* reply) {
  if (ClientMayAsk(client, request[regmap::kFunctionAt])) return true;  // logged there when not
  SendException(client.fd, request, MODBUS_EXCEPTION_ILLEGAL_FUNCTION, reply);
  return false;
}

// A read answer (function 1 to 4, as requested) goes as byte count and data; any
// other answer (exceptions, write echoes, other functions) with its PDU unchanged,
// in both cases behind the kept identity. `rtu` has passed CheckReply.
int CModbusTrans::BuildReply(const uint8_t* rtu, int length, uint8_t* reply) {
  const int function = rtu[kRtuFunctionAt];
  const int pduEnd = length - kRtuCrcBytes;  // the CRC is not copied
  byteorder::put16(reply + regmap::kTransactionAt, static_cast<uint32_t>(m_ident.t_id));
  byteorder::put16(reply + regmap::kProtocolAt, mbap::kProtocolModbus);
  reply[regmap::kUnitAt] = static_cast<uint8_t>(m_ident.slave);
  if (function == m_ident.function && function >= regmap::kFcReadCoils && function <= regmap::kFcReadInput) {
    int count = rtu[kRtuByteCountAt];
    if (kRtuReadDataAt + count > pduEnd) {
      trace_log_as(TraceKind::kError, "RtLog",
                   "[CModbusTrans::run] Error! answer byte count %d beyond its %d bytes, dropped\n", count, length);
      return -1;
    }
    if (2 + count > mbap::kPduMax) {  // function code, byte count, data
      trace_log_as(TraceKind::kError, "RtLog",
                   "[CModbusTrans::run] Error! answer PDU of %d bytes is longer than Modbus allows, dropped\n",
                   2 + count);
      return -1;
    }
    reply[regmap::kFunctionAt] = static_cast<uint8_t>(m_ident.function);
    reply[regmap::kByteCountAt] = static_cast<uint8_t>(count);
    memcpy(reply + kReplyReadDataAt, rtu + kRtuReadDataAt, static_cast<size_t>(count));  // 9 + 255 bytes at most
    return kReplyReadDataAt + count;
  }
  int pdu = pduEnd - kRtuFunctionAt;  // function code and data
  if (pdu > mbap::kPduMax) {
    trace_log_as(TraceKind::kError, "RtLog",
                 "[CModbusTrans::run] Error! answer PDU of %d bytes is longer than Modbus allows, dropped\n", pdu);
    return -1;
  }
  memcpy(reply + mbap::kHeader, rtu + kRtuFunctionAt, static_cast<size_t>(pdu));
  return mbap::kHeader + pdu;
}
