#include "gateway/tls/RolePolicy.h"

#include "protocol/RegisterMap.h"

namespace {

struct ReadingFunction {
  int channelType;
  int function;
};

// The functions that only read: the gateway forwards them to its devices, the data
// server answers them from its databases.
// 20 (read file record) and 43 (encapsulated interface: device identification)
// have no name in the register map.
constexpr int kFcReadFileRecord = 20;
constexpr int kFcEncapsulated = 43;
constexpr ReadingFunction kReading[] = {
    {regmap::kTypeModbusNet, regmap::kFcReadCoils},      {regmap::kTypeModbusNet, regmap::kFcReadDiscreteInputs},
    {regmap::kTypeModbusNet, regmap::kFcReadHolding},    {regmap::kTypeModbusNet, regmap::kFcReadInput},
    {regmap::kTypeModbusNet, kFcReadFileRecord},         {regmap::kTypeModbusNet, regmap::kFcReadFifoQueue},
    {regmap::kTypeModbusNet, kFcEncapsulated},           {regmap::kTypeModbusDat0, regmap::kFcReadHolding},
    {regmap::kTypeModbusDat0, regmap::kFcReadInput},     {regmap::kTypeModbusDat0, regmap::kFcHistory},
};

}  // namespace

bool role_may_read(int channelType, int function) {
  for (const ReadingFunction& reading : kReading) {
    if (reading.channelType == channelType && reading.function == function) return true;
  }
  return false;
}
