#include "gateway/ChannelCheck.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "database/CppSQLite3Exception.h"
#include "database/DbManager.h"
#include "gateway/CheckKeys.h"
#include "gateway/dataserver/ModbusDat0.h"
#include "protocol/RegisterMap.h"
#include "zqPub/RegularFile.h"
#include "zqPub/SimpleIni.h"

namespace {

using Section = CAppDummy::Section;
using Outcome = CAppDummy::Section::Outcome;

const char* const kCsvHeader[] = {"section",  "type",    "address", "port",    "device",   "baud",
                                  "parity",   "databit", "stopbit", "allow",   "idle",     "timeout",
                                  "retries",  "clients", "writes",  "runs",    "reason",   "realtime",
                                  "history",  "sensors", "qrydelayms"};
const char* const kTableHeader[] = {"SECTION", "TYPE", "ADDRESS", "PORT", "DEVICE", "LINE", "RUNS", "NOTES"};
constexpr size_t kTableColumns = sizeof kTableHeader / sizeof kTableHeader[0];

// Database indices of the check in the process's database register (nothing else
// runs in the process meanwhile).
constexpr int kRealtimeIndex = 0;
constexpr int kHistoryIndex = 1;
const char kHistoryProbe[] = "select count(*) from sqlite_master";

std::string join(const std::vector<std::string>& parts, const char* between) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : between) + part;
  return text;
}

// RFC 4180: a field with a comma, a quote or a line end goes in quotes, its quotes doubled.
std::string csv_field(const std::string& field) {
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string quoted = "\"";
  for (char c : field) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// The section number of a name the start forms with "T%d" (any case), or -1.
long section_number(const char* name) {
  if (name[0] != 'T' && name[0] != 't') return -1;
  const char* digits = name + 1;
  const size_t n = strlen(digits);
  if (n == 0 || n > 9 || strspn(digits, "0123456789") != n || (digits[0] == '0' && n > 1)) return -1;
  return strtol(digits, nullptr, 10);
}

std::string outcome_reason(const Section& s) {
  const std::string port = "port " + std::to_string(s.port) + " not above 1024";
  switch (s.outcome) {
    case Outcome::kNoDevice: return "no device";
    case Outcome::kPortTooLow: return port;
    case Outcome::kNoDeviceNorPort: return "no device; " + port;
    case Outcome::kUnknownType: return s.type.empty() ? "no type" : "unknown type \"" + s.type + "\"";
    case Outcome::kRefusedAlone: return "refused alone: the file holds a data server";
    case Outcome::kDropped: return "dropped: the file holds a data server";
    case Outcome::kLoads: break;
  }
  return "";
}

// Why a loaded channel would still not run.
void channel_reasons(const Section& s, std::vector<std::string>* reasons) {
  if (s.setTcp < 0) {
    reasons->push_back("address too long");
  } else if (!s.ip.empty()) {
    struct in_addr addr;
    if (inet_aton(s.ip.c_str(), &addr) == 0) reasons->push_back("address not IPv4");
  }
  if (s.setSerial < 0) reasons->push_back("device too long");
}

std::string number_or_empty(int value) { return value < 0 ? "" : std::to_string(value); }

// A database opened read-only and one query run on it: "ok", or why not. rows gets
// the query's row count.
std::string probe_database(int index, const std::string& path, const char* query, long* rows) {
  const int fd = open_regular(path.c_str(), O_RDONLY);
  if (fd < 0 && errno == EINVAL) return "not a regular file";
  if (fd < 0) return errno == ENOENT ? "missing" : std::string("error: ") + strerror(errno);
  close(fd);
  CDbManager* manager = CDbManager::GetInstance();
  manager->AttachDb(index, path.c_str(), 0);
  IDbBase* db = manager->GetDb(index, 0);
  if (db == nullptr || !db->OpenDb(path.c_str(), 0)) return "cannot open";
  try {
    *rows = 0;
    int iqry = db->ExecQuery(query, -1);
    for (; !db->Eof(iqry); db->NextRow(iqry)) ++*rows;
    db->Finalize(iqry);
    db->CloseDb();
  } catch (const CppSQLite3Exception& e) {
    db->CloseDb();
    return std::string("error: ") + e.errorMessage();
  }
  return "ok";
}

// The folder part of path, with its slash; "" for a bare name.
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

}  // namespace

