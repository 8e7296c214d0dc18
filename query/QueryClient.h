#ifndef QUERY_QUERYCLIENT_H
#define QUERY_QUERYCLIENT_H

// One Modbus TCP connection to a unit's data server, one request at a time.
//
// libmodbus makes the connection (name lookup, connect within the time-out). The
// answers are framed here, by the MBAP length, because libmodbus's reader fits
// none of this server's answers but the plainest: a block or list longer than 255
// bytes carries only the low 8 bits of its length in the count byte, function 0x41
// has a 2-byte count, function 16 answers with a count byte and the data instead
// of the standard echo, and every error answer holds a count byte and a 2-byte
// code where libmodbus expects one exception byte (it would take the count byte
// for the code and leave the rest in the socket). Framing every answer the same way
// also gives --raw the exact bytes.
//
// The connection and the framing of the bytes live in QueryClient.cpp, the checks
// of an answer against its request in QueryClientAnswer.cpp.

#include <modbus.h>
#include <stdint.h>

#include <functional>
#include <string>

#include "query/QueryAnswer.h"

namespace query {

class CQueryClient {
public:
  CQueryClient(const std::string& host, int port, int unit, int timeoutMs);
  ~CQueryClient();
  CQueryClient(const CQueryClient&) = delete;
  CQueryClient& operator=(const CQueryClient&) = delete;

  // Returns kExitOk, or kExitConnection with the reason in `error`.
  int Connect(std::string& error);

  // Sends function `function` with `body` (the PDU bytes after the function code)
  // and waits for its answer, which must repeat the transaction and unit
  // identifiers and the function code (with or without bit 0x80). Returns kExitOk
  // (also for an error answer: see answer.error), kExitTimeout, kExitConnection or
  // kExitMalformed, with the reason in `error`.
  int Ask(int function, const std::string& body, Answer& answer, std::string& error);

  // Called with every answer frame as it arrives (also a malformed one).
  std::function<void(const std::string&)> onFrame;

private:
  // The request frame of the current transaction.
  std::string RequestFrame(int function, const std::string& body) const;
  int SendAll(const std::string& bytes, std::string& error);
  // One frame by its MBAP length into `in`, within the time-out; on failure `in`
  // holds what came.
  int ReadFrame(std::string& in, std::string& error);
  // Reads exactly n bytes before the deadline (milliseconds of the steady clock).
  int ReadExactly(size_t n, int64_t deadlineMs, std::string& into, std::string& error);
  // The answer's identifiers and function code against the request's.
  int CheckHeader(int function, Answer& answer, std::string& error) const;

  std::string m_host;
  int m_port;
  int m_unit;
  int m_timeoutMs;
  modbus_t* m_ctx = nullptr;  // owned: closed and freed by the destructor
  int m_socket = -1;          // m_ctx's socket, valid while m_ctx is connected
  int m_transaction = 0;      // the identifier of the last request sent
};

}  // namespace query

#endif
