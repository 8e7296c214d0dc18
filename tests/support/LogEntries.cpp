/*
 * Cuts a log text into entries by finding their fixed-shape heads, then answers questions about
 * the messages. ParseLog does the scanning with MatchHead, and the other functions parse the full
 * text again on every call, keeping no state.
 */
#include "tests/support/LogEntries.h"

#include <cctype>
#include <string>
#include <vector>

#include "tests/support/Text.h"

namespace testsupport {

namespace {

// Matches "<digits>=[<tag>][YYYY-MM-DD hh:mm:ss] " at text[at]; fills e and
// returns the length of the prefix, or 0.
size_t MatchHead(const std::string& text, size_t at, LogEntry* e) {
  size_t i = at;
  while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == at || i >= text.size() || text[i] != '=' || i + 1 >= text.size() || text[i + 1] != '[') return 0;
  size_t tagEnd = text.find(']', i + 2);
  // A size of exactly tagEnd + 22 passes, and the later read at that index then yields the
  // string's terminating null, which is not a space, so the match fails.
  if (tagEnd == std::string::npos || tagEnd + 22 > text.size() || text[tagEnd + 1] != '[') return 0;
  static const char shape[] = "dddd-dd-dd dd:dd:dd";
  for (size_t k = 0; k < 19; ++k) {
    char c = text[tagEnd + 2 + k];
    if (shape[k] == 'd' ? !isdigit(static_cast<unsigned char>(c)) : c != shape[k]) return 0;
  }
  if (text[tagEnd + 21] != ']' || text[tagEnd + 22] != ' ') return 0;
  // The entry is written only after every check has passed. For "12=[A][2024-01-02 03:04:05] hi",
  // tagEnd is 5 and the returned length is 28, where "hi" begins.
  e->number = std::stol(text.substr(at, i - at));
  e->tag = text.substr(i + 2, tagEnd - i - 2);
  e->time = text.substr(tagEnd + 2, 19);
  return tagEnd + 23 - at;
}

}  // namespace

std::vector<LogEntry> ParseLog(const std::string& text) {
  std::vector<LogEntry> entries;
  std::vector<size_t> headAt, bodyAt;
  for (size_t at = 0; at < text.size(); ++at) {
    // An entry starts the file or follows the end of the one before it.
    if (at > 0 && isdigit(static_cast<unsigned char>(text[at - 1]))) continue;
    LogEntry e;
    size_t len = MatchHead(text, at, &e);
    if (len == 0) continue;
    entries.push_back(e);
    headAt.push_back(at);
    bodyAt.push_back(at + len);
    // With the loop's own increment the scan resumes at the first message byte, so a head directly
    // after an empty message is still found.
    at += len - 1;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    // Messages need this second pass because an entry's end is known only once the next head is
    // found; the last one runs to the end of the text.
    size_t stop = i + 1 < entries.size() ? headAt[i + 1] : text.size();
    entries[i].message = text.substr(bodyAt[i], stop - bodyAt[i]);
  }
  return entries;
}

std::vector<std::string> LogMessages(const std::string& text) {
  std::vector<std::string> out;
  for (const LogEntry& e : ParseLog(text)) out.push_back(e.message);
  return out;
}

int EntriesWith(const std::string& text, const std::string& part) {
  int n = 0;
  for (const LogEntry& e : ParseLog(text)) n += Contains(e.message, part);
  return n;
}

bool LoggedSince(const std::string& text, size_t mark, const std::string& part) {
  const std::vector<LogEntry> entries = ParseLog(text);
  // A mark at or past the number of entries gives false.
  for (size_t i = mark; i < entries.size(); ++i) {
    if (Contains(entries[i].message, part)) return true;
  }
  return false;
}

}  // namespace testsupport
