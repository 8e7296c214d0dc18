#ifndef PROTOCOL_REGISTERMAP_H
#define PROTOCOL_REGISTERMAP_H

// The data server's contract with its clients and with the unit's main service:
// function codes, register addresses, error codes, the caps of one answer, the
// message queue and its message types, the channel type codes, the layout of a
// Modbus TCP frame and the standard function codes whose requests the gateway
// checks by their shape. The server, the gateway, the technician's client, the
// fuzz targets and the tests all read it from here. Every number on the wire goes
// high byte first (protocol/ByteOrder.h).

#include <modbus.h>

namespace regmap {

// ---- Channel type codes, as type() returns them.
enum ChannelType : int {
  kTypeBase = 0,     // the base transport alone
  kTypeSerialNet = 1,  // "SeriaNet": transparent serial bridge
  kTypeModbusNet = 2,  // "ModbusNet": Modbus TCP-to-RTU gateway
  kTypeModbusDat0 = 3, // "ModbusDat0": Modbus TCP data server
};

// ---- A Modbus TCP frame: the MBAP header, then the PDU (function code first).
constexpr int kTransactionAt = 0;  // transaction identifier, repeated in the answer
constexpr int kProtocolAt = 2;     // protocol identifier: 0 for Modbus
constexpr int kLengthAt = 4;       // the number of bytes from kLengthEnd on
constexpr int kLengthEnd = 6;
constexpr int kUnitAt = 6;         // unit identifier, repeated in the answer
constexpr int kFunctionAt = 7;
// A request of the data server: two 16-bit fields behind the function code, then
// what some functions carry (0x41: the time window; 16: byte count and values).
constexpr int kAddressAt = 8;
constexpr int kQuantityAt = 10;  // function 6: the value written
constexpr int kRequestRestAt = 12;
// An answer: the byte count behind the function code (one byte; two for 0x41, none
// for the echo of function 6), then the data.
constexpr int kByteCountAt = 8;

// ---- Function codes the data server answers.
constexpr int kFcReadHolding = MODBUS_FC_READ_HOLDING_REGISTERS;    // 3: count, clock, sensor list
constexpr int kFcReadInput = MODBUS_FC_READ_INPUT_REGISTERS;        // 4: a sensor's real-time block
constexpr int kFcWriteSingle = MODBUS_FC_WRITE_SINGLE_REGISTER;     // 6: a message to the main service
constexpr int kFcWriteMultiple = MODBUS_FC_WRITE_MULTIPLE_REGISTERS;  // 16: the clock or a message
constexpr int kFcHistory = 0x41;  // the server's own: a sensor's history records in a time window
constexpr int kExceptionBit = 0x80;  // set in the function code of an error answer

// ---- Standard function codes whose requests have a fixed shape (libmodbus's names
// where it has them), checked by the gateway before a request goes to the line.
constexpr int kFcReadCoils = MODBUS_FC_READ_COILS;                      // 1
constexpr int kFcReadDiscreteInputs = MODBUS_FC_READ_DISCRETE_INPUTS;   // 2
constexpr int kFcWriteSingleCoil = MODBUS_FC_WRITE_SINGLE_COIL;         // 5
constexpr int kFcReadExceptionStatus = MODBUS_FC_READ_EXCEPTION_STATUS; // 7
constexpr int kFcCommEventCounter = 0x0B;                               // 11: no libmodbus name
constexpr int kFcCommEventLog = 0x0C;                                   // 12: no libmodbus name
constexpr int kFcWriteMultipleCoils = MODBUS_FC_WRITE_MULTIPLE_COILS;   // 15
constexpr int kFcReportSlaveId = MODBUS_FC_REPORT_SLAVE_ID;             // 17
constexpr int kFcMaskWrite = MODBUS_FC_MASK_WRITE_REGISTER;             // 22
constexpr int kFcWriteAndRead = MODBUS_FC_WRITE_AND_READ_REGISTERS;     // 23
constexpr int kFcReadFifoQueue = 0x18;                                  // 24: no libmodbus name

// ---- The gateway: the highest RTU address (248 to 255 have none) and the exception
// codes its waiting mode answers with itself.
constexpr int kRtuAddressMax = 247;
constexpr int kExcServerBusy = MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY;     // 6: too many requests waiting
constexpr int kExcGatewayPath = MODBUS_EXCEPTION_GATEWAY_PATH;            // 0x0A: unit without an RTU address
constexpr int kExcGatewayTarget = MODBUS_EXCEPTION_GATEWAY_TARGET;        // 0x0B: the device did not answer

// ---- Registers of function 3 (below 0x8000: positions in the sensor list).
constexpr int kRegSensorCount = 0x8000;  // the number of listed sensors, 1 register
constexpr int kRegClock = 0x8002;        // the unit's clock: 2 registers, seconds since 1970 UTC
constexpr int kClockRegisters = 2;
// Functions 4 and 0x41 address a sensor: the address's high byte is the SID, its
// low byte the first value field wanted; the quantity is the number of fields.
constexpr int kSidShift = 8;
constexpr int kFieldMask = 0xFF;

// ---- Registers of function 6: the message code each one sends (the value as written).
// Any other address sends itself as the code and the value's bytes as high * 65536 + low.
constexpr int kRegWriteCode3 = 0x8003;
constexpr int kRegWriteCode1 = 0x8004;
constexpr int kRegWriteCode2 = 0x8005;
constexpr int kRegWriteCode4 = 0x8006;
// ---- Registers of function 16: the clock (kRegClock, 4 bytes), a block message
// (0x8003, 5 data bytes) and a write message (0x8004, 6 data bytes).
constexpr int kRegBlockMessage = 0x8003;
constexpr int kRegWriteMessage = 0x8004;
constexpr int kBlockMessageBytes = 5;
constexpr int kWriteMessageBytes = 6;
constexpr int kClockBytes = 4;

// ---- The caps of one answer.
constexpr int kAnswerDataMax = 20478;     // data bytes of one answer (0x4FFE)
constexpr int kHistoryRecordsMax = 1500;  // records of one history answer
constexpr int kHistoryWindowBytes = 8;    // the window behind a 0x41 request: two 32-bit times
constexpr int kBlockHeaderBytes = 18;     // the header of a real-time block
constexpr int kCardLogTimeField = 4;      // the card log's value field that is a time (4 bytes)

// ---- Answers that are not data.
// Function codes the server does not know are answered with this code (2 data bytes).
constexpr int kUnknownFunctionCode = 0x0003;
// The dispatcher's own error answer: the marked function code and this word.
constexpr int kDispatcherError = 0xFFFF;
// Error codes of the reads (function 4 and 0x41), with bit 0x80 in the function code.
enum ReadError : int {
  kErrUnknownSensor = 1,  // the SID is not in the sensor list
  kErrNoFields = 4,       // real-time: a row of fewer than 8 columns; history: no value field
  kErrNoTable = 5,        // the sensor's type has no table (or its name does not fit the query)
  kErrNoHandle = 6,       // the channel has no handle on the database
  kErrNoRow = 7,          // real-time: the sensor has no row
  kErrOpenFailed = 8,     // the database cannot be opened
  kErrNoWindow = 9,       // history: the request carries no time window
};

// ---- The main service's message queue.
constexpr int kQueueKey = 0x8000;
constexpr long kMsgTypeWrite = 0x800B;  // a register write (functions 6 and 16 at 0x8004)
constexpr long kMsgTypeBlock = 0x800C;  // a block message (function 16 at 0x8003)
constexpr int kMessageText = 76;        // bytes behind the message type: code, value, fill

}  // namespace regmap

#endif
