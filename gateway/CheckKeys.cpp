#include "gateway/CheckKeys.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <map>

#include "gateway/AppKeys.h"
#include "gateway/BoundedKey.h"
#include "gateway/ChannelCheck.h"
#include "gateway/ChoiceKey.h"
#include "gateway/channel/ITransBase.h"
#include "gateway/dataserver/ModbusDat0.h"
#include "gateway/rtu/ModbusTrans.h"
#include "zqPub/RegularFile.h"

namespace {

using Entry = CCheckKeys::Entry;
using Finding = CCheckKeys::Finding;

// Where a key may stand: [App], or a channel section of one type.
enum Where : unsigned {
  kApp = 1,
  kSerial = 2,       // type=SeriaNet
  kGateway = 4,      // type=ModbusNet
  kDataServer = 8,   // type=ModbusDat0
  kChannels = kSerial | kGateway | kDataServer,
};

// How the daemon reads the key: as text, as a number with a default (a text that
// is no clean number silently gives the default), as a number within lo..hi
// (read_bounded_key: the start warns of a value outside), or as one word of a set
// (read_choice_key: the start warns of any other text and uses the first word).
enum class Kind { kText, kNumber, kBounded, kChoice };

// What a key is used with: a gateway's waiting-mode key only with timeout above 0,
// a TLS key only with tls=1 (the channel is served over plain TCP without it).
enum class Needs { kNothing, kTimeout, kTls };

struct Key {
  const char* name;
  unsigned where;
  Kind kind;
  int fallback, lo, hi;
  const char* const* choices = nullptr;  // kChoice: the words, ended by a null pointer
  Needs needs = Needs::kNothing;
  unsigned usedIn = 0;  // the channel types that use it, when fewer than `where`
};

// Every key the daemon reads from Telvor.ini, by where it may stand, with its
// default and range. A key added to the daemon is added here too: telvor --check
// reports every key not in this table as one the daemon does not read. The ranges
// are the ones the loading hands to read_bounded_key (a test holds the two together).
const Key kKeys[] = {
    {"count", kApp, Kind::kNumber, 0, 0, 0},
    {"trace", kApp, Kind::kChoice, 0, 0, 0, CAppKeys::kTraceChoices},
    {"keeplog", kApp, Kind::kChoice, 0, 0, 0, CAppKeys::kFlagChoices},
    {"reuse", kApp, Kind::kChoice, 0, 0, 0, CAppKeys::kFlagChoices},
    {"type", kChannels, Kind::kText, 0, 0, 0},
    {"ip", kChannels, Kind::kText, 0, 0, 0},
    {"port", kChannels, Kind::kNumber, 0, 0, 0},
    {"device", kChannels, Kind::kText, 0, 0, 0},
    {"baud", kChannels, Kind::kNumber, 9600, 0, 0},
    {"parity", kChannels, Kind::kText, 0, 0, 0},
    {"databit", kChannels, Kind::kNumber, 8, 0, 0},
    {"stopbit", kChannels, Kind::kNumber, 1, 0, 0},
    {"allow", kChannels, Kind::kText, 0, 0, 0},
    {"idle", kChannels, Kind::kBounded, 0, 1, 86400},
    {"timeout", kGateway, Kind::kBounded, 0, 0, CModbusTrans::kTimeoutMaxMs},
    {"retries", kGateway, Kind::kBounded, 0, 0, CModbusTrans::kRetriesMax},
    {"clients", kGateway, Kind::kBounded, 1, 1, CModbusTrans::kClientsMax},
    {"gap", kGateway, Kind::kBounded, 0, CModbusTrans::kGapMinUsec, CModbusTrans::kGapMaxUsec, nullptr, Needs::kTimeout},
    {"dbData", kDataServer, Kind::kText, 0, 0, 0},
    {"writes", kDataServer, Kind::kBounded, 1, 0, 1},
    {"clients", kDataServer, Kind::kBounded, 1, 1, CModbusDat0::kClientsMax},
    {"pace", kDataServer, Kind::kBounded, 1, 0, 1},
    {"tls", kChannels, Kind::kBounded, 0, 0, 1},
    {"cert", kChannels, Kind::kText, 0, 0, 0, nullptr, Needs::kTls},
    {"key", kChannels, Kind::kText, 0, 0, 0, nullptr, Needs::kTls},
    {"ca", kChannels, Kind::kText, 0, 0, 0, nullptr, Needs::kTls},
    // A start reads it only where functions are refused; on a bridge it stands with
    // the other TLS keys and is found unused there, not unknown.
    {"roles", kChannels, Kind::kText, 0, 0, 0, nullptr, Needs::kTls, kGateway | kDataServer},
    {"tlsdates", kChannels, Kind::kBounded, 1, 0, 1, nullptr, Needs::kTls},
};

// Sections a data server reads by key patterns of its own (a sensor type, a table's
// sub-tables): any key there may be read.
const char* const kFreeSections[] = {"SMS", "SMSubTables"};

const char* place_name(unsigned where) {
  switch (where) {
    case kApp: return "[App]";
    case kSerial: return "SeriaNet";
    case kGateway: return "ModbusNet";
    case kDataServer: return "ModbusDat0";
    default: return "channel";
  }
}

// The places of a mask of places, in table order: "ModbusNet, ModbusDat0".
std::string place_names(unsigned mask) {
  std::string places;
  for (unsigned bit = kApp; bit <= kDataServer; bit <<= 1) {
    if ((mask & bit) != 0) places += std::string(places.empty() ? "" : ", ") + place_name(bit);
  }
  return places;
}

bool same(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// The edits (insert, delete, change, swap of neighbours) from a to b, ignoring case;
// anything above limit counts as limit + 1.
size_t distance(const std::string& a, const std::string& b, size_t limit) {
  const std::string x = lower(a), y = lower(b);
  if ((x.size() > y.size() ? x.size() - y.size() : y.size() - x.size()) > limit) return limit + 1;
  std::vector<std::vector<size_t>> d(x.size() + 1, std::vector<size_t>(y.size() + 1));
  for (size_t i = 0; i <= x.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= y.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    for (size_t j = 1; j <= y.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return std::min(d[x.size()][y.size()], limit + 1);
}

// The closest of names to word, within 1 edit for a word of up to 4 letters and 2
// for a longer one; "" when none is that close.
std::string nearest(const std::string& word, const std::vector<std::string>& names) {
  const size_t limit = word.size() <= 4 ? 1 : 2;
  std::string best;
  size_t bestDistance = limit + 1;
  for (const std::string& name : names) {
    const size_t d = distance(word, name, limit);
    if (d < bestDistance) {
      bestDistance = d;
      best = name;
    }
  }
  return best;
}

// Where a section's keys may stand: kApp, a channel type, kChannels for a channel
// section of no known type, 0 for a section whose keys are all read, and ~0u for a
// section the daemon does not read.
unsigned place_of(const TelvorIni& ini, const std::string& section) {
  if (section.empty()) return ~0u;
  if (same(section, "App")) return kApp;
  for (const char* free : kFreeSections) {
    if (same(section, free)) return 0;
  }
  // A name the start forms with "T%d"; those past [App] count are the channel
  // check's to report.
  const std::string digits = section.size() > 1 ? section.substr(1) : "";
  if (tolower(static_cast<unsigned char>(section[0])) != 't' || digits.empty() || digits.size() > 9 ||
      strspn(digits.c_str(), "0123456789") != digits.size() || (digits[0] == '0' && digits.size() > 1)) {
    return ~0u;
  }
  const char* type = ini.GetValue(section.c_str(), "type", "");
  if (strcmp(type, "SeriaNet") == 0) return kSerial;
  if (strcmp(type, "ModbusNet") == 0) return kGateway;
  if (strcmp(type, "ModbusDat0") == 0) return kDataServer;
  return kChannels;
}

const Key* find_key(const std::string& name, unsigned where) {
  for (const Key& key : kKeys) {
    // A section of no known type (kChannels) is read for the keys of every type only.
    if ((key.where & where) == where && same(name, key.name)) return &key;
  }
  return nullptr;
}

std::string trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The findings of one file, gathered in one pass over its entries.
class Checker {
public:
  explicit Checker(const std::string& text) : m_ini(false, false, false) { m_ini.LoadData(text.data(), text.size()); }
  std::vector<Finding> Run(const std::vector<Entry>& entries);

private:
  void OnSection(const Entry& e);
  void OnKey(const Entry& e, bool last);
  void UnknownKey(const Entry& e, unsigned where);
  void CheckValue(const Entry& e, const Key& key, unsigned where);
  void CheckUse(const Entry& e, const Key& key, unsigned where);
  void Add(const Entry& e, const char* kind, const std::string& text) {
    m_findings.push_back({e.line, e.section, e.key, kind, text});
  }

  TelvorIni m_ini;  // the same text through the daemon's reader
  std::map<std::string, long> m_firstLine;  // lower-case "section" and "section\nkey"
  std::vector<Finding> m_findings;
};

std::vector<Finding> Checker::Run(const std::vector<Entry>& entries) {
  // The reader keeps the last value of a key: the last entry of each is the one read.
  std::map<std::string, size_t> lastOf;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].isSection) lastOf[lower(entries[i].section + "\n" + entries[i].key)] = i;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].isSection) {
      OnSection(entries[i]);
    } else {
      OnKey(entries[i], lastOf[lower(entries[i].section + "\n" + entries[i].key)] == i);
    }
  }
  return m_findings;
}