CChannelCheck::FileState CChannelCheck::StateOf(const char* path, int* error) {
  const int fd = open_regular(path, O_RDONLY);
  if (fd < 0) {
    *error = errno;
    if (errno == ENOENT) return FileState::kMissing;
    return errno == EINVAL ? FileState::kNotRegular : FileState::kUnreadable;
  }
  char first = 0;
  ssize_t n;
  while ((n = read(fd, &first, 1)) < 0 && errno == EINTR) {
  }
  *error = errno;
  close(fd);
  if (n < 0) return FileState::kUnreadable;
  return n == 0 ? FileState::kEmpty : FileState::kReadable;
}

int CChannelCheck::Run(const char* path, Format format, FILE* out, FILE* err) {
  int error = 0;
  switch (StateOf(path, &error)) {
    case FileState::kMissing:
      fprintf(err, "telvor: --check: no %s\n", path);
      return kNoFile;
    case FileState::kNotRegular:
      fprintf(err, "telvor: --check: %s cannot be read: it is not a regular file\n", path);
      return kNoFile;
    case FileState::kUnreadable:
      fprintf(err, "telvor: --check: %s cannot be read: %s\n", path, strerror(error));
      return kNoFile;
    case FileState::kReadable:
    case FileState::kEmpty:
      break;
  }
  CChannelCheck check(path);
  if (check.m_app.ReadSettings(path) != 0) {
    fprintf(err, "telvor: --check: %s cannot be read\n", path);
    return kNoFile;
  }
  check.MakeRows();
  if (format == Format::kCsv) {
    check.WriteCsv(out);
  } else {
    check.WriteTable(out);
  }
  // The file's keys, after the sections: any finding is at least a warning.
  const int keyFindings = CCheckKeys::Report(path, format == Format::kCsv, out);
  fflush(out);
  return keyFindings > 0 ? std::max(check.Status(), kSomeNot) : check.Status();
}

CChannelCheck::CChannelCheck(const char* path) : m_path(path) {}

void CChannelCheck::MakeRows() {
  m_app.LoadTrans(CAppDummy::kAllChannels, &m_plan);
  for (const Section& s : m_plan.sections) {
    Row row = MakeRow(s);
    if (s.outcome == Outcome::kLoads && s.typeCode == regmap::kTypeModbusDat0) CheckDataServer(s, &row);
    m_rows.push_back(row);
  }
  AddSectionsPastCount();
}

CChannelCheck::Row CChannelCheck::MakeRow(const Section& s) const {
  Row row;
  row.number = s.number;
  row.section = "T" + std::to_string(s.number);
  row.type = s.type;
  row.address = s.ip.empty() ? "0.0.0.0" : s.ip;
  row.port = std::to_string(s.port);
  row.device = s.device;
  row.baud = std::to_string(s.baud);
  row.parity = s.parity == '\0' ? "" : std::string(1, s.parity);
  row.dataBits = std::to_string(s.dataBits);
  row.stopBits = std::to_string(s.stopBits);
  row.allow = s.hasAllow ? std::to_string(s.allowEntries) : "";
  row.idle = number_or_empty(s.idle);
  row.timeout = number_or_empty(s.timeoutMs);
  row.retries = number_or_empty(s.retries);
  row.clients = number_or_empty(s.clients);
  row.writes = number_or_empty(s.writes);
  const std::string reason = outcome_reason(s);
  if (!reason.empty()) row.reasons.push_back(reason);
  if (s.outcome == Outcome::kLoads || s.outcome == Outcome::kDropped) channel_reasons(s, &row.reasons);
  return row;
}

void CChannelCheck::AddSectionsPastCount() {
  TelvorIni::TNamesDepend names;
  m_app.ini().GetAllSections(names);
  std::vector<Row> past;
  for (const auto& name : names) {
    const long n = section_number(name.pItem);
    if (n < m_plan.count) continue;
    Section s;
    Row row;
    if (n <= 0xFFFF) {
      // Read by the start's own code; the channel it may make is never started.
      m_app.LoadTransItem(static_cast<uint16_t>(n), &s);
      row = MakeRow(s);
      row.reasons.clear();
    }
    row.number = n;
    row.section = "T" + std::to_string(n);
    row.reasons.push_back(n < m_plan.countKey ? "[App] count=" + std::to_string(m_plan.countKey) + " cut to " +
                                                    std::to_string(m_plan.count)
                                              : "past [App] count=" + std::to_string(m_plan.countKey));
    past.push_back(row);
  }
  std::sort(past.begin(), past.end(), [](const Row& a, const Row& b) { return a.number < b.number; });
  m_rows.insert(m_rows.end(), past.begin(), past.end());
}

