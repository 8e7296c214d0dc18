// history: a sensor's stored records in a time window through function 0x41, one
// line a record; with --all window after window to the window's start, with --plot
// also as a picture.

#include <algorithm>
#include <vector>

#include "query/QueryCommands.h"
#include "query/QueryHistoryPlot.h"
#include "query/QueryHistoryReader.h"
#include "query/QueryInterrupt.h"
#include "query/QueryOutputFile.h"
#include "query/QueryText.h"

namespace query {

namespace {

std::string ParseHistoryArgs(const std::vector<std::string>& args, SensorFields& f, Window& w) {
  std::string e = ParseSid("history", args[0], f);
  if (!e.empty()) return e;
  e = ParseTime(args[1], w.from);
  if (!e.empty()) return "history: FROM " + e;
  e = ParseTime(args[2], w.to);
  if (!e.empty()) return "history: TO " + e;
  return args.size() == 5 ? ParseFieldRange("history", args[3], args[4], f) : "";
}

std::string RecordsText(size_t n) { return Dec(static_cast<int64_t>(n)) + (n == 1 ? " record" : " records"); }

// Prints the records, one row each.
void PrintRecords(Run& r, const SensorFields& f, const Window& w, const CHistoryReader& reader) {
  const std::vector<HistoryRecord>& records = reader.records();
  const std::vector<FieldColumn> columns = FieldColumns(f, r.opt.cardLog, reader.recordBytes());
  std::vector<std::string> headers = {"time", "seconds"};
  for (const FieldColumn& c : columns) headers.push_back("field " + Dec(c.field));
  CTable t(headers);
  for (const HistoryRecord& rec : records) {
    std::vector<std::string> row = {TimeText(rec.when), Dec(rec.when)};
    for (const FieldColumn& c : columns) row.push_back(FieldCell(rec, c, r.opt.signedWords));
    t.Add(row);
  }
  if (records.empty()) {
    const std::string title = "sensor " + Dec(f.sid) + ": no records from " + TimeText(w.from) + " to " +
                              TimeText(w.to);
    if (r.table()) {
      printf("%s\n", title.c_str());
      return;
    }
    r.Print(t, title);
    return;
  }
  r.Print(t, "sensor " + Dec(f.sid) + ": " + RecordsText(records.size()) + ", " + TimeText(records.front().when) +
                 " back to " + TimeText(records.back().when));
}

// The picture of the records' value fields (a time field of the card log is left out).
std::string PlotOf(Run& r, const SensorFields& f, const Window& w, const CHistoryReader& reader) {
  const std::vector<HistoryRecord>& records = reader.records();
  std::vector<int64_t> times;
  for (auto it = records.rbegin(); it != records.rend(); ++it) times.push_back(it->when);
  std::vector<PlotSeries> series;
  for (const FieldColumn& c : FieldColumns(f, r.opt.cardLog, reader.recordBytes())) {
    if (c.bytes != 2) continue;
    PlotSeries s{"field " + Dec(c.field), {}};
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      // FieldColumns keeps the column inside every record's fields.
      s.values.push_back(static_cast<double>(WordValue(byteorder::get16(it->fields, c.at), r.opt.signedWords)));
    }
    series.push_back(s);
  }
  const std::string title = "sensor " + Dec(f.sid) + ": " + TimeText(w.from) + " to " + TimeText(w.to);
  std::string subtitle = records.empty() ? "no records" : RecordsText(records.size());
  if (r.opt.signedWords) subtitle += ", words read as signed numbers";
  return CHistoryPlot(title, subtitle).Svg(times, series);
}

// What was read, as text and as the picture; `rc` is the read's status.
int Finish(Run& r, const SensorFields& f, const Window& w, const CHistoryReader& reader, int rc) {
  if (!r.raw()) PrintRecords(r, f, w, reader);
  if (rc == kExitInterrupted) {
    Complain("interrupted: records from " + TimeText(reader.reached()) + " (" + Dec(reader.reached()) +
             ") back were not read");
  }
  if (!r.raw() && reader.cut()) {
    const int64_t oldest = reader.records().back().when;
    Complain("the answer is as long as the data server sends: older records of the window may be missing; ask "
             "again with TO before " + TimeText(oldest) + " (" + Dec(oldest) + "), or use --all");
  }
  if (!r.opt.plot.empty()) {
    const std::string e = WriteOutputFile(r.opt.plot, PlotOf(r, f, w, reader));
    if (!e.empty()) {
      Complain(e);
      if (rc == kExitOk) rc = kExitFailure;
    }
  }
  return rc;
}

}  // namespace

int History(Run& r) {
  const std::vector<std::string>& args = r.opt.args;
  if (args.size() != 3 && args.size() != 5) return Usage("history needs SID FROM TO, or SID FROM TO START COUNT");
  SensorFields f;
  Window w;
  std::string e = ParseHistoryArgs(args, f, w);
  if (!e.empty()) return Usage(e);
  if (!r.opt.plot.empty()) {
    e = CheckOutputPath(r.opt.plot);
    if (!e.empty()) {
      Complain(e);
      return kExitFailure;
    }
  }
  CHistoryReader reader(r, f, w);
  if (!r.opt.all) {
    int rc = reader.ReadOne();
    return rc == kExitOk ? Finish(r, f, w, reader, rc) : rc;
  }
  // What was read is printed also when the read stops early (Ctrl-C, a second too
  // full, a failed request): whole seconds, newest first.
  CatchInterrupt();
  return Finish(r, f, w, reader, reader.ReadAll());
}

}  // namespace query