void Checker::OnSection(const Entry& e) {
  const auto seen = m_firstLine.emplace(lower(e.section), e.line);
  const unsigned where = place_of(m_ini, e.section);
  if (!seen.second) {
    if (where != ~0u) {
      Add(e, "repeated", "[" + e.section + "] given again (first at line " + std::to_string(seen.first->second) +
                             "): the reader merges it into the first, a key in both takes its later value");
    }
    return;
  }
  if (where != ~0u) return;
  if (!e.section.empty() && e.section.back() == '\n') {
    Add(e, "unknown", "[" + e.section.substr(0, e.section.size() - 1) +
                          " has no ']': the reader puts the keys below it in no section a start reads");
    return;
  }
  std::vector<std::string> names = {"App", "SMS", "SMSubTables"};
  const std::string close = nearest(e.section, names);
  Add(e, "unknown", "section [" + e.section + "] is not read by the daemon" +
                        (close.empty() ? std::string() : "; nearest known section: [" + close + "]"));
}

void Checker::OnKey(const Entry& e, bool last) {
  const unsigned where = place_of(m_ini, e.section);
  if (where == ~0u) {
    // A section not read is reported once, at its header.
    if (m_firstLine.count(lower(e.section)) == 0) {
      Add(e, "unknown", e.key + " stands before any section: not read by the daemon");
    }
    return;
  }
  const auto seen = m_firstLine.emplace(lower(e.section + "\n" + e.key), e.line);
  // Any key of a data server's catalogue sections may be read.
  const Key* key = where == 0 ? nullptr : find_key(e.key, where);
  if (where != 0 && key == nullptr) {
    UnknownKey(e, where);
    return;
  }
  if (!seen.second) {
    const char* used = m_ini.GetValue(e.section.c_str(), e.key.c_str(), "");
    Add(e, "repeated", "[" + e.section + "] " + e.key + " given again (first at line " +
                           std::to_string(seen.first->second) + "): the last, " + e.key + "=" + used + ", is used");
  }
  if (last && key != nullptr) CheckValue(e, *key, where);
}