void CChannelCheck::CheckDataServer(const Section& s, Row* row) const {
  long sensors = 0;
  row->realtime = probe_database(kRealtimeIndex, CModbusDat0::RealtimeDbPath(), CModbusDat0::kCatalogueQuery, &sensors);
  if (row->realtime == "ok") row->sensors = std::to_string(sensors);
  long tables = 0;
  row->history = probe_database(kHistoryIndex, s.dbData, kHistoryProbe, &tables);
  // The pause the data server would use, through its own reading of the file.
  const std::string settings = folder_of(m_path) + "zqSvr.ini";
  bool set = false;
  bool refused = false;
  row->queryDelay = std::to_string(CModbusDat0::QueryDelayMs(settings.c_str(), &set, &refused));
  row->queryDelaySet = set;
  row->queryDelayRefused = refused;
}

std::vector<std::string> CChannelCheck::Row::Fields() const {
  return {section, type,    address, port,   device,   baud,     parity,   dataBits,      stopBits,  allow, idle,
          timeout, retries, clients, writes, reasons.empty() ? "yes" : "no", join(reasons, "; "), realtime, history,
          sensors, queryDelay};
}

std::string CChannelCheck::Row::Notes() const {
  if (!reasons.empty()) return join(reasons, "; ");
  std::vector<std::string> notes;
  if (!allow.empty()) notes.push_back("allow " + allow + (allow == "1" ? " entry" : " entries"));
  if (!idle.empty() && idle != "0") notes.push_back("idle " + idle + " s");
  if (!timeout.empty() && timeout != "0") notes.push_back("timeout " + timeout + " ms, retries " + retries);
  if (!clients.empty() && clients != "1") notes.push_back("clients " + clients);
  if (writes == "0") notes.push_back("writes off");
  if (!realtime.empty()) {
    notes.push_back("realtime " + realtime + (sensors.empty() ? "" : ", " + sensors + " sensors"));
    notes.push_back("history " + history);
    const char* unset = queryDelayRefused ? " (not set: zqSvr.ini refused, not a regular file or over 16 MiB)"
                                          : " (not set)";
    notes.push_back("QryDelayMs " + queryDelay + (queryDelaySet ? "" : unset));
  }
  return join(notes, "; ");
}

void CChannelCheck::WriteTable(FILE* out) const {
  std::vector<std::vector<std::string>> lines;
  lines.emplace_back(kTableHeader, kTableHeader + kTableColumns);
  for (const Row& r : m_rows) {
    const std::string line = r.baud + " " + r.dataBits + (r.parity.empty() ? "-" : r.parity) + r.stopBits;
    lines.push_back({r.section, r.type, r.address, r.port, r.device, line, r.reasons.empty() ? "yes" : "no",
                     r.Notes()});
  }
  size_t width[kTableColumns] = {};
  for (const auto& line : lines) {
    for (size_t i = 0; i < kTableColumns; ++i) width[i] = std::max(width[i], line[i].size());
  }
  for (const auto& line : lines) {
    std::string text;
    for (size_t i = 0; i < kTableColumns; ++i) {
      text += line[i];
      if (i + 1 < kTableColumns) text += std::string(width[i] - line[i].size() + 2, ' ');
    }
    text.erase(text.find_last_not_of(' ') + 1);
    fprintf(out, "%s\n", text.c_str());
  }
  const long runs = std::count_if(m_rows.begin(), m_rows.end(), [](const Row& r) { return r.reasons.empty(); });
  if (m_rows.empty()) {
    fprintf(out, "%s holds no channel section\n", m_path.c_str());
  } else {
    fprintf(out, "%ld of %zu channel sections would run\n", runs, m_rows.size());
  }
}

void CChannelCheck::WriteCsv(FILE* out) const {
  std::vector<std::string> header(std::begin(kCsvHeader), std::end(kCsvHeader));
  fprintf(out, "%s\n", join(header, ",").c_str());
  for (const Row& r : m_rows) {
    std::vector<std::string> fields = r.Fields();
    for (std::string& field : fields) field = csv_field(field);
    fprintf(out, "%s\n", join(fields, ",").c_str());
  }
}

int CChannelCheck::Status() const {
  if (m_rows.empty()) return kSomeNot;
  for (const Row& r : m_rows) {
    if (!r.reasons.empty()) return kSomeNot;
  }
  return kAllRun;
}
