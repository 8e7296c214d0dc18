// Fuzz target: the gateway's client side. The input is the byte stream a Modbus TCP
// client sends (at most 70000 bytes); it is written into a socket pair whose
// other end is the channel's client socket, and the sending side is shut, so every
// wait inside the receive ends at once with data or end of stream.
//
// Requests are taken one after the other, as the channel's loop takes them
// (ReceiveRequest with its checks), and every accepted request is forwarded to the
// line (ForwardRequest), here a pipe. Checked for each: the request consumed
// exactly its MBAP frame from the stream, it is Modbus and fits the Modbus PDU, and
// the line got the unit identifier, the PDU unchanged and a good CRC (nothing for
// units 248 to 255).
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "fuzz/FuzzSupport.h"
#include "gateway/io/ModbusIo.h"
#include "gateway/rtu/ModbusTrans.h"
#include "protocol/ByteOrder.h"

const char* filename = nullptr;

namespace {

using byteorder::get16;
using fuzzsupport::Hex;

constexpr size_t kInputMax = 70000;  // one request of the largest MBAP length and then some
constexpr int kUnitMax = 247;        // RTU addresses

class FuzzedGateway : public CModbusTrans {
public:
  FuzzedGateway() {
    m_tcpCtx = telvor_new_tcp_framer("CModbusTrans", "127.0.0.1", 1502, 0);
    m_rtuCtx = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
    if (m_tcpCtx == nullptr || m_rtuCtx == nullptr) fuzzsupport::Fail("no Modbus contexts");
    if (pipe2(m_line, O_NONBLOCK | O_CLOEXEC) != 0) fuzzsupport::Fail("pipe: %s", strerror(errno));
    modbus_set_socket(m_rtuCtx, m_line[1]);
    m_running = true;  // as in the worker: a wait for the first byte ends on end of stream
  }

  void Run(const uint8_t* data, size_t size) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fuzzsupport::Fail("socketpair");
    int room = 1 << 20;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    fcntl(pair[1], F_SETFL, O_NONBLOCK);
    size_t sent = 0;
    while (sent < size) {
      ssize_t n = send(pair[1], data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) fuzzsupport::Fail("the client stream took %zu of %zu bytes", sent, size);
      sent += static_cast<size_t>(n);
    }
    shutdown(pair[1], SHUT_WR);
    fcntl(pair[0], F_SETFL, O_NONBLOCK);  // as ClientConnect leaves it
    m_socketClient = pair[0];
    modbus_set_socket(m_tcpCtx, m_socketClient);
    m_haveIdent = false;  // every input is a new client of a fresh channel

    // Every pass consumes at least one byte or finds the end of the stream.
    for (size_t pass = 0; pass <= size; ++pass) {
      int before = Pending();
      if (before == 0) break;
      memset(m_request.get(), 0, kModbusFrameMax);
      int total = ReceiveRequest(m_request.get());
      int consumed = before - Pending();
      FUZZ_CHECK(consumed > 0, "a receive took nothing from a stream of %d bytes", before);
      if (total > 0) {
        CheckAccepted(total, consumed);
        ForwardRequest(m_request.get(), total, m_line_frame.get());
        CheckLine(total);
      }
    }
    FUZZ_CHECK(Pending() == 0, "bytes left in the stream after %zu bytes", size);
    m_socketClient = -1;
    close(pair[0]);
    close(pair[1]);
  }

private:
  int Pending() const {
    int n = 0;
    if (ioctl(m_socketClient, FIONREAD, &n) != 0) fuzzsupport::Fail("FIONREAD: %s", strerror(errno));
    return n;
  }

  void CheckAccepted(int total, int consumed) const {
    const uint8_t* f = m_request.get();
    FUZZ_CHECK(consumed == total, "a request of %d bytes took %d bytes of the stream", total, consumed);
    FUZZ_CHECK(total == 6 + get16(f + 4), "request of %d bytes with MBAP length %u", total, get16(f + 4));
    FUZZ_CHECK(get16(f + 2) == 0, "request with protocol %u accepted", get16(f + 2));
    FUZZ_CHECK(total >= mbap::kHeader + 1 && total <= mbap::kHeader + mbap::kPduMax,
               "request of %d bytes accepted: the PDU must be 1 to %d bytes", total, mbap::kPduMax);
  }

  void CheckLine(int total) {
    const uint8_t* f = m_request.get();
    uint8_t line[1024];
    ssize_t n = read(m_line[0], line, sizeof line);
    if (n < 0) n = 0;
    const int unit = f[6];
    FUZZ_CHECK(m_haveIdent && m_ident.slave == unit && m_ident.function == f[7] && m_ident.t_id == get16(f),
               "the kept identity is not the request's");
    if (unit > kUnitMax) {
      FUZZ_CHECK(n == 0, "unit %d has no RTU address, yet %zd bytes went to the line", unit, n);
      return;
    }
    const int pdu = total - mbap::kHeader;
    FUZZ_CHECK(n == 1 + pdu + 2, "a %d-byte PDU went to the line as %zd bytes", pdu, n);
    uint16_t crc = telvor_crc16(line, 1 + pdu);
    FUZZ_CHECK(line[0] == unit && memcmp(line + 1, f + mbap::kHeader, static_cast<size_t>(pdu)) == 0 &&
                   line[1 + pdu] == (crc & 0xFF) && line[2 + pdu] == (crc >> 8),
               "line frame %s for request %s", Hex(line, static_cast<size_t>(n)).c_str(),
               Hex(f, static_cast<size_t>(total)).c_str());
  }

  int m_line[2] = {-1, -1};
  // Frame buffers of exactly the channel's size, each on its own, so that the
  // sanitizer sees a write past any of them.
  std::unique_ptr<uint8_t[]> m_request{new uint8_t[kModbusFrameMax]};
  std::unique_ptr<uint8_t[]> m_line_frame{new uint8_t[kModbusFrameMax]};
};

FuzzedGateway* g_gateway = nullptr;
fuzzsupport::TraceLog* g_log = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_log = new fuzzsupport::TraceLog(fuzzsupport::MakeScratchDir("gateway-client"));
  g_gateway = new FuzzedGateway();  // lives as long as the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kInputMax) return 0;
  g_log->Reset();
  g_gateway->Run(data, size);
  return 0;
}