void Checker::UnknownKey(const Entry& e, unsigned where) {
  std::string text = "[" + e.section + "] " + e.key + " is not read by the daemon";
  unsigned elsewhere = 0;
  for (const Key& key : kKeys) {
    if (same(e.key, key.name)) elsewhere |= key.where;
  }
  if (elsewhere != 0) {
    Add(e, "unknown", text + " in a " + place_name(where) + " section (read in " + place_names(elsewhere) + ")");
    return;
  }
  std::vector<std::string> names;
  for (const Key& key : kKeys) {
    if ((key.where & where) == where) names.push_back(key.name);
  }
  const std::string close = nearest(e.key, names);
  Add(e, "unknown", text + (close.empty() ? std::string() : "; nearest known key: " + close));
}

void Checker::CheckValue(const Entry& e, const Key& key, unsigned where) {
  const char* s = e.section.c_str();
  const bool number = m_ini.GetLongValue(s, e.key.c_str(), LONG_MIN) != LONG_MIN;
  const char* hint = e.value.find_first_of(";#") != std::string::npos ? " (the reader takes no inline comment)" : "";
  if (key.kind == Kind::kNumber && !number) {
    Add(e, "number", "[" + e.section + "] " + e.key + "=" + e.value + " is not a clean number; " +
                         std::to_string(key.fallback) + " used" + hint);
  }
  std::string warning;
  if (key.kind == Kind::kChoice) {
    read_choice_key(m_ini, s, e.key.c_str(), key.choices, key.fallback, &warning);
    if (!warning.empty()) Add(e, "range", warning + hint);
    return;
  }
  // A key's range and its use depend on the channel type, and it is read only for one.
  if ((where & (where - 1)) != 0) return;
  if (key.kind == Kind::kBounded) {
    read_bounded_key(m_ini, s, e.key.c_str(), key.lo, key.hi, key.fallback, &warning);
    if (!warning.empty()) Add(e, number ? "range" : "number", warning + hint);
  }
  CheckUse(e, key, where);
}

