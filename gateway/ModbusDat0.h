#ifndef GATEWAY_MODBUSDAT0_H
#define GATEWAY_MODBUSDAT0_H

#include <string>

#include "gateway/TransBase.h"

// Channel "ModbusDat0": a Modbus TCP data server that answers from the unit's
// sensor databases. For now the channel is configured and listed but does not
// run: its start fails.
class CModbusDat0 : public CTransBase {
public:
  CModbusDat0();
  ~CModbusDat0() override;

  int SetSerial(const char* device, int baud, char parity, int dataBits, int stopBits) override;
  int SerConnect() override;
  int start() override;
  void stop() override;
  int type() override;
  void setHistDataPath(std::string path) override;

private:
  std::string m_realtimeDbPath;  // database 0, fixed
  std::string m_histDbPath;      // database 1, from the channel's "dbData"
};

#endif
