#ifndef GATEWAY_CHECKKEYS_H
#define GATEWAY_CHECKKEYS_H

#include <cstdio>
#include <string>
#include <vector>

// The keys of a Telvor.ini text, line by line, against the keys the daemon reads
// (the table kKeys in CheckKeys.cpp): a key it does not read (with the nearest key
// it knows, when one is close), a key or section given twice, a number read as its
// default because its text is not a clean number, the start's own warning for
// a value out of its range, and a gateway's waiting-mode key in a section without
// timeout. Used by telvor --check; nothing is opened but the text.
class CCheckKeys {
public:
  // One line of the file as the daemon's reader takes it: a section header, or a
  // key with its value (both trimmed of blanks). Comments, blank lines and lines
  // the reader skips give none.
  struct Entry {
    long line = 0;
    bool isSection = false;
    std::string section;  // the section the line is in, or the one it opens
    std::string key, value;
  };
  struct Finding {
    long line = 0;
    std::string section, key;
    std::string kind;  // "unknown", "repeated", "number", "range" (also a word not of a set) or "unused"
    std::string text;
  };

  // The entries of text, in order, split as the reader splits them.
  static std::vector<Entry> Scan(const std::string& text);
  // The findings of text, in line order.
  static std::vector<Finding> Check(const std::string& text);
  // Reads the file at path, writes its findings (kCsv: a block of CSV rows after a
  // blank line) and returns their count; -1 when the file cannot be read.
  static int Report(const char* path, bool csv, FILE* out);
};

#endif
