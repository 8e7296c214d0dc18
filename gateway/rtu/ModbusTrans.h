#ifndef GATEWAY_RTU_MODBUSTRANS_H
#define GATEWAY_RTU_MODBUSTRANS_H

#include <modbus.h>
#include <stdint.h>

#include "gateway/channel/TransBase.h"
#include "gateway/io/ModbusIo.h"
#include "gateway/rtu/RtuReply.h"
#include "protocol/Sft.h"

// Channel "ModbusNet": Modbus TCP requests from the client are re-framed as Modbus
// RTU on the serial line, one at a time, and the devices' answers go back as
// Modbus TCP replies carrying the request's transaction and unit identifiers.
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
  static constexpr int kClientsMax = 32;
  // Before start: a reply wait above 0 ms turns the waiting mode on (no fixed
  // pauses, retries, exception answers, up to `clients` masters at once); 0 keeps
  // the fixed pauses of one request per pass. Values are taken as given.
  void SetWaitMode(int timeoutMs, int retries, int clients);

protected:
  friend class CModbusWaitMode;  // the waiting mode's loop, which runs on this channel's worker

  int LineFd() override;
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

  int ReceiveRequest(uint8_t* frame);
  // `trace`: print the bytes read, as the TCP context's debug output.
  bool ReadBytes(uint8_t* dest, int count, bool firstWaitsForever, bool trace);
  bool SkipBytes(int count, bool trace);
  bool CheckRequest(const uint8_t* frame, int length);
  // True when the request went to the line.
  bool ForwardRequest(const uint8_t* request, int length, uint8_t* line);
  // Counted as an answer (an error answer when it carries bit 0x80) once sent
  // whole, as dropped when it cannot answer the request in hand.
  void SendReply(const uint8_t* rtu, int length, uint8_t* reply);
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
  RtuAsked m_asked;              // what an answer must repeat of the latest request; worker only
};

#endif
