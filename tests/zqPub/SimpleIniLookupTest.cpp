// SimpleIni::LookupInt, the in-place lookup of one integer, against the reader it
// stands in for: every file of the table is written to disk and read both ways,
// Load + GetValue<int> and LookupInt, for several sections and keys and two
// defaults; the two must agree, and the query delay must be the value the row
// names. Then the files at the lookup's buffer bound, which read in place up to it
// and through the full reader beyond.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/Files.h"
#include "tests/support/TempDir.h"
#include "zqPub/SimpleIni.h"

namespace testsupport {
namespace {

int Loaded(const std::string& path, const char* section, const char* key, int defaultValue) {
  SimpleIni ini;
  ini.Load(path);
  return ini.GetValue<int>(section, key, defaultValue);
}

// Every lookup of the file agrees with the full reader.
void ExpectSameAsLoad(const std::string& path) {
  const std::pair<const char*, const char*> names[] = {
      {"ModbusDat0", "QryDelayMs"}, {"", "QryDelayMs"}, {"", ""},        {"ModbusDat0", ""},
      {"Other", "QryDelayMs"},      {"ModbusDat0", "a"}, {"modbusdat0", "QryDelayMs"}};
  for (const auto& n : names) {
    for (int defaultValue : {300, -7}) {
      EXPECT_EQ(Loaded(path, n.first, n.second, defaultValue),
                SimpleIni::LookupInt(path.c_str(), n.first, n.second, defaultValue))
          << "[" << n.first << "] " << n.second << ", default " << defaultValue;
    }
  }
}

struct Row {
  std::string text;
  int delay;  // [ModbusDat0] QryDelayMs, default 300
};

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      // Sections: trimmed, the ']' optional, what follows it ignored, case-sensitive.
      {"[ModbusDat0]\nQryDelayMs = 500 ; pause\n", 500},
      {"[ ModbusDat0 ]\nQryDelayMs=42\n", 42},
      {"[ModbusDat0\nQryDelayMs=42\n", 42},
      {"[ModbusDat0] tail [x]\nQryDelayMs=43\n", 43},
      {"[Modbus]Dat0]\nQryDelayMs=44\n", 300},
      {"[modbusdat0]\nQryDelayMs=42\n", 300},
      {"[ModbusDat0]\nqrydelayms=42\n", 300},
      {"[ModbusDat0]\n[\nQryDelayMs=45\n", 300},
      // Keys and values trimmed of blanks and tabs only.
      {"[ModbusDat0]\n \tQryDelayMs\t = \t77\t \n", 77},
      {"[ModbusDat0]\nQryDelayMs=\v13\n", 13},
      {"[ModbusDat0]\nQryDelayMs\v=13\n", 300},
      // Comments: whole lines, inline ones, the earlier of ';' and '#'.
      {"; QryDelayMs=1\n# [Other]\n[ModbusDat0]\n;QryDelayMs=5\n#QryDelayMs=5\nQryDelayMs=6#c;d\n", 6},
      {"[ModbusDat0]\nQryDelayMs;=5\n", 300},
      {"[ModbusDat0]\nQryDelayMs=5;#\n   ; indented\n", 5},
      {"#[ModbusDat0]\nQryDelayMs=9\n", 300},
      {"[ModbusDat0]\na=b=c\nQryDelayMs=7=8\n", 7},
      // Which line wins: the last one naming the key in the section, also across a
      // repeated section, also when it is empty; lines before any section are in "".
      {"[ModbusDat0]\nQryDelayMs=1\nQryDelayMs=2\n", 2},
      {"[ModbusDat0]\nQryDelayMs=1\n[Other]\nQryDelayMs=9\n[ModbusDat0]\nQryDelayMs=3\n", 3},
      {"[ModbusDat0]\nQryDelayMs=5\nQryDelayMs=\n", 300},
      {"[ModbusDat0]\nQryDelayMs=5\nQryDelayMs\n", 300},
      {"QryDelayMs=11\n=12\n[ModbusDat0]\n=13\n", 300},
      {"QryDelayMs=11\n[ModbusDat0]\n[ ]\nQryDelayMs=14\n", 300},
      // One trailing control byte goes, only one; lines end at '\n' alone.
      {"[ModbusDat0]\r\nQryDelayMs=12\r\n", 12},
      {"[ModbusDat0]\r\r\nQryDelayMs=12\r\r\n", 12},
      {"[ModbusDat0\r\r\nQryDelayMs=12\n", 300},
      {"[ModbusDat0]\rQryDelayMs=12\n", 300},
      {"[ModbusDat0]\nQryDelayMs=7\x1f\nx\x7f=1\n", 7},
      {"[ModbusDat0\x1f\nQryDelayMs=5\n", 5},
      {"[ModbusDat0\t\x01\nQryDelayMs\x02\nQryDelayMs\x03=6\n", 300},
      {"[ModbusDat0]\nQryDelayMs\x7f=7\n", 300},
      {"[ModbusDat0]\nQryDelayMs=8", 8},
      {std::string("[ModbusDat0]\nQryDelayMs=5\0", 26), 5},
      {std::string("[ModbusDat0]\nQryDelayMs=\0" "5\n", 27), 0},
      {std::string("[ModbusDat0]\nQry\0DelayMs=5\n", 27), 300},
      {std::string("[Modbus\0Dat0]\nQryDelayMs=5\n", 27), 300},
      {"", 300},
      {"\n\n\r\n", 300},
      // The value read as an input stream reads an int.
      {"[ModbusDat0]\nQryDelayMs=250ms\n", 250},
      {"[ModbusDat0]\nQryDelayMs=abc\n", 0},
      {"[ModbusDat0]\nQryDelayMs=12 34\n", 12},
      {"[ModbusDat0]\nQryDelayMs=+14\n", 14},
      {"[ModbusDat0]\nQryDelayMs=-15\n", -15},
      {"[ModbusDat0]\nQryDelayMs=- 5\n", 0},
      {"[ModbusDat0]\nQryDelayMs=+\n", 0},
      {"[ModbusDat0]\nQryDelayMs=-0\n", 0},
      {"[ModbusDat0]\nQryDelayMs=0x1F\n", 0},
      {"[ModbusDat0]\nQryDelayMs=\xff" "7\n", 0},
      {"[ModbusDat0]\nQryDelayMs=000000000000000000000012\n", 12},
      {"[ModbusDat0]\nQryDelayMs=2147483647\n", INT_MAX},
      {"[ModbusDat0]\nQryDelayMs=2147483648\n", INT_MAX},
      {"[ModbusDat0]\nQryDelayMs=99999999999999999999999\n", INT_MAX},
      {"[ModbusDat0]\nQryDelayMs=-2147483648\n", INT_MIN},
      {"[ModbusDat0]\nQryDelayMs=-2147483649\n", INT_MIN},
      {"[ModbusDat0]\nQryDelayMs=-99999999999999999999999\n", INT_MIN},
  };
  return rows;
}

