// Fuzz target: the gateway's line side. The gateway's serial receive
// (telvor_receive_nowait on an RTU context) reads what the line delivered, and a
// frame it accepts is re-framed as the reply to the client (SendReply), which goes
// to a socket pair that the target reads back.
//
// Input: one control byte, then the identity of the request being answered (unit,
// function code, transaction identifier high and low byte), then the bytes on the
// line. Control byte: bit 7 set means no request came before this answer; bit 6
// set appends the CRC of the line bytes to them, so that the reply re-framing is
// reached without the fuzzer having to find CRCs; bits 0-5 give the receive's
// buffer size (0: the gateway's 20487 bytes, else that many bytes), so that the
// buffer's end is reached by short inputs too.
//
// The line is a pipe filled with the bytes and closed at its far end before the
// receive starts. The receive's 10 ms pauses between reads are skipped (usleep
// below): every byte is already in the pipe, so they change nothing but the time.
//
// Checked: an accepted frame is the bytes the line delivered (without one leading
// 0x00), within the buffer, with a good CRC; a reply carries the kept identity, its
// length field agrees with its size, it is no longer than a Modbus TCP frame (260
// bytes) and its PDU is the device's (read answers of the requested function: the
// byte count and data; any other answer: the PDU unchanged).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "gateway/io/ModbusIo.h"
#include "gateway/rtu/ModbusTrans.h"
#include "protocol/ByteOrder.h"

const char* filename = nullptr;

// The serial receive paces its reads with usleep; in this program every pause is
// skipped. Nothing else in the target sleeps.
extern "C" int usleep(useconds_t) { return 0; }

namespace {

using byteorder::get16;
using fuzzsupport::Hex;

constexpr size_t kHead = 5;                                        // control byte and identity
constexpr size_t kLineMax = kModbusFrameMax + 512;                 // past the buffer's end
constexpr size_t kTcpFrameMax = mbap::kHeader + mbap::kPduMax;  // 260

class FuzzedGateway : public CModbusTrans {
public:
  FuzzedGateway() {
    m_tcpCtx = telvor_new_tcp_framer("CModbusTrans", "127.0.0.1", 1502, 0);
    m_rtuCtx = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
    if (m_tcpCtx == nullptr || m_rtuCtx == nullptr) fuzzsupport::Fail("no Modbus contexts");
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_client) != 0) fuzzsupport::Fail("socketpair");
    m_socketClient = m_client[0];
    modbus_set_socket(m_tcpCtx, m_client[0]);
  }

  void Run(const uint8_t* data, size_t size) {
    const bool identity = (data[0] & 0x80) == 0;
    const bool addCrc = (data[0] & 0x40) != 0;
    const int capacity = (data[0] & 0x3F) == 0 ? kModbusFrameMax : (data[0] & 0x3F);
    m_haveIdent = identity;
    m_ident.slave = data[1];
    m_ident.function = data[2];
    m_ident.t_id = get16(data + 3);
    std::string bytes(reinterpret_cast<const char*>(data + kHead), size - kHead);
    if (addCrc) {
      uint16_t crc = telvor_crc16(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
      bytes += static_cast<char>(crc & 0xFF);
      bytes += static_cast<char>(crc >> 8);
    }
    const uint8_t* line = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t lineSize = bytes.size();
    // What the answer must repeat: the identity's unit and function, and for a read
    // the quantity that the line's byte count answers (so that the re-framing of
    // read answers is reached without the fuzzer having to pair the two).
    m_asked.unit = m_ident.slave;
    m_asked.function = m_ident.function;
    const int count = lineSize > 2 ? line[2] : 0;
    m_asked.quantity = m_ident.function <= MODBUS_FC_READ_DISCRETE_INPUTS ? count * 8 : count / 2;

    int p[2];
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) fuzzsupport::Fail("pipe: %s", strerror(errno));
    if (lineSize > 0 && write(p[1], line, lineSize) != static_cast<ssize_t>(lineSize)) {
      fuzzsupport::Fail("the pipe took less than %zu bytes", lineSize);
    }
    close(p[1]);
    modbus_set_socket(m_rtuCtx, p[0]);

    // Exactly the capacity, so that a write past it is seen.
    std::unique_ptr<uint8_t[]> frame(new uint8_t[capacity]);
    int length = telvor_receive_nowait(m_rtuCtx, frame.get(), capacity);
    close(p[0]);
    if (length < 0) return;

    CheckFrame(line, lineSize, frame.get(), length, capacity);
    memset(m_reply.get(), 0, kModbusFrameMax);
    SendReply(frame.get(), length, m_reply.get());
    CheckReply(frame.get(), length, TakeReply());
  }

