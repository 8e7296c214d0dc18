// CQueryClient: one request and the checks of its answer against it.

#include <stdint.h>

#include <cstdio>

#include "protocol/ByteOrder.h"
#include "protocol/RegisterMap.h"
#include "query/QueryArgs.h"
#include "query/QueryClient.h"

namespace query {

namespace {

constexpr int kErrorCountByte = 2;  // the count byte of the server's error answer: a 2-byte code follows

// An error answer: one exception byte (the standard form), or a count of 2 and a
// 2-byte code (the data server's).
int TakeErrorAnswer(const std::string& rest, Answer& answer, std::string& error) {
  answer.error = true;
  if (rest.size() == 1) {
    answer.oneByteCode = true;
    answer.code = static_cast<uint8_t>(rest[0]);
    return kExitOk;
  }
  if (rest.size() == 3 && rest[0] == kErrorCountByte) {
    answer.code = byteorder::get16(rest, 1);
    return kExitOk;
  }
  error = "an error answer of " + std::to_string(rest.size()) + " bytes, neither a code byte nor a count of 2 "
          "and a 2-byte code";
  return kExitMalformed;
}

// The data of an ordinary answer to `function`, behind its count field.
int TakeData(int function, const std::string& rest, Answer& answer, std::string& error) {
  if (function == regmap::kFcWriteSingle) {
    // The echo of a single-register write has no count field.
    if (rest.size() != 4) {
      error = "the answer to a single-register write has " + std::to_string(rest.size()) + " bytes, not 4";
      return kExitMalformed;
    }
    answer.data = rest;
    return kExitOk;
  }
  if (function == regmap::kFcHistory) {
    if (rest.size() < 2 || static_cast<size_t>(byteorder::get16(rest, 0)) != rest.size() - 2) {
      error = "the 2-byte count of the history answer does not match its length";
      return kExitMalformed;
    }
    answer.data = rest.substr(2);
    return kExitOk;
  }
  // The count byte holds the low 8 bits of the data length: the MBAP length says
  // how much data there is.
  if (rest.empty() || static_cast<uint8_t>(rest[0]) != ((rest.size() - 1) & 0xFF)) {
    error = "the answer's count byte does not match its length";
    return kExitMalformed;
  }
  answer.data = rest.substr(1);
  return kExitOk;
}

}  // namespace

int CQueryClient::Ask(int function, const std::string& body, Answer& answer, std::string& error) {
  answer = Answer();
  m_transaction = (m_transaction + 1) & 0xFFFF;
  int rc = SendAll(RequestFrame(function, body), error);
  if (rc != kExitOk) return rc;
  rc = ReadFrame(answer.frame, error);
  if (!answer.frame.empty() && onFrame) onFrame(answer.frame);
  if (rc != kExitOk) return rc;
  rc = CheckHeader(function, answer, error);
  if (rc != kExitOk) return rc;
  // ReadFrame took the whole frame: a length of at least 2 puts the function code in it.
  const std::string rest = answer.frame.substr(regmap::kByteCountAt);
  if (answer.function & regmap::kExceptionBit) return TakeErrorAnswer(rest, answer, error);
  return TakeData(function, rest, answer, error);
}

int CQueryClient::CheckHeader(int function, Answer& answer, std::string& error) const {
  const std::string& in = answer.frame;
  char text[160];
  const int gotTid = byteorder::get16(in, regmap::kTransactionAt);
  const int gotUnit = static_cast<uint8_t>(in[regmap::kUnitAt]);
  answer.function = static_cast<uint8_t>(in[regmap::kFunctionAt]);
  if (gotTid != m_transaction) {
    snprintf(text, sizeof text, "the answer belongs to another request (transaction %d, %d was asked)", gotTid,
             m_transaction);
    error = text;
    return kExitMalformed;
  }
  if (gotUnit != m_unit) {
    snprintf(text, sizeof text, "the answer comes from unit %d, unit %d was asked", gotUnit, m_unit);
    error = text;
    return kExitMalformed;
  }
  if ((answer.function & ~regmap::kExceptionBit) != function) {
    snprintf(text, sizeof text, "the answer has function code 0x%02X, 0x%02X was asked", answer.function, function);
    error = text;
    return kExitMalformed;
  }
  return kExitOk;
}

}  // namespace query
