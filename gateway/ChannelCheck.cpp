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
#include "gateway/CheckSection.h"
#include "gateway/channel/TransBase.h"
#include "gateway/dataserver/ModbusDat0.h"
#include "protocol/RegisterMap.h"
#include "zqPub/RegularFile.h"
#include "zqPub/SimpleIni.h"

namespace {

using Section = CAppDummy::Section;
using Outcome = CAppDummy::Section::Outcome;

// Database indices of the check in the process's database register (nothing else
// runs in the process meanwhile).
constexpr int kRealtimeIndex = 0;
constexpr int kHistoryIndex = 1;
const char kHistoryProbe[] = "select count(*) from sqlite_master";

// The section number of a name the start forms with "T%d" (any case), or -1.
long section_number(const char* name) {
  if (name[0] != 'T' && name[0] != 't') return -1;
  const char* digits = name + 1;
  const size_t n = strlen(digits);
  // Nine digits at most keep the value below 2^31, so strtol cannot overflow a 32-bit long. A
  // leading zero is refused because "%d" never prints one: T0 and T12 are numbers, T012 is not.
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
    case Outcome::kTlsRefused: return s.tlsProblem;
    case Outcome::kLoads: break;
  }
  return "";
}

const char kEndsStart[] = ": the start ends with status 255";
// The Modbus library keeps a TCP context's address in 16 bytes.
constexpr size_t kLibraryAddressMax = 15;

// Why a channel dropped before its start would not run, of its texts.
void channel_reasons(const Section& s, std::vector<std::string>* reasons) {
  // The two address reasons exclude each other, since an address that was too long is not parsed
  // as well. An empty address gives no reason; MakeRow shows it as 0.0.0.0.
  if (s.setTcp < 0) {
    reasons->push_back("address too long");
  } else if (!s.ip.empty()) {
    struct in_addr addr;
    if (inet_aton(s.ip.c_str(), &addr) == 0) reasons->push_back("address not IPv4");
  }
  if (s.setSerial < 0) reasons->push_back("device too long");
}

// What the start does with a made channel's address: the gateway and the data
// server first make a Modbus TCP context, which takes 1 to 15 characters (without
// it they bind nothing and do not start); then every type binds, and a text that
// is no IPv4 address fails the bind, which ends the daemon.
void address_findings(const Section& s, CChannelCheck::Row* row) {
  const bool library = s.typeCode == regmap::kTypeModbusNet || s.typeCode == regmap::kTypeModbusDat0;
  // SetTcp keeps "" for a text too long, "0.0.0.0" for none.
  const std::string ip = s.setTcp < 0 ? "" : (s.ip.empty() ? "0.0.0.0" : s.ip);
  if (s.setTcp < 0) row->reasons.push_back("address too long");
  if (library && (ip.empty() || ip.size() > kLibraryAddressMax)) {
    if (s.setTcp >= 0) row->reasons.push_back("address too long for the Modbus library (at most 15 characters)");
    return;
  }
  struct in_addr address;
  if (inet_aton(ip.c_str(), &address) == 0) {
    row->reasons.push_back(std::string(s.setTcp < 0 ? "no address to bind" : "address not IPv4") + kEndsStart);
    row->endsStart = true;
    return;
  }
  row->binds = true;
  row->bindAddress = address;
  row->bindPort = CTransBase::ListenPort(s.port);
}

// Two listening sockets that cannot both be bound: one port, and the same address
// or one of them on every address.
bool overlap(const CChannelCheck::Row& a, const CChannelCheck::Row& b) {
  return a.bindPort == b.bindPort && (a.bindAddress.s_addr == b.bindAddress.s_addr ||
                                      a.bindAddress.s_addr == htonl(INADDR_ANY) ||
                                      b.bindAddress.s_addr == htonl(INADDR_ANY));
}

// A TLS channel the loading made its context for: how it serves, and what the
// loading warned of (the unit's certificate outside its dates) as the start logs it.
void tls_findings(const Section& s, CChannelCheck::Row* row) {
  std::string tls = "tls";
  if (!s.roles.empty() && s.typeCode != regmap::kTypeSerialNet) tls += ", writes by roles " + s.roles;
  if (s.tlsDates == 0) tls += ", client certificates' dates not checked";
  row->notes.push_back(tls);
  if (!s.tlsWarning.empty()) row->warnings.push_back(s.tlsWarning);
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
  if (CCheckKeys::Report(path, format == Format::kCsv, out) > 0) check.Worst(kSomeNot);
  fflush(out);
  return check.Status();
}

