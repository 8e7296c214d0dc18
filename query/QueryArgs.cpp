/*
 * Turns the words of a command line into Options, and single words into numbers, times and time
 * text. ParseOptions walks argv once and offers a word that looks like an option first to
 * TakeFlag, then to TakeValued, which may move the loop's index past a value; the remaining words
 * become the command and its arguments. Whole numbers go through ParseNumber, dates through
 * DateFields and then LocalSeconds. Parsers that return a string give "" for success and otherwise
 * the message for the user, while those that return bool leave the wording to their caller. Local
 * times follow the process's time zone.
 */
#include "query/QueryArgs.h"

#include <ctype.h>
#include <string.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace query {

namespace {

// "--name" alone or "--name=value".
bool Named(const std::string& word, const char* name) {
  const size_t n = strlen(name);
  // The character behind the name decides: "--hostname" begins with "--host" but is not that
  // option.
  return word.compare(0, n, name) == 0 && (word.size() == n || word[n] == '=');
}

// The value of option `name`: behind '=' in the same word, or the next word.
bool TakeValue(const std::string& word, const char* name, int argc, char** argv, int& i, std::string& value) {
  const size_t n = strlen(name);
  if (word.size() > n && word[n] == '=') {
    value = word.substr(n + 1);
    return true;
  }
  // Reached with the bare name or with a word that merely begins like it; the bare name needs one
  // more word in argv.
  if (word.size() != n || i + 1 >= argc) return false;
  // i is the loop index of ParseOptions, so moving it here keeps the value from being read again
  // as a command word. The next word is taken as it stands, even with a leading '-': "--port -1"
  // gets as far as the range check.
  value = argv[++i];
  return true;
}

// Looks at the first two characters alone, enough for ParseOptions to keep "-3600" as an argument
// and not call it an unknown option. The number itself is checked when the argument is parsed.
bool IsNegativeNumber(const std::string& word) {
  return word.size() >= 2 && word[0] == '-' && isdigit(static_cast<unsigned char>(word[1]));
}

// "--timeout 2.5": seconds, more than 0 and at most an hour, kept in milliseconds.
bool ParseSeconds(const std::string& text, int& ms) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  double s = strtod(text.c_str(), &end);
  // The test is !(s > 0) and not s <= 0 because strtod also reads "nan", for which every
  // comparison is false. "inf" falls to the upper limit.
  if (errno != 0 || end == text.c_str() || *end != '\0' || !(s > 0) || s > 3600) return false;
  // Rounded to the nearest millisecond: 2.5 gives 2500. 0.0001 would give 0, so the next line
  // lifts it to 1 and a time above 0 never becomes none.
  ms = static_cast<int>(s * 1000 + 0.5);
  if (ms < 1) ms = 1;
  return true;
}

// Guards atoi, which would accept a sign, leading blanks or trailing letters. An empty field is
// refused too.
bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// An option without a value; false when `w` is none of them.
bool TakeFlag(const std::string& w, Options& out) {
  if (w == "-h" || w == "--help") {
    out.help = true;
  } else if (w == "--version") {
    out.version = true;
  } else if (w == "--csv") {
    // Shares one field with --raw, so the later of the two on the command line wins.
    out.mode = OutputMode::Csv;
  } else if (w == "--raw") {
    out.mode = OutputMode::Raw;
  } else if (w == "--card-log") {
    out.cardLog = true;
  } else if (w == "--signed") {
    out.signedWords = true;
  } else if (w == "--all") {
    out.all = true;
  } else {
    return false;
  }
  return true;
}

