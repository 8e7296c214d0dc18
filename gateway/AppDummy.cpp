#include "gateway/AppDummy.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gateway/BoundedKey.h"
#include "gateway/bridge/SerialTrans.h"
#include "gateway/dataserver/ModbusDat0.h"
#include "gateway/rtu/ModbusTrans.h"
#include "gateway/tls/TlsContext.h"
#include "protocol/RegisterMap.h"
#include "zqPub/zqLog.h"

namespace {

const char kIniName[] = "Telvor.ini";
const char kSerialType[] = "SeriaNet";
const char kGatewayType[] = "ModbusNet";
const char kDataServerType[] = "ModbusDat0";

std::unique_ptr<ITransBase> make_channel(const char* type) {
  if (strcmp(type, kSerialType) == 0) return std::unique_ptr<ITransBase>(new CSerialTrans());
  if (strcmp(type, kGatewayType) == 0) return std::unique_ptr<ITransBase>(new CModbusTrans());
  if (strcmp(type, kDataServerType) == 0) return std::unique_ptr<ITransBase>(new CModbusDat0());
  return nullptr;
}

// A number of Telvor.ini, saturated into the range of an int. The library reads a
// long, which is 32 bits on the unit and 64 bits on a development host; saturating
// here gives both the unit's result (a value past the range reads as its end).
int read_int(const TelvorIni& ini, const char* section, const char* key, int fallback) {
  long value = ini.GetLongValue(section, key, fallback);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// A number key of a channel section, from lo to hi, with the start's line for a
// value that is no number or out of range.
int read_bounded(const TelvorIni& ini, const char* section, const char* key, int lo, int hi, int fallback) {
  std::string warning;
  const int used = read_bounded_key(ini, section, key, lo, hi, fallback, &warning);
  if (!warning.empty())
    trace_log_as(TraceKind::kError, "RtLog", "ERROR CAppDummy::LoadTransItem: %s\n", warning.c_str());
  return used;
}

// The waiting mode's keys of a gateway section, handed to the channel.
void configure_wait_mode(const TelvorIni& ini, const char* s, CModbusTrans* channel, CAppDummy::Section* out) {
  out->timeoutMs = read_bounded(ini, s, "timeout", 0, CModbusTrans::kTimeoutMaxMs, 0);
  out->retries = read_bounded(ini, s, "retries", 0, CModbusTrans::kRetriesMax, 0);
  out->clients = read_bounded(ini, s, "clients", 1, CModbusTrans::kClientsMax, 1);
  channel->SetWaitMode(out->timeoutMs, out->retries, out->clients);
  out->gapUsec = read_bounded(ini, s, "gap", CModbusTrans::kGapMinUsec, CModbusTrans::kGapMaxUsec, 0);
  channel->SetLineGap(out->gapUsec);
}

// The keys every channel type has: the hosts it serves and how long a silent
// client may hold it.
void configure_access(const TelvorIni& ini, const char* s, CTransBase* channel, CAppDummy::Section* out) {
  const char* allow = ini.GetValue(s, "allow", nullptr);
  if (allow != nullptr) {
    const std::string where = std::string("[") + s + "] allow";
    CAllowList list = CAllowList::Parse(allow, where.c_str());
    trace_log_as(TraceKind::kEvent, "RtLog", "CAppDummy::LoadTransItem: %s: %d entries admitted\n", where.c_str(),
                 list.Count());
    out->hasAllow = true;
    out->allowEntries = list.Count();
    channel->SetAllowList(list);
  }
  out->idle = read_bounded(ini, s, "idle", 1, 86400, 0);
  channel->SetIdleLimit(out->idle);
}

// "Operator, Engineer" as the names between its commas, the blanks around each
// dropped, empty names left out.
std::vector<std::string> role_names(const std::string& text) {
  std::vector<std::string> names;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const size_t first = text.find_first_not_of(" \t", at);
    if (first != std::string::npos && first < end) {
      const size_t last = text.find_last_not_of(" \t", end - 1);  // >= first: text[first] is no blank
      names.push_back(text.substr(first, last - first + 1));
    }
    at = end + 1;
  }
  return names;
}

// The TLS keys every channel type has (roles: the gateway's and the data server's
// only). tls=1 makes the channel's context from its files; false, with the start's
// error line, when they do not make one: the channel is then not made.
bool configure_tls(const TelvorIni& ini, const char* s, CTransBase* channel, CAppDummy::Section* out) {
  out->tls = read_bounded(ini, s, "tls", 0, 1, 0);
  if (out->tls != 1) return true;
  TlsSettings settings;
  settings.on = true;
  out->cert = settings.cert = ini.GetValue(s, "cert", "");
  out->key = settings.key = ini.GetValue(s, "key", "");
  out->ca = settings.ca = ini.GetValue(s, "ca", "");
  if (channel->type() == regmap::kTypeModbusNet || channel->type() == regmap::kTypeModbusDat0) {
    out->roles = ini.GetValue(s, "roles", "");
    settings.roles = role_names(out->roles);
  }
  out->tlsDates = read_bounded(ini, s, "tlsdates", 0, 1, 1);
  settings.checkDates = out->tlsDates != 0;
  std::string why;
  std::string warning;
  std::unique_ptr<CTlsContext> context = CTlsContext::Make(settings, &why, &warning);
  if (!context) {
    out->tlsProblem = why;
    trace_log_as(TraceKind::kError, "RtLog", "ERROR CAppDummy::LoadTransItem: [%s] %s: the channel does not start\n", s,
                 why.c_str());
    return false;
  }
  if (!warning.empty()) {
    out->tlsWarning = warning;
    trace_log_as(TraceKind::kError, "RtLog", "WARNING CAppDummy::LoadTransItem: [%s] %s: the channel runs\n", s,
                 warning.c_str());
  }
  channel->SetTls(std::shared_ptr<const CTlsContext>(std::move(context)));
  return true;
}

// The start's line on standard error for a TLS channel not made, as the faults of a
// channel's start write theirs (CTransBase::ReportFault).
void report_tls_refused(const CAppDummy::Section& section) {
  if (section.outcome != CAppDummy::Section::Outcome::kTlsRefused) return;
  fprintf(stderr, "telvor: [T%d] ERROR CAppDummy::LoadTransItem: [T%d] %s: the channel does not start\n",
          section.number, section.number, section.tlsProblem.c_str());
}

// The data server's keys: whether writes are taken, how many clients at once, and
// whether its passes are paced.
void configure_data_server(const TelvorIni& ini, const char* s, CModbusDat0* channel, CAppDummy::Section* out) {
  out->writes = read_bounded(ini, s, "writes", 0, 1, 1);
  out->clients = read_bounded(ini, s, "clients", 1, CModbusDat0::kClientsMax, 1);
  out->pace = read_bounded(ini, s, "pace", 0, 1, 1);
  channel->SetWritesAllowed(out->writes != 0);
  channel->SetClientLimit(out->clients);
  channel->SetPace(out->pace);
}

// The keys of the channel's type, the access keys, the TLS keys and the start's,
// handed to the channel. False when its TLS keys do not serve (logged).
bool configure_by_type(TelvorIni* ini, const char* s, const CAppKeys& app, ITransBase* channel,
                       CAppDummy::Section* out) {
  if (channel->type() == regmap::kTypeModbusDat0) {
    const std::string defaultHist = CModbusDat0::DefaultHistoryDbPath();
    out->dbData = ini->GetValue(s, "dbData", defaultHist.c_str());
    channel->setHistDataPath(out->dbData);
    channel->setIniFileHandle(ini);
    configure_data_server(*ini, s, static_cast<CModbusDat0*>(channel), out);
  }
  if (channel->type() == regmap::kTypeModbusNet) {
    configure_wait_mode(*ini, s, static_cast<CModbusTrans*>(channel), out);
  }
  CTransBase* base = dynamic_cast<CTransBase*>(channel);
  if (base == nullptr) return true;
  configure_access(*ini, s, base, out);
  base->SetSection(s);
  base->SetReuseAddress(app.Reuse());
  return configure_tls(*ini, s, base, out);
}

std::string section_name(uint16_t n) {
  char name[16];
  snprintf(name, sizeof name, "T%d", n);
  return name;
}

}  // namespace

