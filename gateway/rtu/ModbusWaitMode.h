#ifndef GATEWAY_RTU_MODBUSWAITMODE_H
#define GATEWAY_RTU_MODBUSWAITMODE_H

#include <stdint.h>

#include <chrono>

#include "gateway/channel/ClientSlots.h"
#include "gateway/io/ModbusIo.h"
#include "zqPub/RepeatLog.h"

class CModbusTrans;

// The gateway's waiting mode, run on the channel's worker in place of the loop
// with fixed pauses. Requests of up to `clients` masters are framed by their MBAP
// length as they arrive and join one queue in arrival order (at most 4 waiting per
// master). The line serves the queue's head as soon as it has been quiet for 3.5
// character times; a reply is awaited up to the channel's time-out, the request is
// sent again up to its retries, and a master whose device stays silent gets the
// exception 0x0B. Broadcasts get no reply and leave the line resting for a
// turnaround delay; units 248 to 255 get the exception 0x0A.
//
// Definitions: the line in ModbusWaitMode.cpp, the masters and the queue in
// ModbusWaitClients.cpp. Everything here belongs to the worker thread.
class CModbusWaitMode final : private IClientReader {
public:
  // Runs until the channel's run flag is cleared; returns 0.
  static int Run(CModbusTrans& channel);

  ~CModbusWaitMode() = default;  // the slots close the masters' sockets
  CModbusWaitMode(const CModbusWaitMode&) = delete;
  CModbusWaitMode& operator=(const CModbusWaitMode&) = delete;

private:
  using Clock = std::chrono::steady_clock;

  static constexpr int kClientsMax = CClientSlots::kMax;
  static constexpr int kWaitingPerClient = 4;
  static constexpr int kQueueMax = kClientsMax * kWaitingPerClient;
  static constexpr int kRequestMax = mbap::kHeader + mbap::kPduMax;  // 260: every request that can be sent
  static constexpr int kRtuMax = 256;                                   // the largest RTU frame

  // The request a master is sending; its socket is in m_slots.
  struct Client {
    uint8_t frame[kRequestMax];  // the first kRequestMax bytes of the request
    int have = 0;               // bytes of the request read so far (counted past the buffer too)
    int total = 0;              // its length by the MBAP header, once 6 bytes are in
  };
  // A whole request waiting for the line.
  struct Pending {
    int client;
    int length;
    uint8_t frame[kRequestMax];
  };

  explicit CModbusWaitMode(CModbusTrans& channel);

  void Loop();
  // ---- masters and the queue (ModbusWaitClients.cpp)
  // Waits up to timeoutMs for a new master or bytes from one, then takes what came.
  void PollClients(long timeoutMs);
  // What came from master i; a master that left or failed is let go.
  void ReadClient(int i) override;
  void TakeBytes(int i, const uint8_t* bytes, int n);
  void RequestDone(int i);
  // A request whose next part is more than 0.5 s late is dropped; the master's next
  // bytes begin a new request.
  void PartTimedOut(int i) override;
  // A master that left or was let go takes its waiting requests with it.
  void ForgetClient(int i) override;
  int Waiting(int client) const;
  void Push(int client, const uint8_t* frame, int length);
  void PopHead(Pending* out);
  // ---- the line (ModbusWaitMode.cpp)
  void Serve(const Pending& request);
  bool Transact(const Pending& request, uint8_t* rtu, int* length);
  void SendToLine(const Pending& request);
  int ReadReply(uint8_t* rtu, Clock::time_point firstByteBy);
  int ReadLine(uint8_t* dest, int room, long waitUsec);
  void WaitLineFree();
  void SendException(int client, const uint8_t* request, int code);
  void SendReply(int client, const uint8_t* rtu, int length);
  long LineUsec(int bytes) const;

  CModbusTrans& m_channel;
  const long m_quietUsec;  // 3.5 character times at the line's settings
  const long m_charUsec;   // one character time
  Client m_clients[kClientsMax];
  // The masters' sockets by slot in one wait set kept across passes, and the
  // listening socket while a slot is free: a pass costs the same with 1 master or 32.
  CClientSlots m_slots;
  Pending m_queue[kQueueMax];  // a ring of m_count entries from m_head
  int m_head = 0;
  int m_count = 0;
  Clock::time_point m_lastLineByte;  // the latest byte sent or seen on the line
  Clock::time_point m_lineFreeAt;    // a broadcast's turnaround delay ends here
  uint8_t m_reply[kModbusFrameMax];   // the client reply being built
  // The line of the exception 0x06, at most one and a summary a second: a master
  // may send requests past its four as fast as it likes.
  CRepeatLog m_busyLog{"exception 0x06 to", "requests"};
};

#endif
