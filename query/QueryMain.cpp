// telvor-query: asks a unit's data server (the "ModbusDat0" channel of telvor) what
// it holds, and writes to it, from the command line. See docs/telvor-query.md.

#include <modbus.h>
#include <stdint.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "QueryArgs.h"
#include "QueryClient.h"
#include "QueryOutput.h"

namespace query {
namespace {

const char kProgram[] = "telvor-query";

const char kHelp[] =
    "Usage: telvor-query [OPTIONS] COMMAND [ARGUMENTS]\n"
    "\n"
    "Asks the data server of a telvor unit (Modbus TCP) what it holds, and writes to\n"
    "it: the sensor list, a sensor's current values, its stored history, the clock.\n"
    "\n"
    "Commands:\n"
    "  count                    how many sensors the unit lists\n"
    "  list                     the sensor list: position, SID, and the register of\n"
    "                           the sensor's block (SID x 256) for other Modbus tools\n"
    "  time                     the unit's clock, and how far it is from the clock\n"
    "                           of this computer\n"
    "  block SID [START COUNT]  a sensor's real-time block: the header fields (col 0\n"
    "                           to col 7; col 5 is DateUpd, the time of the values,\n"
    "                           shown as local date and time), value fields START to\n"
    "                           START+COUNT-1 (default: all), then the detail words\n"
    "                           of the sensor's sub-tables\n"
    "  history SID FROM TO [START COUNT]\n"
    "                           the sensor's stored records with times from FROM to\n"
    "                           TO (both included), newest first, one line per\n"
    "                           record, value fields START to START+COUNT-1\n"
    "                           (default: all)\n"
    "  write REG VALUE          write one register (function 6); the unit passes it\n"
    "                           to its main service\n"
    "  write-multi REG BYTE...  write bytes from register REG on (function 16), as\n"
    "                           many registers as half the bytes, rounded up\n"
    "  set-time [TIME]          set the unit's clock to TIME (default: now, this\n"
    "                           computer's time)\n"
    "\n"
    "Options (before or after the command):\n"
    "  --host HOST     the unit's address (default 127.0.0.1)\n"
    "  --port PORT     the data server's TCP port (default 502)\n"
    "  --unit ID       Modbus unit identifier, 0 to 255 (default 1)\n"
    "  --timeout SEC   seconds to wait for the connection and for each answer\n"
    "                  (default 3; 0.5 is allowed)\n"
    "  --csv           comma-separated output, for spreadsheets\n"
    "  --raw           every answer frame in hexadecimal, one line each\n"
    "  --card-log      the sensor is a card reader (table tbCardLog): its value\n"
    "                  field 4 is a time of 4 bytes, shown as date and time\n"
    "  -h, --help      this text\n"
    "  --version       the version\n"
    "\n"
    "Numbers are decimal, or hexadecimal after 0x: SID 0x05, REG 0x8003. A SID is\n"
    "0 to 255, START 0 to 255, COUNT 0 to 65535, a byte 0 to 255, a VALUE 0 to\n"
    "65535 (or -32768 to -1). A TIME is seconds since 1970-01-01 00:00 UTC, \"now\",\n"
    "or local date and time \"YYYY-MM-DD hh:mm:ss\" (\"YYYY-MM-DD hh:mm\" and\n"
    "\"YYYY-MM-DD\" too): quote it, it holds a blank.\n"
    "\n"
    "An error answer is printed with its meaning. The data server serves one client\n"
    "at a time: while another client is connected, this one gets no answer.\n"
    "\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  another failure (the output could not be written)\n"
    "  2  the command line is wrong\n"
    "  3  connection refused or failed, or closed before the answer came\n"
    "  4  time-out: no whole answer within --timeout\n"
    "  5  the unit answered with an error (printed with its meaning)\n"
    "  6  the answer is malformed (it does not fit the request)\n"
    "\n"
    "Examples:\n"
    "  telvor-query --host 192.168.1.20 --port 30100 list\n"
    "  telvor-query --host 192.168.1.20 --port 30100 block 5\n"
    "  telvor-query --port 30100 --csv history 1 \"2024-06-10 08:00\" now\n"
    "  telvor-query --port 30100 write 0x8003 1\n"
    "  telvor-query --port 30100 set-time now\n";

constexpr int kFc3 = MODBUS_FC_READ_HOLDING_REGISTERS;
constexpr int kFc4 = MODBUS_FC_READ_INPUT_REGISTERS;
constexpr int kFc6 = MODBUS_FC_WRITE_SINGLE_REGISTER;
constexpr int kFc16 = MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
constexpr int kFcHistory = 0x41;  // the data server's own: history records in a time window
constexpr int kCountRegister = 0x8000;
constexpr int kClockRegister = 0x8002;
constexpr int kAnswerDataMax = 20478;  // the data server never sends more data at once
constexpr int kListChunk = kAnswerDataMax / 2;
constexpr int kHistoryRecordsMax = 1500;
constexpr int kBlockHeaderBytes = 18;
constexpr int kCardLogTimeField = 4;
constexpr int kAllFields = 0xFFFF;

std::string Word(int v) { return std::string{static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }
std::string Long(int64_t v) { return Word(static_cast<int>((v >> 16) & 0xFFFF)) + Word(static_cast<int>(v & 0xFFFF)); }

int WordAt(const std::string& s, size_t at) {
  return (static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]);
}

// A 4-byte time of the server: seconds since 1970 UTC, signed 32-bit.
int64_t TimeAt(const std::string& s, size_t at) {
  uint32_t u = (static_cast<uint32_t>(WordAt(s, at)) << 16) | static_cast<uint32_t>(WordAt(s, at + 2));
  return static_cast<int64_t>(static_cast<int32_t>(u));
}

std::string Dec(int64_t v) { return std::to_string(static_cast<long long>(v)); }

std::string HexWord(int v) {
  char t[16];
  snprintf(t, sizeof t, "0x%04X", v & 0xFFFF);
  return t;
}

std::string HexLong(int64_t v) {
  char t[16];
  snprintf(t, sizeof t, "0x%08X", static_cast<unsigned>(static_cast<uint32_t>(v)));
  return t;
}

// The database stores -1 where its time text could not be read.
std::string TimeText(int64_t seconds) {
  if (seconds == -1) return "no valid time";
  std::string t = LocalTimeText(seconds);
  return t.empty() ? "not a local time here" : t;
}

void Complain(const std::string& text) { fprintf(stderr, "%s: %s\n", kProgram, text.c_str()); }

int Usage(const std::string& text) {
  Complain(text);
  fprintf(stderr, "Run '%s --help' for the commands and options.\n", kProgram);
  return kExitUsage;
}

// The meaning of an error answer to a request of `function`.
std::string ErrorMeaning(int function, const Answer& a) {
  if (a.oneByteCode) {
    static const std::map<int, std::string> standard = {
        {1, "illegal function: the server does not know this function code"},
        {2, "illegal data address"},
        {3, "illegal data value"},
        {4, "server device failure"},
        {5, "acknowledge: the request takes long"},
        {6, "server device busy"},
        {8, "memory parity error"},
        {10, "gateway path unavailable"},
        {11, "gateway target device failed to respond"},
    };
    auto it = standard.find(a.code);
    return "Modbus exception " + Dec(a.code) + ": " + (it != standard.end() ? it->second : "not a standard code");
  }
  if (a.code == 0xFFFF) {
    switch (function) {
      case kFc3:
        return "no sensor at that position of the list (the list is shorter, or empty)";
      case kFc4:
        return "the real-time read failed three times (database busy or failing; see the unit's trace log)";
      case kFcHistory:
        return "the history read failed three times (database busy or failing; see the unit's trace log)";
      case kFc6:
        return "the unit has no message queue to its main service: the write was not passed on";
      case kFc16:
        return "the register does not take this write: function 16 goes to 0x8002 (the clock: 2 registers, "
               "4 bytes), 0x8003 or 0x8004";
      default:
        return "the data server refused the request";
    }
  }
  const bool history = function == kFcHistory;
  const char* db = history ? "history" : "real-time";
  switch (a.code) {
    case 1:
      return "unknown sensor: the SID is not in the unit's sensor list";
    case 4:
      return history ? "the sensor's history table has no value field"
                     : "the sensor's row has fewer than 8 columns (its table is broken)";
    case 5:
      return "the sensor's type has no table ([SMS] of the unit's Telvor.ini), or its table name is too long";
    case 6:
      return std::string("the data server has no handle on the ") + db + " database";
    case 7:
      if (!history) return "the sensor has no row in its table of the real-time database";
      break;
    case 8:
      return std::string("the ") + db + " database cannot be opened";
    case 9:
      if (history) return "the request carried no time window";
      break;
    default:
      break;
  }
  return "an error code this client does not know";
}

struct Run {
  Options opt;
  CQueryClient client;
  bool connected = false;

