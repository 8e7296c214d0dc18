#ifndef GATEWAY_RTU_MODBUSTRANS_H
#define GATEWAY_RTU_MODBUSTRANS_H

#include <modbus.h>
#include <stdint.h>

#include "gateway/channel/ClientSlots.h"
#include "gateway/channel/TransBase.h"
#include "gateway/io/ModbusIo.h"
#include "gateway/rtu/RtuReply.h"
#include "protocol/Sft.h"

// Channel "ModbusNet": Modbus TCP requests from the client are re-framed as Modbus
// RTU on the serial line, one at a time, and the devices' answers go back as
// Modbus TCP replies carrying the request's transaction and unit identifiers.
//
// Definitions: the channel, the fixed pauses' loop and the requests in
// ModbusTrans.cpp, the devices' answers (both modes) in ModbusTransReply.cpp.
class CModbusTrans : public CTransBase {
public:
  CModbusTrans() = default;
  ~CModbusTrans() override;

  int SetTcp(const char* ip, int port) override;
  int SetSerial(const char* device, int baud, char parity, int dataBits, int stopBits) override;
  int Connect() override;
  // Ends the worker first, then closes the serial line and frees both contexts.
  void Close() override;
  int start() override;
  void stop() override;
  int type() override;
  int TcpConnect() override;
  int SerConnect() override;
  int ClientConnect() override;
  int CheckClientConnect() override;

  static void* run(void* self);
  int run();

  // The waiting mode's bounds, as Telvor.ini may set them.
  static constexpr int kTimeoutMaxMs = 10000;
  static constexpr int kRetriesMax = 5;
  static constexpr int kClientsMax = CClientSlots::kMax;
  // Before start: a reply wait above 0 ms turns the waiting mode on (no fixed
  // pauses, retries, exception answers, up to `clients` masters at once); 0 keeps
  // the fixed pauses of one request per pass. Values are taken as given.
  void SetWaitMode(int timeoutMs, int retries, int clients);
  // The bounds of the inter-frame gap, in microseconds.
  static constexpr int kGapMinUsec = 300;
  static constexpr int kGapMaxUsec = 100000;
  // Before start, after SetWaitMode: the waiting mode's inter-frame gap (the quiet
  // that ends a reply of no announced length and the quiet before a request); 0
  // keeps 3.5 character times at the line's settings. Without the waiting mode it is
  // kept and not used.
  void SetLineGap(int usec);

