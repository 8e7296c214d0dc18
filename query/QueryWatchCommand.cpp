// watch: a sensor's real-time block read again and again (function 4), a line each
// time its time or one of its value fields changes.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "protocol/RegisterMap.h"
#include "query/QueryBlock.h"
#include "query/QueryCommands.h"
#include "query/QueryHistoryRecords.h"
#include "query/QueryInterrupt.h"
#include "query/QueryText.h"

namespace query {

namespace {

constexpr int kEveryMsDefault = 1000;

int EveryMs(const Run& r) { return r.opt.everyMs > 0 ? r.opt.everyMs : kEveryMsDefault; }

// A changed cell on a terminal: reverse video.
const char kMarkOn[] = "\033[7m";
const char kMarkOff[] = "\033[0m";
constexpr size_t kMinWidth = 6;
constexpr size_t kTimeWidth = 19;  // "YYYY-MM-DD hh:mm:ss"

// What one read shows: the block's time and its value fields, as texts.
struct Reading {
  std::vector<std::string> names;
  std::vector<std::string> cells;
};

// The block's DateUpd and value fields of `d`, whose last `detailBytes` are detail words.
Reading ReadingOf(const Run& r, const SensorFields& f, const std::string& d, size_t detailBytes) {
  Reading out;
  out.names.push_back("DateUpd");
  out.cells.push_back(TimeText(UnitTime(d, kDateUpdAt)));  // CheckBlock: the header is there
  const size_t behind = d.size() - regmap::kBlockHeaderBytes;
  const size_t end = regmap::kBlockHeaderBytes + (behind >= detailBytes ? behind - detailBytes : 0);
  size_t at = regmap::kBlockHeaderBytes;
  for (int64_t j = f.start;; ++j) {
    const size_t size = FieldBytes(j, r.opt.cardLog);
    if (at + size > end) break;  // at <= end <= d.size(): the field lies inside d
    out.names.push_back("field " + Dec(j));
    out.cells.push_back(size == 4 ? TimeText(UnitTime(d, at))
                                  : Dec(WordValue(byteorder::get16(d, at), r.opt.signedWords)));
    at += size;
  }
  return out;
}

std::string Padded(const std::string& cell, size_t width, bool right) {
  std::string pad(cell.size() < width ? width - cell.size() : 0, ' ');
  return right ? pad + cell : cell + pad;
}

// One line: the time of the read, then the cells under `names` (the header line
// when `header`); in the table form the cells that differ from `before` are
// marked when standard output is a terminal.
void PrintLine(const Run& r, const Reading& now, const std::vector<std::string>& before, bool header) {
  const std::vector<std::string>& cells = header ? now.names : now.cells;
  const bool mark = r.table() && !header && !before.empty() && isatty(STDOUT_FILENO) == 1;
  std::string line = header ? "time" : TimeText(NowSeconds());
  if (r.table()) line = Padded(line, kTimeWidth, false);
  for (size_t i = 0; i < cells.size(); ++i) {
    if (!r.table()) {
      line += "," + cells[i];
      continue;
    }
    // DateUpd is a date and time; the value fields numbers, aligned to the right.
    const bool time = i == 0;
    const size_t width = time ? kTimeWidth : std::max(now.names[i].size(), kMinWidth);
    std::string cell = Padded(cells[i], width, !time && !header);
    if (mark && (i >= before.size() || before[i] != cells[i])) cell = kMarkOn + cell + kMarkOff;
    line += "  " + cell;
  }
  printf("%s\n", line.c_str());
  fflush(stdout);
}

int ReadOnce(Run& r, const SensorFields& f, size_t detailBytes, Reading& out) {
  Answer a;
  int rc = r.Ask(regmap::kFcReadInput, Registers(f.Address(), static_cast<int>(f.count)), a);
  if (rc != kExitOk) return rc;
  rc = CheckBlock(r, a);
  if (rc != kExitOk) return rc;
  out = ReadingOf(r, f, a.data, detailBytes);
  return kExitOk;
}

std::string WatchTitle(const Run& r, const SensorFields& f) {
  char every[32];
  snprintf(every, sizeof every, "%g s", EveryMs(r) / 1000.0);
  return "sensor " + Dec(f.sid) + " (register " + HexWord(f.Address()) + "), read every " + every +
         ": a line when its time or a value field changes";
}

}  // namespace

int Watch(Run& r) {
  const std::vector<std::string>& args = r.opt.args;
  if (args.size() != 1 && args.size() != 3) return Usage("watch needs SID, or SID START COUNT");
  SensorFields f;
  std::string e = ParseSid("watch", args[0], f);
  if (e.empty() && args.size() == 3) e = ParseFieldRange("watch", args[1], args[2], f);
  if (!e.empty()) return Usage(e);
  CatchInterrupt();
  size_t detailBytes = 0;
  int rc = f.count > 0 ? MeasureDetail(r, f, detailBytes) : kExitOk;
  Reading last;
  for (int64_t n = 1; rc == kExitOk; ++n) {
    Reading now;
    rc = ReadOnce(r, f, detailBytes, now);
    if (rc != kExitOk) break;
    if (!r.raw() && now.names != last.names) {
      if (r.table()) printf("%s\n", WatchTitle(r, f).c_str());
      PrintLine(r, now, {}, true);
      last.cells.clear();
    }
    if (!r.raw() && now.cells != last.cells) PrintLine(r, now, last.cells, false);
    last = now;
    if (r.opt.reads > 0 && n >= r.opt.reads) return kExitOk;
    if (!PauseUnlessInterrupted(EveryMs(r))) rc = kExitInterrupted;
  }
  return rc;
}

}  // namespace query
