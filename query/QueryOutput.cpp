/*
 * Lays out rows of finished cell texts as aligned columns or CSV, and writes messages to standard
 * error. CTable gathers the rows and returns each layout as one string, leaving the printing to
 * its caller. Usage goes through Complain, so both put the program's name first.
 */
#include "query/QueryOutput.h"

#include <ctype.h>

#include <cstdio>
#include <utility>

#include "query/QueryArgs.h"
#include "query/QueryProgress.h"

namespace query {

namespace {

// One leading sign is allowed: "-5" passes, while "", "-" and "1.5" do not.
bool IsWholeNumber(const std::string& s) {
  size_t i = s.size() > 1 && (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i >= s.size()) return false;
  for (; i < s.size(); ++i) {
    if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

std::string CsvCell(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) {
    // A quote inside a quoted cell is doubled: a"b becomes "a""b".
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

}  // namespace

const char kProgram[] = "telvor-query";

void Complain(const std::string& text) {
  CProgressLine::ClearShown();
  fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
}

int Usage(const std::string& text) {
  Complain(text);
  fprintf(stderr, "Run '%s --help' for the commands and options.\n", kProgram);
  return kExitUsage;
}

CTable::CTable(std::vector<std::string> headers) : m_headers(std::move(headers)) {}

void CTable::Add(std::vector<std::string> row) {
  // A short row gets empty cells and a long one loses its extra cells; Aligned indexes every row
  // by the header's columns and needs this.
  row.resize(m_headers.size());
  m_rows.push_back(std::move(row));
}

std::string CTable::Aligned() const {
  const size_t n = m_headers.size();
  std::vector<size_t> width(n, 0);
  // Columns start out right-aligned if there are rows, and one cell that is neither empty nor a
  // whole number turns its column left.
  std::vector<bool> right(n, !m_rows.empty());
  for (size_t c = 0; c < n; ++c) width[c] = m_headers[c].size();
  for (const auto& row : m_rows) {
    for (size_t c = 0; c < n; ++c) {
      if (row[c].size() > width[c]) width[c] = row[c].size();
      if (!row[c].empty() && !IsWholeNumber(row[c])) right[c] = false;
    }
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t c = 0; c < n; ++c) {
      const std::string& cell = cells[c];
      // The width is at least that of every cell in the column, so the subtraction cannot wrap.
      std::string pad(width[c] - cell.size(), ' ');
      if (c > 0) out += "  ";
      out += right[c] ? pad + cell : cell + pad;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "\n";
  };
  std::string out = line(m_headers);
  for (const auto& row : m_rows) out += line(row);
  return out;
}

std::string CTable::Csv() const {
  auto line = [](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t c = 0; c < cells.size(); ++c) {
      if (c > 0) out += ',';
      out += CsvCell(cells[c]);
    }
    return out + "\n";
  };
  std::string out = line(m_headers);
  for (const auto& row : m_rows) out += line(row);
  return out;
}

std::string HexBytes(const std::string& bytes) {
  std::string out;
  char pair[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The cast keeps a byte such as 0xFF from being sign-extended to FFFFFFFF where char is
    // signed.
    snprintf(pair, sizeof pair, "%02X", static_cast<unsigned char>(bytes[i]));
    if (i > 0) out += ' ';
    out += pair;
  }
  return out;
}

}  // namespace query
