#ifndef GATEWAY_RTU_MODBUSWAITMODE_H
#define GATEWAY_RTU_MODBUSWAITMODE_H

#include <stdint.h>

#include <chrono>

#include "gateway/channel/ClientSlots.h"
#include "gateway/io/ModbusIo.h"
#include "gateway/rtu/RtuReplyFrame.h"
#include "zqPub/RepeatLog.h"

class CModbusTrans;

// The gateway's waiting mode, run on the channel's worker in place of the loop
// with fixed pauses. Requests of up to `clients` masters are framed by their MBAP
// length as they arrive (one receive per master and pass, so a master that sends
// without pause cannot keep the worker from the line) and wait in one queue, at
// most 4 per master. The queue is served by master: next is the first waiting
// request of the master served least recently (one not served since it came before
// any other; among equals, the request that came first), so between two requests
// of one master every other master gets at most one. The line serves that request
// as soon as it has been quiet for the inter-frame gap (`gap`, else 3.5 character
// times); a reply is awaited up to the channel's time-out and taken the moment it
// is whole by its announced length, the request is sent again up to its retries,
// and a master whose device stays silent gets the exception 0x0B. After a retry
// the line rests for twice the reply wait, so that a late answer is not taken for
// the next request's. Broadcasts get no reply and leave the line resting for a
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
  friend struct WaitModeFuzzAccess;  // the fuzz target of the request framing
  using Clock = std::chrono::steady_clock;

  static constexpr int kClientsMax = CClientSlots::kMax;
  static constexpr int kWaitingPerClient = 4;
  static constexpr int kQueueMax = kClientsMax * kWaitingPerClient;
  static constexpr int kRequestMax = mbap::kHeader + mbap::kPduMax;  // 260: every request that can be sent
  static constexpr int kRtuMax = CRtuReplyFrame::kMax;                  // the largest RTU frame

  // The request a master is sending; its socket is in m_slots.
  struct Client {
    uint8_t frame[kRequestMax];  // the first kRequestMax bytes of the request
    int have = 0;               // bytes of the request read so far (counted past the buffer too)
    int total = 0;              // its length by the MBAP header, once 6 bytes are in
    uint64_t servedAt = 0;      // m_served when its latest request went to the line; 0: none since it came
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
  // Takes the request served next (the order above) out of the queue.
  void PopNext(Pending* out);
  // Removes the first n waiting requests of master `client`; the rest keep their order.
  void RemoveWaiting(int client, int n);
  // ---- the line (ModbusWaitMode.cpp)
  void Serve(const Pending& request);
  bool Transact(const Pending& request, uint8_t* rtu, int* length);
  void SendToLine(const Pending& request);
  int ReadReply(uint8_t* rtu, Clock::time_point firstByteBy);
  int ReadLine(uint8_t* dest, int room, long waitUsec);
  // After a request given up or answered only after a retry: twice the reply wait.
  void Rest();
  void WaitLineFree(Clock::time_point by);
  void SendException(int client, const uint8_t* request, int code);
  void SendReply(int client, const uint8_t* rtu, int length);
  long LineUsec(int bytes) const;

  CModbusTrans& m_channel;
  const long m_quietUsec;  // the inter-frame gap: `gap`, else 3.5 character times
  const long m_charUsec;   // one character time
  Client m_clients[kClientsMax];
  // The masters' sockets by slot in one wait set kept across passes, and the
  // listening socket while a slot is free: a pass costs the same with 1 master or 32.
  CClientSlots m_slots;
  Pending m_queue[kQueueMax];  // m_count entries in the order they came
  int m_count = 0;
  uint64_t m_served = 0;       // requests taken for the line so far: the masters' serving clock
  Clock::time_point m_lastLineByte;  // the latest byte sent or seen on the line
  Clock::time_point m_lineFreeAt;    // a broadcast's turnaround delay or a retry's rest ends here
  uint8_t m_reply[kModbusFrameMax];   // the client reply being built
  // The line of the exception 0x06, at most one and a summary a second: a master
  // may send requests past its four as fast as it likes.
  CRepeatLog m_busyLog{"exception 0x06 to", "requests"};
};

#endif