// An option with a value, the word at argv[i] (i moves past a value in the next
// word). Returns "" or the usage error.
std::string TakeValued(const std::string& w, int argc, char** argv, int& i, Options& out) {
  std::string value;
  int64_t n = 0;
  if (Named(w, "--host")) {
    // "--host=" counts as a value given, an empty one, hence the second test. The numeric options
    // need none, since their parsers refuse empty text.
    if (!TakeValue(w, "--host", argc, argv, i, value) || value.empty()) return "--host needs an address";
    out.host = value;
  } else if (Named(w, "--port")) {
    if (!TakeValue(w, "--port", argc, argv, i, value) || !ParseNumber(value, 1, 65535, n)) {
      return "--port needs a TCP port, 1 to 65535";
    }
    // The cast loses nothing: ParseNumber has already held n to 1 to 65535.
    out.port = static_cast<int>(n);
  } else if (Named(w, "--unit")) {
    if (!TakeValue(w, "--unit", argc, argv, i, value) || !ParseNumber(value, 0, 255, n)) {
      return "--unit needs a unit identifier, 0 to 255";
    }
    out.unit = static_cast<int>(n);
  } else if (Named(w, "--timeout")) {
    if (!TakeValue(w, "--timeout", argc, argv, i, value) || !ParseSeconds(value, out.timeoutMs)) {
      return "--timeout needs seconds, more than 0 and at most 3600 (2.5 is allowed)";
    }
  } else if (Named(w, "--every")) {
    if (!TakeValue(w, "--every", argc, argv, i, value) || !ParseSeconds(value, out.everyMs)) {
      return "--every needs seconds, more than 0 and at most 3600 (0.5 is allowed)";
    }
  } else if (Named(w, "--reads")) {
    if (!TakeValue(w, "--reads", argc, argv, i, value) || !ParseNumber(value, 1, 2147483647, n)) {
      return "--reads needs a number of reads, 1 or more";
    }
    out.reads = n;
  } else if (Named(w, "--plot")) {
    if (!TakeValue(w, "--plot", argc, argv, i, value) || value.empty()) return "--plot needs a file name";
    out.plot = value;
  } else {
    return "unknown option " + w;
  }
  return "";
}

// The unit's times are signed 32-bit seconds.
constexpr int64_t kTimeMin = -2147483647LL - 1;
constexpr int64_t kTimeMax = 2147483647LL;
const char kTimeRange[] = "a time the unit can hold: 1901-12-13 to 2038-01-19";

// Keeps empty parts, so the number of parts is the number of separators plus one: "2026--01" gives
// "2026", "" and "01", and DateFields refuses the empty one.
std::vector<std::string> Split(const std::string& s, char c) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    size_t at = s.find(c, from);
    parts.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

// Year, month, day, hour, minute and second of "YYYY-MM-DD", optionally followed
// by ' ' or 'T' and "hh:mm" or "hh:mm:ss"; the time fields left out stay as they
// are. False for any other form, or a field out of its range.
bool DateFields(const std::string& text, int (&f)[6]) {
  std::string date = text;
  std::string clock;
  size_t sep = text.find_first_of(" T");
  if (sep != std::string::npos) {
    date = text.substr(0, sep);
    clock = text.substr(sep + 1);
    if (clock.empty()) return false;
  }
  std::vector<std::string> d = Split(date, '-');
  if (d.size() != 3 || d[0].size() != 4) return false;
  for (size_t k = 0; k < 3; ++k) {
    // The length limit keeps atoi within int. Month and day may be written short: "2026-1-5"
    // passes.
    if (!AllDigits(d[k]) || d[k].size() > 4) return false;
    f[k] = atoi(d[k].c_str());
  }
  if (!clock.empty()) {
    std::vector<std::string> c = Split(clock, ':');
    if (c.size() < 2 || c.size() > 3) return false;
    for (size_t k = 0; k < c.size(); ++k) {  // k < 3: f[3 + k] stays inside f
      if (!AllDigits(c[k]) || c[k].size() > 2) return false;
      f[3 + k] = atoi(c[k].c_str());
    }
  }
  // Day 31 passes here for any month; LocalSeconds finds the days a month lacks. The clock fields
  // need no lower bound, as digits alone cannot make a negative number.
  return f[1] >= 1 && f[1] <= 12 && f[2] >= 1 && f[2] <= 31 && f[3] <= 23 && f[4] <= 59 && f[5] <= 59;
}

// The fields as local time, in seconds since 1970 UTC. Returns "" or the error text.
std::string LocalSeconds(const std::string& text, const int (&f)[6], int64_t& seconds) {
  struct tm t;
  memset(&t, 0, sizeof t);
  t.tm_year = f[0] - 1900;
  t.tm_mon = f[1] - 1;
  t.tm_mday = f[2];
  t.tm_hour = f[3];
  t.tm_min = f[4];
  t.tm_sec = f[5];
  // Lets mktime decide from the time zone's rules whether daylight saving holds at that moment.
  t.tm_isdst = -1;
  // mktime rewrites t, so the request is kept for comparison: 2026-02-30 comes back as 2026-03-02,
  // and the months differ.
  struct tm asked = t;
  // -1 is also a real moment, one second before 1970 UTC; errno, cleared first, tells it from a
  // failure.
  errno = 0;
  time_t when = mktime(&t);
  if (when == static_cast<time_t>(-1) && errno != 0) return "'" + text + "': not " + kTimeRange;
  // mktime moves a day that the month does not have, or a clock time that the
  // change to daylight saving skips; such a text names no moment.
  if (t.tm_year != asked.tm_year || t.tm_mon != asked.tm_mon || t.tm_mday != asked.tm_mday ||
      t.tm_hour != asked.tm_hour || t.tm_min != asked.tm_min) {
    return "'" + text + "' does not exist in local time";
  }
  int64_t s = static_cast<int64_t>(when);
  if (s < kTimeMin || s > kTimeMax) return "'" + text + "': not " + kTimeRange;
  seconds = s;
  return "";
}

}  // namespace

