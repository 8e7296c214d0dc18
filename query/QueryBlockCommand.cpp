// block: a sensor's real-time block through function 4, one field a line.

#include "protocol/RegisterMap.h"
#include "query/QueryBlock.h"
#include "query/QueryCommands.h"
#include "query/QuerySensorFields.h"
#include "query/QueryText.h"

namespace query {

namespace {

// The header of a block: columns 0 to 7 of the sensor's row, a word each but
// column 5, DateUpd, a time of 4 bytes.
constexpr int kHeaderWordsBeforeTime = 5;
constexpr size_t kCol6At = 14;
constexpr size_t kCol7At = 16;


void AddWordRow(CTable& t, const std::string& name, int w) { t.Add({name, Dec(w), HexWord(w), SignedText(w)}); }

// The caller has checked that `d` holds the header.
void AddHeaderRows(CTable& t, const std::string& d) {
  for (int c = 0; c < kHeaderWordsBeforeTime; ++c) {
    AddWordRow(t, "col " + Dec(c), byteorder::get16(d, 2 * static_cast<size_t>(c)));
  }
  const int64_t when = UnitTime(d, kDateUpdAt);
  t.Add({"DateUpd", Dec(when), HexLong(when), TimeText(when)});
  AddWordRow(t, "col 6", byteorder::get16(d, kCol6At));
  AddWordRow(t, "col 7", byteorder::get16(d, kCol7At));
}

// Value fields from `start` in `bytes`, as many as fit whole; `used` says how many
// bytes they took, `fields` how many there were.
void AddValueRows(CTable& t, const std::string& bytes, int64_t start, bool cardLog, size_t& used, int& fields) {
  used = 0;
  fields = 0;
  for (int64_t j = start;; ++j) {
    const size_t size = FieldBytes(j, cardLog);
    if (used + size > bytes.size()) break;
    const std::string name = "field " + Dec(j);
    if (size == 4) {
      int64_t s = UnitTime(bytes, used);
      t.Add({name, Dec(s), HexLong(s), TimeText(s)});
    } else {
      AddWordRow(t, name, byteorder::get16(bytes, used));
    }
    used += size;
    ++fields;
  }
}

std::string BlockTitle(const SensorFields& f, int fields, int detailWords) {
  std::string title = "sensor " + Dec(f.sid) + " (register " + HexWord(f.Address()) + "): ";
  if (fields == 0) {
    title += "no value field";
  } else if (fields == 1) {
    title += "value field " + Dec(f.start);
  } else {
    title += "value fields " + Dec(f.start) + " to " + Dec(f.start + fields - 1);
  }
  return title + ", " + Dec(detailWords) + (detailWords == 1 ? " detail word" : " detail words");
}


// Block `d` of the fields asked for, whose last `detailBytes` are detail words.
void PrintBlock(Run& r, const SensorFields& f, const std::string& d, size_t detailBytes) {
  const size_t behindHeader = d.size() - regmap::kBlockHeaderBytes;  // CheckBlock: the header is there
  const size_t valueBytes = behindHeader >= detailBytes ? behindHeader - detailBytes : 0;
  CTable t({"field", "value", "hex", "text"});
  AddHeaderRows(t, d);
  size_t used = 0;
  int fields = 0;
  AddValueRows(t, d.substr(regmap::kBlockHeaderBytes, valueBytes), f.start, r.opt.cardLog, used, fields);
  int detailWords = 0;
  for (size_t at = regmap::kBlockHeaderBytes + used; at + 1 < d.size(); at += 2) {
    AddWordRow(t, "detail " + Dec(detailWords++), byteorder::get16(d, at));
  }
  r.Print(t, BlockTitle(f, fields, detailWords));
}

}  // namespace

int CheckBlock(Run& r, const Answer& a) {
  if (a.data.size() >= regmap::kBlockHeaderBytes && a.data.size() % 2 == 0) return kExitOk;
  return r.Malformed("a real-time block of " + Dec(static_cast<int64_t>(a.data.size())) + " bytes");
}

int MeasureDetail(Run& r, const SensorFields& f, size_t& detailBytes) {
  Answer a;
  int rc = r.Ask(regmap::kFcReadInput, Registers(f.Address(), 0), a);
  if (rc != kExitOk) return rc;
  rc = CheckBlock(r, a);
  if (rc != kExitOk) return rc;
  detailBytes = a.data.size() - regmap::kBlockHeaderBytes;
  return kExitOk;
}

int Block(Run& r) {
  const std::vector<std::string>& args = r.opt.args;
  if (args.size() != 1 && args.size() != 3) return Usage("block needs SID, or SID START COUNT");
  SensorFields f;
  std::string e = ParseSid("block", args[0], f);
  if (e.empty() && args.size() == 3) e = ParseFieldRange("block", args[1], args[2], f);
  if (!e.empty()) return Usage(e);
  // What the second read has beyond the detail words are the value fields. --raw
  // shows the answer alone.
  size_t detailBytes = 0;
  int rc;
  if (!r.raw() && f.count > 0) {
    rc = MeasureDetail(r, f, detailBytes);
    if (rc != kExitOk) return rc;
  }
  Answer a;
  rc = r.Ask(regmap::kFcReadInput, Registers(f.Address(), static_cast<int>(f.count)), a);
  if (rc != kExitOk) return rc;
  rc = CheckBlock(r, a);
  if (rc != kExitOk || r.raw()) return rc;
  // With no value field asked for, everything behind the header is detail.
  if (f.count == 0) detailBytes = a.data.size() - regmap::kBlockHeaderBytes;
  PrintBlock(r, f, a.data, detailBytes);
  return kExitOk;
}

}  // namespace query
