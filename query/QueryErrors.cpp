/*
 * Turns an error answer into a sentence for the technician, choosing among three sets of texts.
 * ErrorAnswerText writes the function byte and the code, then appends what ErrorMeaning finds.
 * ErrorMeaning looks first at the form of the answer, then at the dispatcher's special code, and
 * takes the rest as codes of a read. An unfamiliar code still gets a text, so the report does not
 * end empty.
 */
#include "query/QueryErrors.h"

#include <modbus.h>

#include <cstdio>
#include <map>

#include "protocol/RegisterMap.h"

namespace query {

namespace {

// An error answer of the standard form, as other Modbus devices send it.
std::string StandardException(int code) {
  // The table is built on the first call and kept. A code outside it still shows its number: 99
  // gives "Modbus exception 99: not a standard code".
  static const std::map<int, std::string> standard = {
      {MODBUS_EXCEPTION_ILLEGAL_FUNCTION, "illegal function: the server does not know this function code"},
      {MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS, "illegal data address"},
      {MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE, "illegal data value"},
      {MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE, "server device failure"},
      {MODBUS_EXCEPTION_ACKNOWLEDGE, "acknowledge: the request takes long"},
      {MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY, "server device busy"},
      {MODBUS_EXCEPTION_MEMORY_PARITY, "memory parity error"},
      {MODBUS_EXCEPTION_GATEWAY_PATH, "gateway path unavailable"},
      {MODBUS_EXCEPTION_GATEWAY_TARGET, "gateway target device failed to respond"},
  };
  auto it = standard.find(code);
  return "Modbus exception " + std::to_string(code) + ": " +
         (it != standard.end() ? it->second : "not a standard code");
}

// FF FF: the data server's own refusal, whose cause depends on the request.
std::string DispatcherRefusal(int function) {
  switch (function) {
    case regmap::kFcReadHolding:
      return "no sensor at that position of the list (the list is shorter, or empty)";
    case regmap::kFcReadInput:
      return "the real-time read failed three times (database busy or failing; see the unit's trace log)";
    case regmap::kFcHistory:
      return "the history read failed three times (database busy or failing; see the unit's trace log)";
    case regmap::kFcWriteSingle:
      return "the unit has no message queue to its main service: the write was not passed on";
    case regmap::kFcWriteMultiple:
      return "the register does not take this write: function 16 goes to 0x8002 (the clock: 2 registers, "
             "4 bytes), 0x8003 or 0x8004";
    default:
      return "the data server refused the request";
  }
}

// The codes of a real-time read (function 4) or a history read (function 0x41).
std::string ReadErrorMeaning(int function, int code) {
  // Any function other than the history read gets the real-time wording.
  const bool history = function == regmap::kFcHistory;
  const char* db = history ? "history" : "real-time";
  switch (code) {
    case regmap::kErrUnknownSensor:
      return "unknown sensor: the SID is not in the unit's sensor list";
    case regmap::kErrNoFields:
      return history ? "the sensor's history table has no value field"
                     : "the sensor's row has fewer than 8 columns (its table is broken)";
    case regmap::kErrNoTable:
      return "the sensor's type has no table ([SMS] of the unit's Telvor.ini), or its table name is too long";
    case regmap::kErrNoHandle:
      return std::string("the data server has no handle on the ") + db + " database";
    // A missing row has a meaning only for a real-time read, and a missing time window only for a
    // history read. With the other kind of read, the code leaves the switch and gets the text for
    // unknown codes.
    case regmap::kErrNoRow:
      if (!history) return "the sensor has no row in its table of the real-time database";
      break;
    case regmap::kErrOpenFailed:
      return std::string("the ") + db + " database cannot be opened";
    case regmap::kErrNoWindow:
      if (history) return "the request carried no time window";
      break;
    default:
      break;
  }
  return "an error code this client does not know";
}

}  // namespace

std::string ErrorMeaning(int function, const Answer& a) {
  // The form has to be tested before the number, because the two forms number their codes
  // independently: a one-byte 2 is the standard "illegal data address", whatever a 2-byte 2 means
  // to the data server.
  if (a.oneByteCode) return StandardException(a.code);
  if (a.code == regmap::kDispatcherError) return DispatcherRefusal(function);
  return ReadErrorMeaning(function, a.code);
}

std::string ErrorAnswerText(int function, const Answer& a) {
  // The dispatcher's own refusal is known by its bytes, FF FF; the reads' codes by number.
  char code[32];
  if (!a.oneByteCode && a.code == regmap::kDispatcherError) {
    snprintf(code, sizeof code, "FF FF");
  } else {
    snprintf(code, sizeof code, "%d", a.code);
  }
  char head[96];
  // The function shown is the byte from the answer, with its error bit, while the meaning is
  // looked up by the function asked. A refused function 4 thus reads "error answer (function 0x84,
  // code FF FF): " followed by the real-time text.
  snprintf(head, sizeof head, "error answer (function 0x%02X, code %s): ", a.function, code);
  return head + ErrorMeaning(function, a);
}

}  // namespace query
