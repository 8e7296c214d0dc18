#ifndef GATEWAY_BRIDGE_SERIALTRANS_H
#define GATEWAY_BRIDGE_SERIALTRANS_H

#include "gateway/channel/TransBase.h"

// Channel "SeriaNet": joins one TCP client to one serial port. Client bytes go to
// the port unchanged; port bytes go to the client in chunks, each followed by one
// zero byte.
class CSerialTrans : public CTransBase {
public:
  static constexpr int kChunk = 1024;  // bytes moved per direction and cycle

  CSerialTrans() = default;
  ~CSerialTrans() override;

  int SetTcp(const char* ip, int port) override;
  int SetSerial(const char* device, int baud, char parity, int dataBits, int stopBits) override;
  int Connect() override;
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
  // Collects one chunk from the serial port into buffer (at most capacity bytes).
  int SerRead(unsigned char* buffer, int capacity);

protected:
  // Bytes each way and the line's counters.
  void StatusCounters(char* text, size_t size) const override;

private:
  // One receive from the client, up to kChunk bytes, after waiting up to waitUsec
  // for it; 0 when nothing came.
  int ReceiveFromClient(unsigned char* buf, long waitUsec);
  void ClientToPort(unsigned char* buf);
  void PortToClient(unsigned char* buf);
};

#endif