  explicit Run(const Options& o) : opt(o), client(o.host, o.port, o.unit, o.timeoutMs) {
    if (opt.mode == OutputMode::Raw) {
      client.onFrame = [](const std::string& frame) { printf("%s\n", HexBytes(frame).c_str()); };
    }
  }

  bool table() const { return opt.mode == OutputMode::Table; }
  bool raw() const { return opt.mode == OutputMode::Raw; }

  // One request and its answer; an error answer is reported with its meaning.
  // Connects on the first request, so that a wrong command line never reaches
  // the unit.
  int Ask(int function, const std::string& body, Answer& a) {
    std::string error;
    if (!connected) {
      int rc = client.Connect(error);
      if (rc != kExitOk) {
        Complain(error);
        return rc;
      }
      connected = true;
    }
    int rc = client.Ask(function, body, a, error);
    if (rc != kExitOk) {
      Complain(error);
      return rc;
    }
    if (a.error) {
      // The dispatcher's own refusal is known by its bytes, FF FF; the reads' codes by number.
      char code[32];
      if (!a.oneByteCode && a.code == 0xFFFF) {
        snprintf(code, sizeof code, "FF FF");
      } else {
        snprintf(code, sizeof code, "%d", a.code);
      }
      char head[96];
      snprintf(head, sizeof head, "error answer (function 0x%02X, code %s): ", a.function, code);
      Complain(head + ErrorMeaning(function, a));
      return kExitErrorAnswer;
    }
    return kExitOk;
  }

