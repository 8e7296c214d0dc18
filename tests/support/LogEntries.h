#ifndef TESTS_SUPPORT_LOGENTRIES_H
#define TESTS_SUPPORT_LOGENTRIES_H

// The trace log's entries, as the tests read them.
#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

// One entry of the trace log, split at its fixed prefix "<n>=[<tag>][<time>] ".
struct LogEntry {
  long number;
  std::string tag;
  std::string time;
  std::string message;
};
// Splits a trace-log text into its entries. An entry ends where the next begins
// (a message without a line end runs on into the next entry). A head is looked for
// only where no digit precedes it, so an entry that runs on after a message ending
// in a digit is not split off.
std::vector<LogEntry> ParseLog(const std::string& text);
// The messages of a trace-log text, in order.
std::vector<std::string> LogMessages(const std::string& text);
// Entries of a trace-log text whose message holds `part`.
int EntriesWith(const std::string& text, const std::string& part);
// True when an entry from entry number `mark` on (in order, counted from 0: the
// number of entries there were, ParseLog(text).size()) holds `part`.
bool LoggedSince(const std::string& text, size_t mark, const std::string& part);

}  // namespace testsupport

#endif
