#ifndef GATEWAY_TLS_ROLEPOLICY_H
#define GATEWAY_TLS_ROLEPOLICY_H

// What a TLS client without a writing role may still ask for: the reading
// functions of the channel type (regmap::kTypeModbusNet: 1, 2, 3, 4, 20, 24 and
// 43; regmap::kTypeModbusDat0: 3, 4 and 0x41). Every other function code, and
// every code on another channel type, is false.
bool role_may_read(int channelType, int function);

#endif