// UTF-8 handling, several values per key and multi-line values are all off.
CAppDummy::CAppDummy() : m_ini(false, false, false) {}

CAppDummy::~CAppDummy() { deinit(); }

int CAppDummy::init(uint16_t channelNo) {
  ReadSettings(kIniName);
  LoadTrans(channelNo);
  return static_cast<int>(m_transList.size());
}

int CAppDummy::ReadSettings(const char* path) {
  // A missing or unreadable file leaves the settings empty: every key then has
  // its default and no channel is loaded.
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
    trace_log_as(TraceKind::kError, "RtLog", "CAppDummy::init: %s is missing or not a file\n", path);
    return -1;
  }
  if (m_ini.LoadFile(path) < 0) {
    m_ini.Reset();
    trace_log_as(TraceKind::kError, "RtLog", "CAppDummy::init: %s could not be read\n", path);
    return -1;
  }
  return 0;
}

int CAppDummy::deinit() {
  stop();
  FreeTrans();
  return 0;
}

void CAppDummy::start() {
  trace_log_as(TraceKind::kEvent, "RtLog", "CAppDummy::start\n");
  for (auto& channel : m_transList) channel->start();
  trace_log_as(TraceKind::kEvent, "RtLog", "CAppDummy::start: end\n");
}

void CAppDummy::stop() {
  for (auto& channel : m_transList) channel->stop();
}

void CAppDummy::LogStatus() {
  for (auto& channel : m_transList) channel->LogStatus();
}

