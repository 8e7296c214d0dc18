#ifndef QUERY_QUERYFRAME_H
#define QUERY_QUERYFRAME_H

// Where things stand in a Modbus TCP frame: the MBAP header (transaction,
// protocol and length words, unit byte), then the function code and its data.
// Numbers are high byte first (protocol/ByteOrder.h).

#include <stddef.h>

namespace query {

constexpr int kModbusProtocol = 0;      // the protocol identifier of Modbus
constexpr size_t kMbapTransactionAt = 0;
constexpr size_t kMbapProtocolAt = 2;
constexpr size_t kMbapLengthAt = 4;
constexpr size_t kMbapLengthEnd = 6;    // the length counts the bytes from here on
constexpr size_t kUnitAt = 6;
constexpr size_t kFunctionAt = 7;
constexpr size_t kFunctionDataAt = 8;   // what follows the function code

}  // namespace query

#endif
