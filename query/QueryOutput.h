#ifndef QUERY_QUERYOUTPUT_H
#define QUERY_QUERYOUTPUT_H

// What telvor-query prints: a table of rows, as aligned columns or as CSV, answer
// bytes in hexadecimal, and its messages on standard error.

#include <string>
#include <vector>

namespace query {

class CTable {
public:
  explicit CTable(std::vector<std::string> headers);
  void Add(std::vector<std::string> row);
  size_t rows() const { return m_rows.size(); }
  // Columns padded to their widest cell, two blanks apart; columns of whole
  // numbers are aligned to the right.
  std::string Aligned() const;
  // Comma-separated, a header line first; cells quoted where they must be.
  std::string Csv() const;

private:
  std::vector<std::string> m_headers;
  std::vector<std::vector<std::string>> m_rows;
};

// The bytes as "00 01 0A", upper case, one blank apart.
std::string HexBytes(const std::string& bytes);

extern const char kProgram[];

// "telvor-query: <text>" on standard error.
void Complain(const std::string& text);

// A usage error on standard error, with the hint to --help; returns kExitUsage.
int Usage(const std::string& text);

}  // namespace query

#endif