// A key read in a section of one type but not used there: by its type, or without
// the key it needs, which is read as the start reads it.
void Checker::CheckUse(const Entry& e, const Key& key, unsigned where) {
  const std::string written = "[" + e.section + "] " + e.key + "=" + e.value;
  if (key.usedIn != 0 && (key.usedIn & where) == 0) {
    Add(e, "unused", written + " is not used by a " + place_name(where) + " channel (used in " +
                         place_names(key.usedIn) + ")");
    return;
  }
  const char* needed = key.needs == Needs::kTimeout ? "timeout" : key.needs == Needs::kTls ? "tls" : nullptr;
  const Key* need = needed == nullptr ? nullptr : find_key(needed, where);
  if (need == nullptr) return;
  std::string ignored;
  const int on = read_bounded_key(m_ini, e.section.c_str(), need->name, need->lo, need->hi, need->fallback, &ignored);
  if (key.needs == Needs::kTimeout && on == 0) {
    Add(e, "unused", written + " is read but not used without timeout: the fixed pauses pace the line");
  }
  if (key.needs == Needs::kTls && on != 1) {
    Add(e, "unused", written + " is not used without tls=1: the channel is served over plain TCP");
  }
}

}  // namespace

std::vector<Entry> CCheckKeys::Scan(const std::string& text) {
  std::vector<Entry> entries;
  std::string section;
  long line = 0;
  // The reader ends lines at "\r\n", '\n' or '\r', and the text at a NUL byte.
  const size_t end = std::min(text.size(), text.find('\0'));
  for (size_t at = 0; at < end;) {
    size_t stop = text.find_first_of("\r\n", at);
    if (stop == std::string::npos || stop > end) stop = end;
    const std::string whole = trim(text.substr(at, stop - at));
    at = stop + (text.compare(stop, 2, "\r\n") == 0 ? 2 : 1);
    ++line;
    if (whole.empty() || whole[0] == ';' || whole[0] == '#') continue;
    if (whole[0] == '[') {
      const size_t close = whole.find(']');
      // Without its ']' the reader skips the line but keeps the name's start: the
      // keys below it go into a section of that name, the line end and more, that
      // no start reads. The name here ends at the line end.
      section = close == std::string::npos ? trim(whole.substr(1)) + "\n" : trim(whole.substr(1, close - 1));
      entries.push_back({line, true, section, "", ""});
      continue;
    }
    const size_t equals = whole.find('=');
    if (equals == std::string::npos || equals == 0) continue;  // no value, or no key: skipped
    entries.push_back({line, false, section, trim(whole.substr(0, equals)), trim(whole.substr(equals + 1))});
  }
  return entries;
}

std::vector<Finding> CCheckKeys::Check(const std::string& text) {
  std::vector<Finding> findings = Checker(text).Run(Scan(text));
  std::stable_sort(findings.begin(), findings.end(),
                   [](const Finding& a, const Finding& b) { return a.line < b.line; });
  return findings;
}

int CCheckKeys::Report(const char* path, bool csv, FILE* out) {
  CRegularFile file;
  if (!file.Open(path)) return -1;
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = file.Read(chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  if (n < 0) return -1;
  const std::vector<Finding> findings = Check(text);
  if (findings.empty()) return 0;
  if (csv) fprintf(out, "\nline,section,key,finding,text\n");
  for (const Finding& f : findings) {
    if (csv) {
      fprintf(out, "%ld,%s,%s,%s,%s\n", f.line, CChannelCheck::CsvField(f.section).c_str(),
              CChannelCheck::CsvField(f.key).c_str(), f.kind.c_str(), CChannelCheck::CsvField(f.text).c_str());
    } else {
      fprintf(out, "line %ld: %s\n", f.line, f.text.c_str());
    }
  }
  return static_cast<int>(findings.size());
}
