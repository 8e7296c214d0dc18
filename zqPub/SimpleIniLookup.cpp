// SimpleIni::LookupInt: one integer of a settings file found in place, by the rules
// of Load and GetValue<int> (SimpleIni.cpp), without building the maps.
#include "zqPub/SimpleIni.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "zqPub/RegularFile.h"

namespace {

// A stretch of the file's text; never owns it.
struct Text {
  const char* begin;
  const char* end;
  bool operator==(const char* name) const {
    const size_t length = strlen(name);
    return static_cast<size_t>(end - begin) == length && memcmp(begin, name, length) == 0;
  }
};

// SimpleIni::Trim: blanks and tabs off both ends.
Text Trim(Text t) {
  while (t.begin < t.end && (*t.begin == ' ' || *t.begin == '\t')) ++t.begin;
  while (t.end > t.begin && (t.end[-1] == ' ' || t.end[-1] == '\t')) --t.end;
  return t;
}

const char* Find(Text t, char c) {
  const void* at = memchr(t.begin, c, static_cast<size_t>(t.end - t.begin));
  return at == nullptr ? t.end : static_cast<const char*>(at);
}

// What the lookup found in one pass over the lines, as Load would store it: the
// current section, and the value of the last line that named the key in the section.
struct Scan {
  const char* section;
  const char* key;
  bool inSection;
  bool found;
  Text value;
};

// One line of the file without its '\n', parsed as Load parses it.
void ScanLine(Text line, Scan& scan) {
  if (line.end > line.begin && static_cast<unsigned char>(line.end[-1]) <= 0x1F) --line.end;  // ParasitCar
  if (line.begin == line.end) return;
  if (*line.begin == '[') {
    scan.inSection = Trim(Text{line.begin + 1, Find(line, ']')}) == scan.section;
    return;
  }
  const char* mark = Find(line, ';');
  const char* hash = Find(line, '#');
  if (hash < mark) mark = hash;
  if (mark == line.begin) return;  // a whole-line comment
  line.end = mark;                 // an inline comment is not part of the entry
  const char* equals = Find(line, '=');
  const Text value = equals == line.end ? Text{line.end, line.end} : Trim(Text{equals + 1, line.end});
  if (scan.inSection && Trim(Text{line.begin, equals}) == scan.key) {
    scan.found = true;  // a later line with the same key replaces the value
    scan.value = value;
  }
}

bool IsStreamSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The int an input stream reads from the start of the text: white space skipped, an
// optional sign, decimal digits; none gives 0, a number beyond int gives the
// nearest int.
int StreamInt(Text t) {
  const char* p = t.begin;
  while (p < t.end && IsStreamSpace(*p)) ++p;
  bool negative = false;
  if (p < t.end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  // Grows no further once past 2^32, far beyond either bound of int: never overflows.
  unsigned long long magnitude = 0;
  for (; p < t.end && *p >= '0' && *p <= '9'; ++p) {
    if (magnitude <= 0xFFFFFFFFull) magnitude = magnitude * 10 + static_cast<unsigned>(*p - '0');
  }
  if (negative) return magnitude > 1ull + INT_MAX ? INT_MIN : static_cast<int>(-static_cast<long long>(magnitude));
  return magnitude > static_cast<unsigned long long>(INT_MAX) ? INT_MAX : static_cast<int>(magnitude);
}

}  // namespace

int SimpleIni::LookupInt(const char* path, const char* section, const char* key, int defaultValue,
                         FileKind* kind) {
  FileKind unasked;
  if (kind == nullptr) kind = &unasked;
  *kind = FileKind::kRead;
  // One byte more than fits is asked for, so a file that fills the buffer is told
  // from one that does not fit.
  char buffer[kLookupFileMax + 1];
  CRegularFile file;
  if (!file.Open(path)) {
    // Load fails: every value is the default.
    *kind = errno == EINVAL ? FileKind::kRefused : FileKind::kMissing;
    return defaultValue;
  }
  const ssize_t length = file.Read(buffer, sizeof buffer);
  if (length < 0 || static_cast<size_t>(length) == sizeof buffer) {
    SimpleIni settings;
    if (!settings.Load(path)) *kind = errno == EINVAL || errno == EFBIG ? FileKind::kRefused : FileKind::kMissing;
    return settings.GetValue<int>(section, key, defaultValue);
  }
  Scan scan{section, key, section[0] == '\0', false, Text{nullptr, nullptr}};
  const Text text{buffer, buffer + length};
  for (const char* line = text.begin; line < text.end;) {
    const char* end = Find(Text{line, text.end}, '\n');
    ScanLine(Text{line, end}, scan);
    line = end + 1;
  }
  if (!scan.found || scan.value.begin == scan.value.end) return defaultValue;
  return StreamInt(scan.value);
}