private:
  static void CheckFrame(const uint8_t* line, size_t lineSize, const uint8_t* frame, int length, int capacity) {
    FUZZ_CHECK(length >= 2 && length <= capacity, "frame of %d bytes in a buffer of %d", length, capacity);
    // One 0x00 at the start of the first burst is line noise and not kept.
    size_t skip = lineSize > 0 && line[0] == 0x00 ? 1 : 0;
    FUZZ_CHECK(
        lineSize >= skip + static_cast<size_t>(length) && memcmp(frame, line + skip, static_cast<size_t>(length)) == 0,
        "frame %s is not what the line delivered", Hex(frame, static_cast<size_t>(length)).c_str());
    uint16_t crc = telvor_crc16(frame, length - 2);
    FUZZ_CHECK(frame[length - 2] == (crc & 0xFF) && frame[length - 1] == (crc >> 8), "frame accepted with a bad CRC");
  }

  std::string TakeReply() {
    std::string got;
    char buf[65536];
    for (;;) {
      ssize_t r = recv(m_client[1], buf, sizeof buf, MSG_DONTWAIT);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }

  void CheckReply(const uint8_t* rtu, int length, const std::string& reply) const {
    if (reply.empty()) return;  // dropped, which the gateway may do for any frame
    const uint8_t* r = reinterpret_cast<const uint8_t*>(reply.data());
    const size_t size = reply.size();
    FUZZ_CHECK(m_haveIdent, "a reply of %zu bytes went to the client before any request", size);
    FUZZ_CHECK(size >= mbap::kHeader + 1 && size <= kTcpFrameMax,
               "a reply of %zu bytes to the client (a Modbus TCP frame has 8 to %zu) for the line frame %s", size,
               kTcpFrameMax, Hex(rtu, static_cast<size_t>(length)).c_str());
    FUZZ_CHECK(get16(r) == m_ident.t_id && get16(r + 2) == 0 && get16(r + 4) == size - 6 && r[6] == m_ident.slave,
               "reply header %s for tid %d unit %d", Hex(r, 7).c_str(), m_ident.t_id, m_ident.slave);
    const uint8_t* pdu = r + mbap::kHeader;
    const size_t pduSize = size - mbap::kHeader;
    const size_t devicePdu = static_cast<size_t>(length) - 3;  // without address and CRC
    const bool readForm = rtu[1] == m_ident.function && rtu[1] >= MODBUS_FC_READ_COILS &&
                          rtu[1] <= MODBUS_FC_READ_INPUT_REGISTERS;
    if (readForm) {
      FUZZ_CHECK(pdu[0] == m_ident.function && pduSize == 2u + rtu[2] && pduSize <= devicePdu &&
                     memcmp(pdu + 1, rtu + 2, pduSize - 1) == 0,
                 "read reply PDU %s for the line frame %s", Hex(pdu, pduSize).c_str(),
                 Hex(rtu, static_cast<size_t>(length)).c_str());
    } else {
      FUZZ_CHECK(pduSize == devicePdu && memcmp(pdu, rtu + 1, pduSize) == 0,
                 "reply PDU %s is not the device's for the line frame %s", Hex(pdu, pduSize).c_str(),
                 Hex(rtu, static_cast<size_t>(length)).c_str());
    }
  }

  int m_client[2] = {-1, -1};
  std::unique_ptr<uint8_t[]> m_reply{new uint8_t[kModbusFrameMax]};
};

FuzzedGateway* g_gateway = nullptr;
fuzzsupport::TraceLog* g_log = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_log = new fuzzsupport::TraceLog(fuzzsupport::MakeScratchDir("gateway-line"));
  g_gateway = new FuzzedGateway();  // lives as long as the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHead || size > kHead + kLineMax) return 0;
  g_log->Reset();
  g_gateway->Run(data, size);
  return 0;
}