CChannelCheck::CChannelCheck(const char* path) : m_path(path) {}

void CChannelCheck::MakeRows() {
  m_lines = check_section_lines(m_path.c_str());
  // The channels are made as a start makes them, with its [App] keys.
  m_app.SetAppKeys(CAppKeys::Read(m_app.ini()));
  m_app.LoadTrans(CAppDummy::kAllChannels, &m_plan);
  for (const Section& s : m_plan.sections) {
    Row row = MakeRow(s);
    if (s.outcome == Outcome::kLoads) AddStartFindings(s, &row);
    if (s.outcome == Outcome::kLoads && s.typeCode == regmap::kTypeModbusDat0) CheckDataServer(s, &row);
    m_rows.push_back(row);
  }
  CheckPorts();
  AddSectionsPastCount();
  for (const Row& r : m_rows) Worst(r.Level());
  if (m_rows.empty()) Worst(kSomeNot);
}

void CChannelCheck::Worst(int level) { m_worst = std::max(m_worst, level); }

int CChannelCheck::Row::Level() const {
  if (endsStart) return kStartEnds;
  return reasons.empty() && warnings.empty() ? kAllRun : kSomeNot;
}

void CChannelCheck::AddStartFindings(const Section& s, Row* row) const {
  const uint16_t port = CTransBase::ListenPort(s.port);
  row->listens = std::to_string(port);
  if (port != s.port) row->warnings.push_back("port " + std::to_string(s.port) + " listens on " + row->listens);
  address_findings(s, row);
  if (s.tls == 1) tls_findings(s, row);
  if (s.setSerial < 0) row->reasons.push_back("device too long");
  // The data server has no line and never opens its device.
  if (s.typeCode == regmap::kTypeModbusDat0) return;
  if (s.setSerial >= 0) {
    const std::string device = check_device(s.device);
    if (!device.empty()) row->reasons.push_back(device);
  }
  const CheckLine line = check_line(s.typeCode, s.baud, s.parity, s.dataBits, s.stopBits);
  row->lineRun = line.text;
  row->warnings.insert(row->warnings.end(), line.warnings.begin(), line.warnings.end());
  if (!line.refused.empty()) row->reasons.push_back(line.refused);
}

// In start order: a port an earlier channel binds fails the bind; otherwise the
// port is bound on trial.
void CChannelCheck::CheckPorts() {
  for (size_t i = 0; i < m_rows.size(); ++i) {
    Row& r = m_rows[i];
    if (!r.binds) continue;
    const std::string port = "port " + std::to_string(r.bindPort);
    auto earlier = std::find_if(m_rows.begin(), m_rows.begin() + i,
                                [&r](const Row& e) { return e.binds && overlap(e, r); });
    if (earlier != m_rows.begin() + i) {
      r.reasons.push_back(port + " also bound by [" + earlier->section + "] (line " + std::to_string(earlier->line) +
                          ")" + kEndsStart);
      r.endsStart = true;
      continue;
    }
    const int error = check_trial_bind(r.bindAddress, r.bindPort, m_app.appKeys().Reuse());
    if (error == 0) continue;
    const CheckHolder holder = error == EADDRINUSE ? check_port_holder(r.bindPort) : CheckHolder();
    const std::string pid = std::to_string(holder.pid);
    if (holder.telvor) {
      r.notes.push_back(port + " held by a running telvor (pid " + pid + ")");
      continue;
    }
    std::string why = port + " cannot be bound: " + strerror(error);
    if (holder.found) why += " (held by " + holder.name + ", pid " + pid + ")";
    if (!holder.found && holder.timeWait) why += " (connections of an ended process in TIME-WAIT)";
    r.reasons.push_back(why + kEndsStart);
    r.endsStart = true;
  }
}

CChannelCheck::Row CChannelCheck::MakeRow(const Section& s) const {
  Row row;
  row.number = s.number;
  row.section = "T" + std::to_string(s.number);
  const auto line = m_lines.find("t" + std::to_string(s.number));
  if (line != m_lines.end()) row.line = line->second;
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
  if (s.outcome == Outcome::kDropped) channel_reasons(s, &row.reasons);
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
    const auto line = m_lines.find("t" + std::to_string(n));
    row.line = line != m_lines.end() ? line->second : 0;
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

int CChannelCheck::Status() const { return m_worst; }
