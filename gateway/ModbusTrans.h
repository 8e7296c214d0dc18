#ifndef GATEWAY_MODBUSTRANS_H
#define GATEWAY_MODBUSTRANS_H

#include <modbus.h>

#include "gateway/TransBase.h"

// Channel "ModbusNet": Modbus TCP requests from the client, re-framed as Modbus
// RTU on the serial line, and the devices' answers back as Modbus TCP replies.
// For now the channel is configured and listed but does not run: its start fails.
class CModbusTrans : public CTransBase {
public:
  CModbusTrans() = default;
  ~CModbusTrans() override;

  void Close() override;
  int start() override;
  void stop() override;
  int type() override;

private:
  modbus_t* m_tcpCtx = nullptr;  // owned; frames the client socket
  modbus_t* m_rtuCtx = nullptr;  // owned; holds the open serial line
};

#endif
