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

#include <modbus.h>
#include <stdint.h>

#include <functional>
#include <string>

namespace query {

struct Answer {
  std::string frame;  // the whole answer frame as received
  int function = 0;   // the answer's function code
  bool error = false;           // function code with bit 0x80 set
  bool oneByteCode = false;     // an error answer of the standard form (one exception byte)
  int code = 0;                 // the error code of an error answer
  std::string data;   // the data of an ordinary answer, behind its count field
};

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
  int SendAll(const std::string& bytes, std::string& error);
  // Reads exactly n bytes before the deadline (milliseconds of the steady clock).
  int ReadExactly(size_t n, int64_t deadlineMs, std::string& into, std::string& error);

  std::string m_host;
  int m_port;
  int m_unit;
  int m_timeoutMs;
  modbus_t* m_ctx = nullptr;
  int m_socket = -1;
  int m_transaction = 0;
};

}  // namespace query

#endif