TEST(SimpleIniLookup, EveryRuleGivesWhatLoadAndGetValueGive) {
  TempDir dir;
  const std::string path = dir / "zqSvr.ini";
  for (size_t i = 0; i < Rows().size(); ++i) {
    const Row& row = Rows()[i];
    SCOPED_TRACE("row " + std::to_string(i) + ": " + row.text);
    WriteFile(path, row.text);
    EXPECT_EQ(row.delay, SimpleIni::LookupInt(path.c_str(), "ModbusDat0", "QryDelayMs", 300));
    ExpectSameAsLoad(path);
  }
}

TEST(SimpleIniLookup, FileThatCannotBeReadGivesTheDefaultBothWays) {
  TempDir dir;
  EXPECT_EQ(300, SimpleIni::LookupInt((dir / "missing.ini").c_str(), "ModbusDat0", "QryDelayMs", 300));
  ExpectSameAsLoad(dir / "missing.ini");
  // A folder opens but cannot be read: the full reader decides, and finds nothing.
  ASSERT_EQ(0, mkdir((dir / "folder.ini").c_str(), 0755));
  EXPECT_EQ(-7, SimpleIni::LookupInt((dir / "folder.ini").c_str(), "ModbusDat0", "QryDelayMs", -7));
  ExpectSameAsLoad(dir / "folder.ini");
}

// Files of the buffer's size and one byte more, the key's line last (cut at the
// bound if it were read in part) and first, with and without a line end.
TEST(SimpleIniLookup, FilesAroundTheBufferSizeGiveTheSameValue) {
  TempDir dir;
  const std::string path = dir / "zqSvr.ini";
  const size_t max = SimpleIni::kLookupFileMax;
  for (size_t size : {max - 1, max, max + 1, max + 2, 4 * max}) {
    for (const std::string last : {"QryDelayMs=123456\n", "QryDelayMs=123456"}) {
      SCOPED_TRACE("file of " + std::to_string(size) + ", last line " + last);
      std::string text = "[ModbusDat0]\nQryDelayMs=7\n; ";
      // size > text + last + 1: room for the filler comment and its line end.
      text += std::string(size - text.size() - last.size() - 1, 'c') + "\n" + last;
      ASSERT_EQ(size, text.size());
      WriteFile(path, text);
      EXPECT_EQ(123456, SimpleIni::LookupInt(path.c_str(), "ModbusDat0", "QryDelayMs", 300));
      ExpectSameAsLoad(path);
      // The key only at the start: a read cut short would still find it, but the
      // whole file must be taken, whose last line changes the section.
      text.replace(text.size() - last.size(), last.size(), "[Other]\nQryDelayMs=9\n");
      WriteFile(path, text);
      EXPECT_EQ(7, SimpleIni::LookupInt(path.c_str(), "ModbusDat0", "QryDelayMs", 300));
      EXPECT_EQ(9, SimpleIni::LookupInt(path.c_str(), "Other", "QryDelayMs", 300));
      ExpectSameAsLoad(path);
    }
  }
}

}  // namespace
}  // namespace testsupport