// Options and command words may be mixed in any order. Parsing stops at the first error, with the
// options before it already stored in out.
std::string ParseOptions(int argc, char** argv, Options& out) {
  bool optionsEnd = false;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string w = argv[i];
    // optionsEnd is tested first, so that after "--" even a second "--" is an ordinary word.
    if (optionsEnd || w.empty() || w[0] != '-' || w == "-" || IsNegativeNumber(w)) {
      words.push_back(w);
      continue;
    }
    if (w == "--") {
      optionsEnd = true;
      continue;
    }
    // Flags go first because TakeValued reports whatever it does not know as an unknown option.
    if (TakeFlag(w, out)) continue;
    std::string e = TakeValued(w, argc, argv, i, out);
    if (!e.empty()) return e;
  }
  if (!words.empty()) {
    out.command = words[0];
    out.args.assign(words.begin() + 1, words.end());
  }
  return "";
}

// Reads an optional sign, then decimal digits or "0x" and hexadecimal ones: "-0x10" is -16, while
// "010" is ten, not octal. The whole text must be used up, and out is written on success alone.
bool ParseNumber(const std::string& text, int64_t min, int64_t max, int64_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int base = 10;
  // More than two characters must remain, so a bare "0x" stays decimal and fails at its 'x'.
  if (text.size() - i > 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= text.size()) return false;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    int c = static_cast<unsigned char>(text[i]);
    int digit;
    if (isdigit(c)) {
      digit = c - '0';
    } else if (base == 16 && isxdigit(c)) {
      digit = tolower(c) - 'a' + 10;
    } else {
      return false;
    }
    if (digit >= base) return false;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    // Checked after each digit, so value is at most 2^40 before the next multiplication and cannot
    // overflow 64 bits, however long the text. Limits passed as min and max must lie within that
    // size to be reachable.
    if (value > (static_cast<uint64_t>(1) << 40)) return false;  // far beyond any field here
  }
  int64_t v = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
  if (v < min || v > max) return false;
  out = v;
  return true;
}

// The check uses min and max, the message uses range: a caller that changes one must change the
// other.
std::string ParseArgument(const std::string& command, const char* name, const char* range, const std::string& text,
                          int64_t min, int64_t max, int64_t& out) {
  if (ParseNumber(text, min, max, out)) return "";
  return command + ": " + name + " must be " + range + ", not '" + text + "'";
}

int64_t NowSeconds() { return static_cast<int64_t>(time(nullptr)); }

std::string ParseTime(const std::string& text, int64_t& seconds) {
  if (text == "now") {
    seconds = NowSeconds();
    return "";
  }
  // The search starts behind the first character, so "-86400" counts as seconds while "2026-01-05"
  // goes on to the date form. A date without dashes, such as "20260105", is therefore read as
  // seconds.
  if (!text.empty() && (isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-') &&
      text.find_first_not_of("0123456789", 1) == std::string::npos) {
    int64_t n = 0;
    if (!ParseNumber(text, kTimeMin, kTimeMax, n)) return "'" + text + "': seconds out of range; " + kTimeRange;
    seconds = n;
    return "";
  }
  // Defaults for a time part left out: "2026-01-05" means local midnight, and "2026-01-05 14:30"
  // has 0 seconds.
  int f[6] = {0, 1, 1, 0, 0, 0};
  if (!DateFields(text, f)) {
    return "'" + text + "' is not a time: give seconds since 1970, \"now\", or local "
           "\"YYYY-MM-DD hh:mm:ss\" (the time part may be hh:mm or left out)";
  }
  return LocalSeconds(text, f, seconds);
}

std::string LocalTimeText(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  // Where time_t is narrower than 64 bits the cast could change the value; "" is returned then,
  // not the text of another moment.
  if (static_cast<int64_t>(t) != seconds) return "";
  struct tm lt;
  if (localtime_r(&t, &lt) == nullptr) return "";
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
           lt.tm_hour, lt.tm_min, lt.tm_sec);
  return text;
}

}  // namespace query