  int Malformed(const std::string& text) {
    Complain(text);
    return kExitMalformed;
  }

  void Print(const CTable& t, const std::string& title = "") {
    if (raw()) return;
    if (table() && !title.empty()) printf("%s\n", title.c_str());
    fputs(table() ? t.Aligned().c_str() : t.Csv().c_str(), stdout);
  }
};

// ---------------------------------------------------------------------------------
// The commands. Each returns an exit status.

int ReadCount(Run& r, int& count) {
  Answer a;
  int rc = r.Ask(kFc3, Word(kCountRegister) + Word(1), a);
  if (rc != kExitOk) return rc;
  if (a.data.size() != 2) return r.Malformed("the sensor count has " + Dec(static_cast<int64_t>(a.data.size())) +
                                             " bytes, not 2");
  count = WordAt(a.data, 0);
  return kExitOk;
}

int Count(Run& r) {
  int count = 0;
  int rc = ReadCount(r, count);
  if (rc != kExitOk) return rc;
  CTable t({"sensors"});
  t.Add({Dec(count)});
  r.Print(t);
  return kExitOk;
}

int List(Run& r) {
  int count = 0;
  int rc = ReadCount(r, count);
  if (rc != kExitOk) return rc;
  // Addresses from 0x8000 on are the count and clock registers, not list positions.
  int readable = count < kCountRegister ? count : kCountRegister;
  std::vector<int> sids;
  while (static_cast<int>(sids.size()) < readable) {
    int from = static_cast<int>(sids.size());
    int want = readable - from < kListChunk ? readable - from : kListChunk;
    Answer a;
    rc = r.Ask(kFc3, Word(from) + Word(want), a);
    if (rc != kExitOk) return rc;
    if (a.data.empty() || a.data.size() % 2 != 0 || a.data.size() > 2u * static_cast<size_t>(want)) {
      return r.Malformed("a sensor list answer of " + Dec(static_cast<int64_t>(a.data.size())) + " bytes for " +
                         Dec(want) + " sensors");
    }
    for (size_t i = 0; i < a.data.size(); i += 2) sids.push_back(WordAt(a.data, i));
  }
  if (count > readable) {
    Complain("the unit lists " + Dec(count) + " sensors; positions from 32768 on cannot be read (their addresses "
             "are the count and clock registers)");
  }
  CTable t({"position", "sid", "register"});
  for (size_t i = 0; i < sids.size(); ++i) {
    // The block of a sensor is addressed by its SID in the address's high byte.
    t.Add({Dec(static_cast<int64_t>(i)), Dec(sids[i]), sids[i] <= 0xFF ? HexWord(sids[i] << 8) : "-"});
  }
  if (r.table() && sids.empty()) {
    printf("the unit lists no sensors\n");
    return kExitOk;
  }
  r.Print(t);
  return kExitOk;
}

int Time(Run& r) {
  Answer a;
  int rc = r.Ask(kFc3, Word(kClockRegister) + Word(2), a);
  if (rc != kExitOk) return rc;
  const int64_t here = NowSeconds();
  if (a.data.size() != 4) return r.Malformed("the clock answer has " + Dec(static_cast<int64_t>(a.data.size())) +
                                             " bytes, not 4");
  const int64_t unit = TimeAt(a.data, 0);
  const int64_t diff = unit - here;
  CTable t({"seconds", "local time", "unit - this computer"});
  t.Add({Dec(unit), TimeText(unit), (diff > 0 ? "+" : "") + Dec(diff) + " s"});
  r.Print(t);
  return kExitOk;
}

// Value fields from `start` in `bytes`: 2 bytes each, 4 for the card log's time.
void AddValueRows(CTable& t, const std::string& bytes, int start, bool cardLog, size_t& used, int& fields) {
  used = 0;
  fields = 0;
  for (int j = start;; ++j) {
    const bool isTime = cardLog && j == kCardLogTimeField;
    const size_t size = isTime ? 4 : 2;
    if (used + size > bytes.size()) break;
    const std::string name = "field " + Dec(j);
    if (isTime) {
      int64_t s = TimeAt(bytes, used);
      t.Add({name, Dec(s), HexLong(s), TimeText(s)});
    } else {
      int w = WordAt(bytes, used);
      t.Add({name, Dec(w), HexWord(w), w >= 0x8000 ? "signed " + Dec(w - 0x10000) : ""});
    }
    used += size;
    ++fields;
  }
}

void AddWordRow(CTable& t, const std::string& name, int w) {
  t.Add({name, Dec(w), HexWord(w), w >= 0x8000 ? "signed " + Dec(w - 0x10000) : ""});
}

int Block(Run& r) {
  const std::vector<std::string>& args = r.opt.args;
  if (args.size() != 1 && args.size() != 3) return Usage("block needs SID, or SID START COUNT");
  int64_t sid = 0, start = 0, count = kAllFields;
  if (!ParseNumber(args[0], 0, 255, sid)) return Usage("block: SID must be 0 to 255, not '" + args[0] + "'");
  if (args.size() == 3) {
    if (!ParseNumber(args[1], 0, 255, start)) return Usage("block: START must be 0 to 255, not '" + args[1] + "'");
    if (!ParseNumber(args[2], 0, 65535, count)) {
      return Usage("block: COUNT must be 0 to 65535, not '" + args[2] + "'");
    }
  }
  const int address = static_cast<int>((sid << 8) | start);
  // The block holds no mark between the value fields and the detail words. A first
  // read with no value field measures the detail words; what the second read has
  // beyond them are the value fields. --raw shows the answer alone.
  size_t detailBytes = 0;
  Answer a;
  int rc;
  if (!r.raw() && count > 0) {
    rc = r.Ask(kFc4, Word(address) + Word(0), a);
    if (rc != kExitOk) return rc;
    if (a.data.size() < kBlockHeaderBytes || a.data.size() % 2 != 0) {
      return r.Malformed("a real-time block of " + Dec(static_cast<int64_t>(a.data.size())) + " bytes");
    }
    detailBytes = a.data.size() - kBlockHeaderBytes;
  }
  rc = r.Ask(kFc4, Word(address) + Word(static_cast<int>(count)), a);
  if (rc != kExitOk) return rc;
  const std::string& d = a.data;
  if (d.size() < kBlockHeaderBytes || d.size() % 2 != 0) {
    return r.Malformed("a real-time block of " + Dec(static_cast<int64_t>(d.size())) + " bytes");
  }
  if (r.raw()) return kExitOk;
  if (count == 0) detailBytes = d.size() - kBlockHeaderBytes;
  size_t valueBytes = 0;
  if (d.size() - kBlockHeaderBytes >= detailBytes) valueBytes = d.size() - kBlockHeaderBytes - detailBytes;

  CTable t({"field", "value", "hex", "text"});
  for (int c = 0; c < 5; ++c) AddWordRow(t, "col " + Dec(c), WordAt(d, 2 * static_cast<size_t>(c)));
  const int64_t when = TimeAt(d, 10);
  t.Add({"DateUpd", Dec(when), HexLong(when), TimeText(when)});
  AddWordRow(t, "col 6", WordAt(d, 14));
  AddWordRow(t, "col 7", WordAt(d, 16));
  size_t used = 0;
  int fields = 0;
  AddValueRows(t, d.substr(kBlockHeaderBytes, valueBytes), static_cast<int>(start), r.opt.cardLog, used, fields);
  const size_t detailAt = kBlockHeaderBytes + used;
  int detailWords = 0;
  for (size_t at = detailAt; at + 1 < d.size(); at += 2) AddWordRow(t, "detail " + Dec(detailWords++), WordAt(d, at));

  std::string title = "sensor " + Dec(sid) + " (register " + HexWord(address) + "): ";
  if (fields == 0) {
    title += "no value field";
  } else if (fields == 1) {
    title += "value field " + Dec(start);
  } else {
    title += "value fields " + Dec(start) + " to " + Dec(start + fields - 1);
  }
  title += ", " + Dec(detailWords) + (detailWords == 1 ? " detail word" : " detail words");
  r.Print(t, title);
  return kExitOk;
}

int History(Run& r) {
  const std::vector<std::string>& args = r.opt.args;
  if (args.size() != 3 && args.size() != 5) return Usage("history needs SID FROM TO, or SID FROM TO START COUNT");
  int64_t sid = 0, start = 0, count = kAllFields, from = 0, to = 0;
  if (!ParseNumber(args[0], 0, 255, sid)) return Usage("history: SID must be 0 to 255, not '" + args[0] + "'");
  std::string e = ParseTime(args[1], from);
  if (!e.empty()) return Usage("history: FROM " + e);
  e = ParseTime(args[2], to);
  if (!e.empty()) return Usage("history: TO " + e);
  if (args.size() == 5) {
    if (!ParseNumber(args[3], 0, 255, start)) return Usage("history: START must be 0 to 255, not '" + args[3] + "'");
    if (!ParseNumber(args[4], 0, 65535, count)) {
      return Usage("history: COUNT must be 0 to 65535, not '" + args[4] + "'");
    }
  }
  const int address = static_cast<int>((sid << 8) | start);
  Answer a;
  int rc = r.Ask(kFcHistory, Word(address) + Word(static_cast<int>(count)) + Long(from) + Long(to), a);
  if (rc != kExitOk) return rc;
  const std::string& d = a.data;
  if (d.size() < 4) return r.Malformed("a history answer of " + Dec(static_cast<int64_t>(d.size())) + " bytes");
  const int records = WordAt(d, 0);
  const int registers = WordAt(d, 2);
  const size_t recordBytes = 2 * static_cast<size_t>(registers);
  if (records > 0 && (registers < 2 || 4 + recordBytes * static_cast<size_t>(records) != d.size())) {
    return r.Malformed("a history answer of " + Dec(static_cast<int64_t>(d.size())) + " bytes for " + Dec(records) +
                       " records of " + Dec(registers) + " registers");
  }
  if (records == 0 && d.size() != 4) {
    return r.Malformed("a history answer with no record but " + Dec(static_cast<int64_t>(d.size())) + " bytes");
  }
  if (r.raw()) return kExitOk;

  // The columns follow the first record's layout; all records have the same.
  std::vector<std::string> headers = {"time", "seconds"};
  std::vector<size_t> sizes;
  size_t used = 0;
  for (int j = static_cast<int>(start); records > 0; ++j) {
    size_t size = r.opt.cardLog && j == kCardLogTimeField ? 4 : 2;
    if (4 + used + size > recordBytes) break;
    headers.push_back("field " + Dec(j));
    sizes.push_back(size);
    used += size;
  }
  CTable t(headers);
  int64_t newest = 0, oldest = 0;
  for (int n = 0; n < records; ++n) {
    size_t at = 4 + recordBytes * static_cast<size_t>(n);
    int64_t when = TimeAt(d, at);
    if (n == 0) newest = when;
    oldest = when;
    std::vector<std::string> row = {TimeText(when), Dec(when)};
    at += 4;
    for (size_t size : sizes) {
      row.push_back(size == 4 ? TimeText(TimeAt(d, at)) : Dec(WordAt(d, at)));
      at += size;
    }
    t.Add(row);
  }
  std::string title;
  if (records == 0) {
    title = "sensor " + Dec(sid) + ": no records from " + TimeText(from) + " to " + TimeText(to);
    if (r.table()) {
      printf("%s\n", title.c_str());
      return kExitOk;
    }
  } else {
    title = "sensor " + Dec(sid) + ": " + Dec(records) + (records == 1 ? " record" : " records") + ", " +
            TimeText(newest) + " back to " + TimeText(oldest);
  }
  r.Print(t, title);
  // The server sends at most 1500 records and 20478 bytes in one answer.
  if (records >= kHistoryRecordsMax || (records > 0 && d.size() + recordBytes > kAnswerDataMax)) {
    Complain("the answer is as long as the data server sends: older records of the window may be missing; ask "
             "again with TO before " + TimeText(oldest) + " (" + Dec(oldest) + ")");
  }
  return kExitOk;
}

int Write(Run& r) {
  const std::vector<std::string>& args = r.opt.args;
  if (args.size() != 2) return Usage("write needs REG VALUE");
  int64_t reg = 0, value = 0;
  if (!ParseNumber(args[0], 0, 65535, reg)) return Usage("write: REG must be 0 to 65535, not '" + args[0] + "'");
  if (!ParseNumber(args[1], -32768, 65535, value)) {
    return Usage("write: VALUE must be 0 to 65535 (or -32768 to -1), not '" + args[1] + "'");
  }
  const int v = static_cast<int>(value & 0xFFFF);
  Answer a;
  int rc = r.Ask(kFc6, Word(static_cast<int>(reg)) + Word(v), a);
  if (rc != kExitOk) return rc;
  if (WordAt(a.data, 0) != reg || WordAt(a.data, 2) != v) {
    return r.Malformed("the unit echoed register " + HexWord(WordAt(a.data, 0)) + " value " +
                       HexWord(WordAt(a.data, 2)) + ", not what was written");
  }
  CTable t({"register", "value", "hex"});
  t.Add({HexWord(static_cast<int>(reg)), Dec(v), HexWord(v)});
  r.Print(t);
  return kExitOk;
}

int WriteMulti(Run& r) {
  const std::vector<std::string>& args = r.opt.args;
  if (args.size() < 2) return Usage("write-multi needs REG and at least one BYTE");
  if (args.size() > 256) return Usage("write-multi takes at most 255 bytes (the count is one byte)");
  int64_t reg = 0;
  if (!ParseNumber(args[0], 0, 65535, reg)) {
    return Usage("write-multi: REG must be 0 to 65535, not '" + args[0] + "'");
  }
  std::string bytes;
  for (size_t i = 1; i < args.size(); ++i) {
    int64_t b = 0;
    if (!ParseNumber(args[i], 0, 255, b)) return Usage("write-multi: a BYTE is 0 to 255, not '" + args[i] + "'");
    bytes += static_cast<char>(b);
  }
  const int quantity = static_cast<int>((bytes.size() + 1) / 2);
  Answer a;
  int rc = r.Ask(kFc16, Word(static_cast<int>(reg)) + Word(quantity) + static_cast<char>(bytes.size()) + bytes, a);
  if (rc != kExitOk) return rc;
  CTable t({"register", "registers", "bytes", "answer"});
  t.Add({HexWord(static_cast<int>(reg)), Dec(quantity), Dec(static_cast<int64_t>(bytes.size())), HexBytes(a.data)});
  r.Print(t);
  return kExitOk;
}

int SetTime(Run& r) {
  const std::vector<std::string>& args = r.opt.args;
  if (args.size() > 1) return Usage("set-time takes one TIME at most");
  int64_t when = 0;
  std::string e = ParseTime(args.empty() ? "now" : args[0], when);
  if (!e.empty()) return Usage("set-time: " + e);
  Answer a;
  int rc = r.Ask(kFc16, Word(kClockRegister) + Word(2) + static_cast<char>(4) + Long(when), a);
  if (rc != kExitOk) return rc;
  if (a.data.size() != 4) {
    return r.Malformed("the clock answer has " + Dec(static_cast<int64_t>(a.data.size())) + " bytes, not 4");
  }
  const int64_t unit = TimeAt(a.data, 0);
  CTable t({"sent", "sent local time", "unit now", "unit local time"});
  t.Add({Dec(when), TimeText(when), Dec(unit), TimeText(unit)});
  r.Print(t);
  return kExitOk;
}

int Main(int argc, char** argv) {
  Options opt;
  std::string e = ParseOptions(argc, argv, opt);
  if (!e.empty()) return Usage(e);
  if (opt.help) {
    fputs(kHelp, stdout);
    return kExitOk;
  }
  if (opt.version) {
    printf("%s %s\n", kProgram, TELVOR_VERSION);
    return kExitOk;
  }
  if (opt.command.empty()) return Usage("no command given");

  struct Command {
    int (*run)(Run&);
    bool takesArguments;
  };
  static const std::map<std::string, Command> commands = {
      {"count", {Count, false}},         {"list", {List, false}},         {"time", {Time, false}},
      {"block", {Block, true}},          {"history", {History, true}},    {"write", {Write, true}},
      {"write-multi", {WriteMulti, true}}, {"set-time", {SetTime, true}},
  };
  auto it = commands.find(opt.command);
  if (it == commands.end()) return Usage("unknown command '" + opt.command + "'");
  if (!it->second.takesArguments && !opt.args.empty()) return Usage(opt.command + " takes no arguments");

  Run run(opt);
  int rc = it->second.run(run);
  if (fflush(stdout) != 0 || ferror(stdout)) {
    Complain("cannot write the output");
    if (rc == kExitOk) rc = kExitFailure;
  }
  return rc;
}

}  // namespace
}  // namespace query

// SIGPIPE keeps its default: output piped into `head` ends the client quietly, as
// it does other tools. The connection's sends never raise it (MSG_NOSIGNAL).
int main(int argc, char** argv) { return query::Main(argc, argv); }
