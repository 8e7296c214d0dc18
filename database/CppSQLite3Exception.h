#ifndef DATABASE_CPPSQLITE3EXCEPTION_H
#define DATABASE_CPPSQLITE3EXCEPTION_H

#include <string>

// Thrown by the database layer for every failed operation: SQLite's result code
// (or one of the layer's own codes below) and a message that says what failed.
class CppSQLite3Exception {
public:
  static constexpr int kLayerError = 1000;  // misuse: no open use, bad handle, bad column

  CppSQLite3Exception(int errorCode, std::string errorMessage)
      : m_errorCode(errorCode), m_errorMessage(std::move(errorMessage)) {}

  int errorCode() const { return m_errorCode; }
  const char* errorMessage() const { return m_errorMessage.c_str(); }

private:
  int m_errorCode;
  std::string m_errorMessage;
};

#endif
