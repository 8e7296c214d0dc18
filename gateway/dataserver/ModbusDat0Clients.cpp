// The data server with several clients at once (key "clients" above 1), or with
// any number unpaced (key "pace" 0): one worker waits for all of them, and answers
// every client's frames on its own connection, in the order they came.
#include "gateway/dataserver/ModbusDat0.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "gateway/channel/ClientSlots.h"
#include "zqPub/zqLog.h"

// The reads of the several-clients loop: one receive of a client into the worker's
// receive buffer, behind the part frame it left last time. The slots hold the
// sockets; this holds each client's part frame while the others are served.
class CModbusDat0::ClientsReader final : public IClientReader {
public:
  ClientsReader(CModbusDat0& server, uint8_t* buffer) : m_server(server), m_buffer(buffer) {}
  void Use(CClientSlots* slots) { m_slots = slots; }

  void ReadClient(int slot) override;
  void ForgetClient(int slot) override { m_parts[slot] = Part(); }
  void PartTimedOut(int slot) override {
    LogCutShort(m_parts[slot].frame);
    m_parts[slot].frame = PartFrame();
  }

private:
  struct Part {
    PartFrame frame;
    std::vector<uint8_t> bytes;  // its kept bytes while others are served
  };

  CModbusDat0& m_server;
  uint8_t* const m_buffer;  // the worker's receive buffer, kModbusFrameMax bytes
  CClientSlots* m_slots = nullptr;
  Part m_parts[CClientSlots::kMax];
};

void CModbusDat0::RunClients(uint8_t* buffer) {
  using Clock = std::chrono::steady_clock;
  ClientsReader reader(*this, buffer);
  CClientSlots slots(*this, reader, m_clientLimit, true, "[CModbusDat0::run]");
  reader.Use(&slots);
  // Unpaced (key "pace" 0), the expiries run once a pass wait has gone by rather
  // than after every pass, so that a request costs only its own work: a deadline
  // is then seen as late as after a pass that waited the whole time.
  Clock::time_point expireAt = Clock::now() + kPassWait;
  while (m_running) {
    int waitMs = static_cast<int>(kPassWait.count());
    if (!m_paced) waitMs = PassWaitMs(expireAt);
    if (!slots.Pass(waitMs)) {
      trace_log_as(TraceKind::kError, "RtLog", "[CModbusDat0::run] select error: %d\n", errno);
      usleep(static_cast<useconds_t>(kPassWait.count()) * 1000);  // a wait that fails at once does not spin
    }
    if (m_paced) {
      slots.Expire();
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (now < expireAt) continue;
    slots.Expire();
    expireAt = now + kPassWait;
  }
}  // the slots close the clients still connected

int CModbusDat0::PassWaitMs(std::chrono::steady_clock::time_point at) {
  const auto left = at - std::chrono::steady_clock::now();
  if (left <= left.zero()) return 0;
  if (left >= kPassWait) return static_cast<int>(kPassWait.count());
  // Rounded up: a wait that ends before `at` would only wait again.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
  return static_cast<int>(ms.count());
}

void CModbusDat0::ClientsReader::ReadClient(int slot) {
  Part& part = m_parts[slot];
  modbus_set_socket(m_server.m_ctx, m_slots->Fd(slot));  // the answers go to this client
  // Its part frame back at the buffer's start; kept < 20487.
  const int kept = part.frame.kept;
  if (kept > 0) memcpy(m_buffer, part.bytes.data(), static_cast<size_t>(kept));
  if (kept > m_server.m_blockUsed) m_server.m_blockUsed = kept;
  std::chrono::steady_clock::time_point heard;
  // Its answers go through the slots, which never wait for a client. Unpaced, the
  // answers of one receive go together once its frames are answered.
  m_server.m_answerSlots = m_slots;
  m_server.m_answerSlot = slot;
  if (!m_server.m_paced) m_slots->Hold(slot, true);
  const ssize_t n = m_server.ReceiveStep(m_buffer, &part.frame, &heard);
  const int err = errno;  // of the receive: the held answers' send may change it
  m_slots->Hold(slot, false);
  m_server.m_answerSlots = nullptr;
  errno = err;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {  // closed, reset or failed: its part frame goes with it
    m_slots->Disconnected(slot);
    return;
  }
  m_slots->Heard(slot, heard);
  if (part.frame.kept > 0) part.bytes.assign(m_buffer, m_buffer + part.frame.kept);
  if (part.frame.kept > 0 || part.frame.skip > 0) {
    // From now, not from the receive: answering the block's whole frames may have
    // taken longer than the part silence.
    m_slots->PartOpen(slot, std::chrono::steady_clock::now());
  } else {
    m_slots->PartDone(slot);
  }
}