uint16_t CAppDummy::ReadChannelCount(long* written) {
  int count = read_int(m_ini, "App", "count", 0);
  *written = count;
  // Channel numbers are 16 bits and 0xFFFF means "all", so 0 to 65534 exist.
  if (count < 0) return 0;
  if (count > kAllChannels) {
    trace_log_as(TraceKind::kError, "RtLog", "CAppDummy::LoadTrans: count=%d out of range, using %d\n", count,
                 kAllChannels);
    return kAllChannels;
  }
  return static_cast<uint16_t>(count);
}

int CAppDummy::LoadTrans(uint16_t channelNo) { return LoadTrans(channelNo, nullptr); }

int CAppDummy::LoadTrans(uint16_t channelNo, Plan* plan) {
  m_channelNo = channelNo;
  bool haveDataServer = false;
  long written = 0;
  uint16_t count = ReadChannelCount(&written);
  if (plan != nullptr) {
    plan->countKey = written;
    plan->count = count;
  }

  if (channelNo != kAllChannels) {
    if (channelNo < count) {
      Section section;
      if (CheckIniFile(channelNo, count) == 0) {
        LoadTransItem(channelNo, &section);
        if (plan == nullptr) report_tls_refused(section);
      } else {
        section.number = channelNo;
        section.present = m_ini.GetSection(section_name(channelNo).c_str()) != nullptr;
        section.outcome = Section::Outcome::kRefusedAlone;
      }
      if (plan != nullptr) plan->sections.push_back(section);
    }
  } else {
    for (uint16_t n = 0; n < count; ++n) {
      Section section;
      if (LoadTransItem(n, &section) == regmap::kTypeModbusDat0) haveDataServer = true;
      if (plan == nullptr) report_tls_refused(section);  // the start's, not the check's
      if (plan != nullptr && section.present) plan->sections.push_back(section);
    }
  }

  if (haveDataServer) DropAllButDataServers(plan);
  return 0;
}

void CAppDummy::DropAllButDataServers(Plan* plan) {
  // A unit with a working data server runs only its data servers.
  for (auto it = m_transList.begin(); it != m_transList.end();) {
    if ((*it)->type() == regmap::kTypeModbusDat0) {
      ++it;
    } else {
      it = m_transList.erase(it);
    }
  }
  if (plan == nullptr) return;
  for (Section& section : plan->sections) {
    if (section.outcome == Section::Outcome::kLoads && section.typeCode != regmap::kTypeModbusDat0) {
      section.outcome = Section::Outcome::kDropped;
    }
  }
}

int CAppDummy::CheckIniFile(uint16_t n, uint16_t count) {
  bool fileHasDataServer = false;
  std::string requestedType;
  for (uint16_t i = 0; i < count; ++i) {
    const char* type = m_ini.GetValue(section_name(i).c_str(), "type", "");
    if (strcmp(type, kDataServerType) == 0) fileHasDataServer = true;
    if (i == n) requestedType = type;
  }
  return (fileHasDataServer && requestedType != kDataServerType) ? -1 : 0;
}

int CAppDummy::LoadTransItem(uint16_t n) {
  Section section;
  return LoadTransItem(n, &section);
}

int CAppDummy::LoadTransItem(uint16_t n, Section* out) {
  const std::string section = section_name(n);
  const char* s = section.c_str();
  *out = Section();
  out->number = n;
  out->present = m_ini.GetSection(s) != nullptr;
  out->type = m_ini.GetValue(s, "type", "");
  out->ip = m_ini.GetValue(s, "ip", "");
  out->port = read_int(m_ini, s, "port", 0);
  out->device = m_ini.GetValue(s, "device", "");
  out->baud = read_int(m_ini, s, "baud", 9600);
  out->parity = m_ini.GetValue(s, "parity", "N")[0];
  out->dataBits = read_int(m_ini, s, "databit", 8);
  out->stopBits = read_int(m_ini, s, "stopbit", 1);

  if (out->device.empty() || out->port <= 1024) {
    out->outcome = !out->device.empty() ? Section::Outcome::kPortTooLow
                   : out->port > 1024   ? Section::Outcome::kNoDevice
                                        : Section::Outcome::kNoDeviceNorPort;
    return -1;
  }

  std::unique_ptr<ITransBase> channel = make_channel(out->type.c_str());
  if (!channel) {
    out->outcome = Section::Outcome::kUnknownType;
    return -1;
  }
  const bool tlsServes = configure_by_type(&m_ini, s, m_appKeys, channel.get(), out);
  int result = channel->type();
  out->typeCode = result;
  if (!tlsServes) {  // logged there; the other channels run
    out->outcome = Section::Outcome::kTlsRefused;
    return -1;
  }

  // The channel stores the low 16 bits of the port and maps unknown line settings
  // to its defaults; it refuses texts too long for its buffers.
  out->setTcp = channel->SetTcp(out->ip.empty() ? nullptr : out->ip.c_str(), out->port);
  out->setSerial = channel->SetSerial(out->device.c_str(), out->baud, out->parity, out->dataBits, out->stopBits);
  m_transList.push_back(std::move(channel));
  return result;
}

int CAppDummy::FreeTrans() {
  // Last created first.
  while (!m_transList.empty()) m_transList.pop_back();
  return 0;
}
