#ifndef QUERY_QUERYHISTORYREADER_H
#define QUERY_QUERYHISTORYREADER_H

// A sensor's records in a time window, read in one answer or, window after window,
// until the window's start (history --all).
//
// One answer carries at most 1500 records and 20478 bytes, newest first. When an
// answer is that full, the next window ends at the oldest second of that answer
// itself: the next answer begins with every record of that second (the server's
// order within one second is not defined), so the records of that second are taken
// from the next answer and not from the first, and none is read twice or lost. A
// second that holds more records than one answer carries cannot be read whole this
// way: the read ends with an error that says so.

#include <stdint.h>

#include <vector>

#include "query/QueryHistoryRecords.h"
#include "query/QueryProgress.h"
#include "query/QueryRun.h"
#include "query/QuerySensorFields.h"

namespace query {

struct Window {
  int64_t from = 0;  // both ends belong to the window
  int64_t to = 0;
};

class CHistoryReader {
public:
  // `r` and `f` must outlive the reader.
  CHistoryReader(Run& r, const SensorFields& f, const Window& w);
  CHistoryReader(const CHistoryReader&) = delete;
  CHistoryReader& operator=(const CHistoryReader&) = delete;

  // One answer. kExitOk or the status of the failed request (reported).
  int ReadOne();
  // Every answer down to the window's start, with a progress line on a terminal.
  // kExitOk; kExitInterrupted on Ctrl-C, kExitFailure for a second too full for one
  // answer, or the status of a failed request (the last two reported): records()
  // then holds the whole seconds read before.
  int ReadAll();

  const std::vector<HistoryRecord>& records() const { return m_records; }
  size_t recordBytes() const { return m_recordBytes; }
  // ReadOne's answer was as full as one answer gets.
  bool cut() const { return m_cut; }
  // The window's end of the next request: where an interrupted ReadAll stopped.
  int64_t reached() const { return m_to; }

private:
  int ReadWindows();
  int Ask(HistoryAnswer& a);
  // The records of `a` with times after `before`, or all when `all`.
  int Keep(const HistoryAnswer& a, bool all, int64_t before);
  void ShowProgress();

  Run& m_run;
  const SensorFields& m_fields;
  Window m_window;
  int64_t m_to;  // the end of the next request's window
  std::vector<HistoryRecord> m_records;
  size_t m_recordBytes = 0;
  bool m_cut = false;
  CProgressLine m_progress;
};

}  // namespace query

#endif
