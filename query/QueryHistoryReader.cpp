/*
 * Requests a sensor's records and gathers them in one list. Each request runs from the window's
 * start to m_to, which ReadAll moves back after each full answer. Ask fetches and decodes an
 * answer, Keep appends its records. Neither ReadOne nor ReadAll clears the list or resets m_to, so
 * a reader serves one read.
 */
#include "query/QueryHistoryReader.h"

#include "protocol/RegisterMap.h"
#include "query/QueryCommands.h"
#include "query/QueryInterrupt.h"
#include "query/QueryText.h"

namespace query {

CHistoryReader::CHistoryReader(Run& r, const SensorFields& f, const Window& w)
    : m_run(r), m_fields(f), m_window(w), m_to(w.to) {}

int CHistoryReader::Ask(HistoryAnswer& a) {
  // ParseTime keeps both times within the unit's signed 32-bit times, and m_to only
  // moves back inside the window.
  const std::string body = Registers(m_fields.Address(), static_cast<int>(m_fields.count)) +
                           byteorder::str32(static_cast<uint32_t>(m_window.from)) +
                           byteorder::str32(static_cast<uint32_t>(m_to));
  Answer answer;
  int rc = m_run.Ask(regmap::kFcHistory, body, answer);
  if (rc != kExitOk) return rc;
  return TakeHistoryAnswer(m_run, answer.data, a);
}

int CHistoryReader::Keep(const HistoryAnswer& a, bool all, int64_t before) {
  if (a.records.empty()) return kExitOk;
  if (m_recordBytes == 0) m_recordBytes = a.recordBytes;
  // The columns are worked out from one record size for the whole list, so answers of different
  // sizes cannot be mixed.
  if (a.recordBytes != m_recordBytes) {
    return m_run.Malformed("answers of one window with records of " + Dec(static_cast<int64_t>(m_recordBytes)) +
                           " and of " + Dec(static_cast<int64_t>(a.recordBytes)) + " bytes");
  }
  for (const HistoryRecord& rec : a.records) {
    // With times 50, 40, 30, 30 and `before` 30, only 50 and 40 are kept; the next answer brings
    // second 30 whole.
    if (all || rec.when > before) m_records.push_back(rec);
  }
  return kExitOk;
}

int CHistoryReader::ReadOne() {
  HistoryAnswer a;
  int rc = Ask(a);
  if (rc != kExitOk) return rc;
  // A full answer has at least one record, so records().back() exists whenever cut() is true.
  m_cut = a.full;
  return Keep(a, true, 0);
}

int CHistoryReader::ReadAll() {
  const int rc = ReadWindows();
  m_progress.Clear();
  return rc;
}

int CHistoryReader::ReadWindows() {
  for (;;) {
    if (Interrupted()) return kExitInterrupted;
    HistoryAnswer a;
    int rc = Ask(a);
    if (rc != kExitOk) return rc;
    if (!a.full) return Keep(a, true, 0);
    const int64_t oldest = a.records.back().when;
    // Equal first and last times mean one second fills the answer; a window ending there would
    // only bring that second again.
    if (a.records.front().when == oldest) {
      Complain("more records at " + TimeText(oldest) + " (" + Dec(oldest) + ") than one answer carries (" +
               Dec(static_cast<int64_t>(a.records.size())) + "): that second and older ones cannot be read");
      return kExitFailure;
    }
    // Without this check m_to might not move back, and the loop would not end.
    if (oldest >= m_to) {
      return m_run.Malformed("a history answer with records after the end of its window");
    }
    rc = Keep(a, false, oldest);
    if (rc != kExitOk) return rc;
    m_to = oldest;  // strictly earlier each time: the loop ends
    ShowProgress();
  }
}

void CHistoryReader::ShowProgress() {
  // For a window from 1000 to 2000 with m_to at 1750 the share is 25; an empty span counts as 100.
  const int64_t span = m_window.to - m_window.from;
  // Both ends are 32-bit times: the product stays far inside 64 bits.
  const int64_t share = span > 0 ? (m_window.to - m_to) * 100 / span : 100;
  m_progress.Show(Dec(static_cast<int64_t>(m_records.size())) + " records read, back to " + TimeText(m_to) + ", " +
                  Dec(share) + "% of the window");
}

}  // namespace query