  // ---- What the waiting mode (gateway/rtu/ModbusWaitMode.h) uses of the channel.
  // It runs on the channel's worker; so do these calls, apart from the settings'
  // readers (the settings are written before start).
  // The settings, as SetWaitMode took them.
  int WaitTimeoutMs() const { return m_waitTimeoutMs; }
  int WaitRetries() const { return m_waitRetries; }
  int WaitClients() const { return m_waitClients; }
  bool Running() const { return m_running; }
  // One character time at the line's settings, and the quiet between frames: the
  // gap SetLineGap set, else 3.5 character times.
  long LineCharUsec() const;
  long LineQuietUsec() const;
  using CTransBase::LineReady;
  int LineFd() override;
  using CTransBase::DroppedWhileLineDown;
  // The TCP context's debug flag: the bytes of every request are printed then.
  bool TcpTrace() const { return telvor_get_trace(m_tcpCtx); }
  // The log line of a request whose next part came too late: `got` of the `count`
  // bytes awaited.
  static void LogCutShort(int got, int count);
  // A whole request from a master; false (logged) when it is not to be forwarded.
  bool CheckRequest(const uint8_t* frame, int length);
  void CountRequest() { ChannelCounters::Add(m_counters.requests); }
  // Keeps the request's identity and writes it to the line. True when it went.
  bool ForwardRequest(const uint8_t* request, int length, uint8_t* line);
  // What an answer must repeat of the request ForwardRequest sent last.
  const RtuAsked& Asked() const { return m_asked; }
  // True when a device's frame is the answer to the request in hand (long enough,
  // its CRC right, matching it: rtu_check_reply); otherwise logged and counted as
  // crc or dropped.
  bool CheckReply(const uint8_t* rtu, int length);
  // A request that got no frame from the line.
  void CountSilent() { ChannelCounters::Add(m_counters.silent); }
  // The waiting mode dropped bytes of the line outside any answer (a late answer
  // during its rest, noise before a request).
  void CountDropped() { ChannelCounters::Add(m_counters.dropped); }
  // Re-frames an answer that CheckReply took as the client reply (in `reply`) and
  // sends it to client socket fd; counted as dropped when it cannot be one.
  void SendAnswer(int fd, const uint8_t* rtu, int length, uint8_t* reply);
  // Sends a whole client reply (MBAP header and PDU; the length field is filled
  // in) to client socket fd. Counted as an answer once sent whole, and as an error
  // answer too when its function code carries bit 0x80.
  void SendToClient(int fd, uint8_t* frame, int size);
  // The exception `code` to `request` (its transaction and unit identifiers, its
  // function code with bit 0x80), built in reply and sent as SendToClient does.
  void SendException(int fd, const uint8_t* request, int code, uint8_t* reply);
  // True when the request (whole, checked) of `client` may go to the line: always
  // on a plain channel; on a TLS channel when its role may ask for the function
  // (CTransBase::ClientMayAsk). Otherwise it gets exception 0x01 (illegal
  // function), built in reply, and is not forwarded.
  bool MayForward(const ClientIo& client, const uint8_t* request, uint8_t* reply);
  // The waiting mode's masters: while set (slots not null), SendAnswer and
  // SendToClient send to their `slot` through CClientSlots::Send, which never
  // waits, instead of writing with the write stall.
  void SendThrough(CClientSlots* slots, int slot) {
    m_sendSlots = slots;
    m_sendSlot = slot;
  }

protected:
  void CloseLine() override;
  const char* DroppedUnit() const override { return "requests"; }
  // Requests, answers and what the line gave wrong, and the line's counters.
  void StatusCounters(char* text, size_t size) const override;
  // The waiting mode's masters, or the one client.
  int ClientSlots() const override { return m_waitTimeoutMs > 0 ? m_waitClients : 1; }

  // Working storage of the worker, allocated once when it starts.
  struct Buffers {
    uint8_t clientRequest[kModbusFrameMax];
    uint8_t serialRequest[kModbusFrameMax];
    uint8_t clientReply[kModbusFrameMax];
    uint8_t serialReply[kModbusFrameMax];
  };

  // ---- The fixed pauses' client.
  int ReceiveRequest(uint8_t* frame);
  // `trace`: print the bytes read, as the TCP context's debug output.
  bool ReadBytes(uint8_t* dest, int count, bool firstWaitsForever, bool trace);
  bool SkipBytes(int count, bool trace);
  // A frame telvor_receive_nowait took goes to the client when a request came
  // before it and CheckReply takes it; otherwise it is counted as dropped.
  void SendReply(const uint8_t* rtu, int length, uint8_t* reply);
  // The client reply's size, or -1 (logged) when the answer cannot be one.
  int BuildReply(const uint8_t* rtu, int length, uint8_t* reply);

  modbus_t* m_tcpCtx = nullptr;  // owned; frames the client socket, never connects
  modbus_t* m_rtuCtx = nullptr;  // owned; holds the open serial line
  // Identity of the latest request; worker only. It answers every reply until the
  // next request replaces it, also across clients.
  _sft m_ident{0, 0, 0};
  bool m_haveIdent = false;      // worker only
  // The waiting mode's settings: written before start, read by the worker.
  int m_waitTimeoutMs = 0;
  int m_waitRetries = 0;
  int m_waitClients = 1;
  int m_gapUsec = 0;             // SetLineGap; 0: 3.5 character times
  RtuAsked m_asked;              // what an answer must repeat of the latest request; worker only
  CClientSlots* m_sendSlots = nullptr;  // SendThrough; worker only, not owned
  int m_sendSlot = -1;
};

#endif
