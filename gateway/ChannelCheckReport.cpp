// The check's report: the table for a person and the CSV rows for a script.
#include "gateway/ChannelCheck.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// These 27 names stand in the order in which Row::Fields() returns its values; a column added here
// needs its value at the same place there.
const char* const kCsvHeader[] = {"section",  "type",    "address", "port",    "device",   "baud",
                                  "parity",   "databit", "stopbit", "allow",   "idle",     "timeout",
                                  "retries",  "clients", "writes",  "runs",    "reason",   "realtime",
                                  "history",  "sensors", "qrydelayms", "line",   "listens",  "line_run",
                                  "warnings", "notes",   "level"};
const char* const kTableHeader[] = {"SECTION", "LINE",   "TYPE", "ADDRESS", "PORT",
                                    "DEVICE",  "SERIAL", "RUNS", "NOTES"};
// WriteTable sizes its widths and indexes every line by this count, so each row it builds must
// hold exactly as many cells.
constexpr size_t kTableColumns = sizeof kTableHeader / sizeof kTableHeader[0];

std::string join(const std::vector<std::string>& parts, const char* between) {
  std::string text;
  // The separator is left out while text is still empty, so a leading empty part vanishes: "", "a"
  // gives "a", but "a", "", "b" keeps both separators. CSV columns stay aligned because the first
  // field, the section, is never empty.
  for (const std::string& part : parts) text += (text.empty() ? "" : between) + part;
  return text;
}

}  // namespace

std::string CChannelCheck::CsvField(const std::string& field) {
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string quoted = "\"";
  // A field such as say "no", then becomes "say ""no"", then" with its outer quotes.
  for (char c : field) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

std::vector<std::string> CChannelCheck::Row::Fields() const {
  // The runs column looks at reasons alone, so a row that has only warnings says yes here and
  // still carries level 1.
  return {section, type,    address, port,   device,   baud,     parity,   dataBits,      stopBits,  allow, idle,
          timeout, retries, clients, writes, reasons.empty() ? "yes" : "no", join(reasons, "; "), realtime, history,
          sensors, queryDelay, line == 0 ? "" : std::to_string(line), listens, lineRun, join(warnings, "; "),
          join(notes, "; "), std::to_string(Level())};
}

std::string CChannelCheck::Row::Notes() const {
  std::vector<std::string> parts = reasons;
  parts.insert(parts.end(), warnings.begin(), warnings.end());
  parts.insert(parts.end(), notes.begin(), notes.end());
  // A row that would not run stops here: its problems are told without the key values below.
  if (!reasons.empty()) return join(parts, "; ");
  // An empty text means that the key was not read for this channel. Values such as idle 0 or
  // clients 1 are left out to keep the column short.
  if (!allow.empty()) parts.push_back("allow " + allow + (allow == "1" ? " entry" : " entries"));
  if (!idle.empty() && idle != "0") parts.push_back("idle " + idle + " s");
  if (!timeout.empty() && timeout != "0") parts.push_back("timeout " + timeout + " ms, retries " + retries);
  if (!clients.empty() && clients != "1") parts.push_back("clients " + clients);
  if (writes == "0") parts.push_back("writes off");
  if (!realtime.empty()) {
    parts.push_back("realtime " + realtime + (sensors.empty() ? "" : ", " + sensors + " sensors"));
    parts.push_back("history " + history);
    const char* unset = queryDelayRefused ? " (not set: zqSvr.ini refused, not a regular file or over 16 MiB)"
                                          : " (not set)";
    parts.push_back("QryDelayMs " + queryDelay + (queryDelaySet ? "" : unset));
  }
  return join(parts, "; ");
}

void CChannelCheck::WriteTable(FILE* out) const {
  std::vector<std::vector<std::string>> lines;
  lines.emplace_back(kTableHeader, kTableHeader + kTableColumns);
  for (const Row& r : m_rows) {
    std::string line = r.baud + " " + r.dataBits + (r.parity.empty() ? "-" : r.parity) + r.stopBits;
    // The line as it would run, when known, replaces the written one, such as "9600 8N1".
    if (!r.lineRun.empty()) line = r.lineRun;
    if (!r.listens.empty() && r.lineRun.empty()) line = "-";  // a data server: no line
    lines.push_back({r.section, r.line == 0 ? "" : std::to_string(r.line), r.type, r.address,
                     r.listens.empty() ? r.port : r.listens, r.device, line, r.reasons.empty() ? "yes" : "no",
                     r.Notes()});
  }
  size_t width[kTableColumns] = {};
  for (const auto& line : lines) {
    // Widths need a full pass before anything is printed, since a later row may hold the longest
    // cell. They count bytes, not characters.
    for (size_t i = 0; i < kTableColumns; ++i) width[i] = std::max(width[i], line[i].size());
  }
  for (const auto& line : lines) {
    std::string text;
    for (size_t i = 0; i < kTableColumns; ++i) {
      text += line[i];
      if (i + 1 < kTableColumns) text += std::string(width[i] - line[i].size() + 2, ' ');
    }
    // An empty last cell leaves the padding of the one before it at the end of the line, which is
    // cut here.
    text.erase(text.find_last_not_of(' ') + 1);
    fprintf(out, "%s\n", text.c_str());
  }
  const long runs = std::count_if(m_rows.begin(), m_rows.end(), [](const Row& r) { return r.reasons.empty(); });
  if (m_rows.empty()) {
    fprintf(out, "%s holds no channel section\n", m_path.c_str());
  } else {
    fprintf(out, "%ld of %zu channel sections would run\n", runs, m_rows.size());
  }
  // The first such row is named, because the start works through the sections in this order and
  // gets no further.
  const auto ends = std::find_if(m_rows.begin(), m_rows.end(), [](const Row& r) { return r.endsStart; });
  if (ends != m_rows.end()) {
    fprintf(out, "a start would end with status 255 at [%s] (line %ld): no channel would run\n",
            ends->section.c_str(), ends->line);
  }
}

void CChannelCheck::WriteCsv(FILE* out) const {
  std::vector<std::string> header(std::begin(kCsvHeader), std::end(kCsvHeader));
  fprintf(out, "%s\n", join(header, ",").c_str());
  for (const Row& r : m_rows) {
    std::vector<std::string> fields = r.Fields();
    // Quoting comes before joining, so that a comma inside a reason is not taken for a column
    // break.
    for (std::string& field : fields) field = CsvField(field);
    fprintf(out, "%s\n", join(fields, ",").c_str());
  }
}

