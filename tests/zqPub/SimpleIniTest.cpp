// The service settings reader (zqPub/SimpleIni), the reader of the main service's
// zqSvr.ini: parsing rules read back through GetValue / GetComment, integer reads,
// a missing file, reloading, the whole-line comment blocks and the written form
// (SaveAs / Save), editing, iteration order, Trim and ParasitCar, and hostile input.
// Every case reads a real file written into a scratch directory.

#include "zqPub/SimpleIni.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace testsupport {
namespace {

// A default no stored value can equal, so a lookup shows whether the entry exists.
const std::string kAbsent = "\x02<absent>";

// Writes `text` as dir/name and loads it into `ini`.
void LoadText(SimpleIni& ini, const TempDir& dir, const std::string& text, const std::string& name = "zqSvr.ini") {
  WriteFile(dir / name, text);
  // The ASSERT form returns only from this helper and needs a void function, so the reader comes
  // in by reference. After a failed load the calling test still runs on, with the failure already
  // recorded.
  ASSERT_TRUE(ini.Load(dir / name));
}

// Copies the names out in iteration order, so callers can compare the whole list at once and can
// loop over it while calling the reader.
std::vector<std::string> Sections(const SimpleIni& ini) {
  std::vector<std::string> out;
  for (SimpleIni::SectionIterator it = ini.beginSection(); it != ini.endSection(); ++it) out.push_back(*it);
  return out;
}

// A section the reader does not have gives an empty list, because beginKey then equals endKey.
std::vector<std::string> Keys(const SimpleIni& ini, const std::string& section) {
  std::vector<std::string> out;
  for (SimpleIni::KeyIterator it = ini.beginKey(section); it != ini.endKey(section); ++it) out.push_back(*it);
  return out;
}

// Every entry as "[section] key=value ;comment" lines, in iteration order.
std::vector<std::string> Dump(SimpleIni& ini) {
  std::vector<std::string> out;
  for (const std::string& s : Sections(ini))
    for (const std::string& k : Keys(ini, s))
      out.push_back("[" + s + "] " + k + "=" + ini.GetValue(s, k, kAbsent) + " ;" + ini.GetComment(s, k));
  return out;
}

// Shows control bytes in failure messages.
std::string Visible(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned so that a high byte stays positive: 0xE9 fails the range check,
  // and c >> 4 = 14 and c & 0xF = 9 give \xE9. A signed char would give a negative index into hex.
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Parsing: (file text, section, key) -> (value, inline comment), or no entry.

struct ParseCase {
  // Shown through SCOPED_TRACE, so a failure inside the loop names its row.
  const char* name;
  std::string text;
  std::string section;
  std::string key;
  std::string value;    // kAbsent: no such entry
  std::string comment;  // checked when the entry exists
};

// Together the rows fix the order in which a line is taken apart: one trailing control byte goes,
// the first ';' or '#' starts the comment, the first '=' splits the rest, then key and value are
// trimmed. A whole-line comment or a section needs its marker in the first column; after a blank,
// '[' is part of a key and ';' gives the empty key a comment.
std::vector<ParseCase> ParseCases() {
  // Two rows differ only in the last byte. In "k=v;c \t" the tab is last and below 0x20, so it is
  // dropped and the comment is "c ". In "k=v;  c \t " a blank is last, which is no control byte,
  // so the comment keeps both the tab and the blank.
  return {
      {"InlineCommentKeepsItsLeadingBlank", "[ModbusDat0]\nQryDelayMs = 500 ; pause\n", "ModbusDat0", "QryDelayMs",
       "500", " pause"},
      {"HashStartsAnInlineComment", "[S]\nk=v# note\n", "S", "k", "v", " note"},
      {"CommentIsNotTrimmed", "[S]\nk=v;  c \t \n", "S", "k", "v", "  c \t "},
      {"TrailingTabIsTheControlByteRemoved", "[S]\nk=v;c \t\n", "S", "k", "v", "c "},
      {"SemicolonBeforeHashWins", "[S]\nk=a;b#c\n", "S", "k", "a", "b#c"},
      {"HashBeforeSemicolonWins", "[S]\nk=a#b;c\n", "S", "k", "a", "b;c"},
      {"PathCutAtHash", "[S]\npath=/x#y\n", "S", "path", "/x", "y"},
      {"FirstEqualsSplits", "[S]\na=b=c\n", "S", "a", "b=c", ""},
      {"KeyAndValueTrimmedOfBlanksAndTabs", "[S]\n \t key \t = \t v a l \t \n", "S", "key", "v a l", ""},
      {"KeyWithoutEqualsHasEmptyValue", "[S]\nflag\n", "S", "flag", "", ""},
      {"EmptyValueIsStored", "[S]\nk=\n", "S", "k", "", ""},
      {"EqualsFirstGivesTheEmptyKey", "[S]\n=v\n", "S", "", "v", ""},
      {"QuotesAreKept", "[S]\nk=\"a b\"\n", "S", "k", "\"a b\"", ""},
      {"SectionNameTrimmed", "[ ModbusDat0 ]\nk=1\n", "ModbusDat0", "k", "1", ""},
      {"SectionNameTrimmedOfTabs", "[\tModbusDat0\t]\nk=1\n", "ModbusDat0", "k", "1", ""},
      {"SectionWithoutClosingBracket", "[ModbusDat0\nk=1\n", "ModbusDat0", "k", "1", ""},
      {"TextAfterClosingBracketIgnored", "[S] ; note\nk=1\n", "S", "k", "1", ""},
      {"TextAfterClosingBracketMakesNoEntry", "[S] ; note\nk=1\n", "S", "", kAbsent, ""},
      {"SecondClosingBracketIsIgnored", "[a]b]\nk=1\n", "a", "k", "1", ""},
      {"EmptySectionNameIsTheTopSection", "[S]\na=1\n[]\nb=2\n", "", "b", "2", ""},
      {"SectionLookupIsCaseSensitive", "[modbusdat0]\nQryDelayMs=5\n", "ModbusDat0", "QryDelayMs", kAbsent, ""},
      {"SectionOfOtherCaseIsItsOwn", "[modbusdat0]\nQryDelayMs=5\n", "modbusdat0", "QryDelayMs", "5", ""},
      {"KeyLookupIsCaseSensitive", "[S]\nKey=1\n", "S", "key", kAbsent, ""},
      {"LineOfBlanksStoresTheEmptyKey", "[S]\n   \t \n", "S", "", "", ""},
      {"IndentedCommentIsInlineCommentOfEmptyKey", "[S]\n   ; text\n", "S", "", "", " text"},
      {"WholeLineSemicolonCommentMakesNoEntry", "[S]\n;k=1\n", "S", "k", kAbsent, ""},
      {"WholeLineHashCommentMakesNoEntry", "[S]\n#k=1\n", "S", "k", kAbsent, ""},
      {"WholeLineCommentMakesNoEmptyKey", "[S]\n;k=1\n#x\n", "S", "", kAbsent, ""},
      {"EmptyLineMakesNoEntry", "[S]\n\n\nk=1\n", "S", "", kAbsent, ""},
      {"IndentedBracketIsAKeyNotASection", "[S]\n [T]\nk=1\n", "S", "[T]", "", ""},
      {"IndentedBracketOpensNoSection", "[S]\n [T]\nk=1\n", "S", "k", "1", ""},
      {"CrLfLosesTheCarriageReturn", "[S]\r\nk=v\r\n", "S", "k", "v", ""},
      {"CrLfSectionWithoutBracket", "[S\r\nk=v\r\n", "S", "k", "v", ""},
      {"CrLfInlineComment", "[S]\r\nk=v ;c\r\n", "S", "k", "v", "c"},
      {"TwoControlBytesLoseOnlyTheLast", "[S]\nk=v\x01\r\n", "S", "k", "v\x01", ""},
      {"TwoCarriageReturnsLoseOnlyTheLast", "[S]\nk=v\r\r\n", "S", "k", "v\r", ""},
      {"LineOfOnlyCarriageReturnIsEmpty", "[S]\n\r\nk=1\n", "S", "", kAbsent, ""},
      {"BlankBeforeCarriageReturnStoresTheEmptyKey", "[S]\n \r\n", "S", "", "", ""},
      {"KeyGivenTwiceKeepsTheLaterEntry", "[S]\nk=1 ;one\nk=2\n", "S", "k", "2", ""},
      {"KeyGivenTwiceKeepsTheLaterComment", "[S]\nk=1\nk=2 ;two\n", "S", "k", "2", "two"},
      {"ReopenedSectionKeepsEarlierKeys", "[S]\na=1\n[T]\nb=2\n[S]\nc=3\n", "S", "a", "1", ""},
      {"ReopenedSectionTakesNewKeys", "[S]\na=1\n[T]\nb=2\n[S]\nc=3\n", "S", "c", "3", ""},
      {"KeysStayInTheirSection", "[S]\na=1\n[T]\nb=2\n[S]\nc=3\n", "T", "c", kAbsent, ""},
      {"KeyBeforeAnySectionIsInTopSection", "top=1\n[S]\nk=2\n", "", "top", "1", ""},
      {"KeyBeforeAnySectionIsNotInTheNextSection", "top=1\n[S]\nk=2\n", "S", "top", kAbsent, ""},
      {"LastLineWithoutLineEnd", "[S]\nk=v", "S", "k", "v", ""},
      {"HighBytesAreKept", "[S\xC3\xA9]\nk\xC3\xA9=v\xC3\xA9\xFF\n", "S\xC3\xA9", "k\xC3\xA9", "v\xC3\xA9\xFF", ""},
  };
}

TEST(SimpleIniParse, FileTextGivesValueAndComment) {
  TempDir dir;
  for (const ParseCase& c : ParseCases()) {
    SCOPED_TRACE(std::string(c.name) + ": " + Visible(c.text));
    // A new reader for each row, so that no row can see entries or comment blocks of the one
    // before.
    SimpleIni ini;
    LoadText(ini, dir, c.text);
    EXPECT_EQ(Visible(ini.GetValue(c.section, c.key, kAbsent)), Visible(c.value));
    // For an absent entry the comment field of the row is not looked at; GetComment would give ""
    // there in either case.
    if (c.value != kAbsent) {
      EXPECT_EQ(Visible(ini.GetComment(c.section, c.key)), Visible(c.comment));
    }
  }
}

// ---------------------------------------------------------------------------
// GetValue<int>: read as an input stream reads an int.

struct IntCase {
  const char* name;
  std::string text;
  std::string section;
  std::string key;
  // Differs from the expected number in each row that should read the stored text, so a default
  // returned by mistake shows. In LettersGiveZero, "abc" must give 0 and not 300.
  int defaultValue;
  int expected;
};

// Three outcomes need telling apart. Text that starts with a number gives that number up to the
// first character that does not fit, so "300ms" is 300. Text that is no number gives 0, not the
// default. A number out of range gives the nearest limit, so 2147483648 becomes INT_MAX. The
// default is left for a missing entry or an empty value.
std::vector<IntCase> IntCases() {
  const std::string s = "[ModbusDat0]\n";
  return {
      {"InlineComment", s + "QryDelayMs = 500 ; pause\n", "ModbusDat0", "QryDelayMs", 300, 500},
      {"Plain", s + "QryDelayMs=42\n", "ModbusDat0", "QryDelayMs", 300, 42},
      {"TrailingUnit", s + "QryDelayMs=300ms\n", "ModbusDat0", "QryDelayMs", 1, 300},
      {"TrailingLetters", s + "QryDelayMs=12abc\n", "ModbusDat0", "QryDelayMs", 300, 12},
      {"LettersGiveZero", s + "QryDelayMs=abc\n", "ModbusDat0", "QryDelayMs", 300, 0},
      {"BlankThenNegative", s + "QryDelayMs= -7\n", "ModbusDat0", "QryDelayMs", 300, -7},
      {"PlusSign", s + "QryDelayMs=+5\n", "ModbusDat0", "QryDelayMs", 300, 5},
      {"LoneSignGivesZero", s + "QryDelayMs=-\n", "ModbusDat0", "QryDelayMs", 300, 0},
      {"DoubleSignGivesZero", s + "QryDelayMs=--5\n", "ModbusDat0", "QryDelayMs", 300, 0},
      {"LeadingZerosAreDecimal", s + "QryDelayMs=010\n", "ModbusDat0", "QryDelayMs", 300, 10},
      {"HexPrefixStopsAtX", s + "QryDelayMs=0x1A\n", "ModbusDat0", "QryDelayMs", 300, 0},
      {"ExponentStops", s + "QryDelayMs=1e3\n", "ModbusDat0", "QryDelayMs", 300, 1},
      {"DecimalPointStops", s + "QryDelayMs=2.9\n", "ModbusDat0", "QryDelayMs", 300, 2},
      {"InnerBlankStops", s + "QryDelayMs=1 2\n", "ModbusDat0", "QryDelayMs", 300, 1},
      {"IntMax", s + "QryDelayMs=2147483647\n", "ModbusDat0", "QryDelayMs", 300, INT_MAX},
      {"IntMin", s + "QryDelayMs=-2147483648\n", "ModbusDat0", "QryDelayMs", 300, INT_MIN},
      {"JustAboveIntMax", s + "QryDelayMs=2147483648\n", "ModbusDat0", "QryDelayMs", 300, INT_MAX},
      {"JustBelowIntMin", s + "QryDelayMs=-2147483649\n", "ModbusDat0", "QryDelayMs", 300, INT_MIN},
      {"FarBeyondLong", s + "QryDelayMs=99999999999999999999999\n", "ModbusDat0", "QryDelayMs", 300, INT_MAX},
      {"FarBelowLong", s + "QryDelayMs=-99999999999999999999999\n", "ModbusDat0", "QryDelayMs", 300, INT_MIN},
      {"EmptyValueGivesDefault", s + "QryDelayMs=\n", "ModbusDat0", "QryDelayMs", 300, 300},
      {"KeyWithoutEqualsGivesDefault", s + "QryDelayMs\n", "ModbusDat0", "QryDelayMs", 77, 77},
      {"OnlyCommentGivesDefault", s + "QryDelayMs= ;500\n", "ModbusDat0", "QryDelayMs", 300, 300},
      {"MissingKeyGivesDefault", s + "Other=5\n", "ModbusDat0", "QryDelayMs", 300, 300},
      {"MissingSectionGivesDefault", "[Other]\nQryDelayMs=5\n", "ModbusDat0", "QryDelayMs", -1, -1},
      {"OtherCaseGivesDefault", "[ModbusDat0]\nqrydelayms=5\n", "ModbusDat0", "QryDelayMs", 300, 300},
  };
}

TEST(SimpleIniParse, GetValueIntReadsLikeAnInputStream) {
  TempDir dir;
  for (const IntCase& c : IntCases()) {
    SCOPED_TRACE(std::string(c.name) + ": " + Visible(c.text));
    SimpleIni ini;
    LoadText(ini, dir, c.text);
    // An empty value counts as missing here, unlike in the string form of GetValue: for
    // "QryDelayMs=" the string form returns the stored "", while this one returns the default 300.
    EXPECT_EQ(ini.GetValue<int>(c.section, c.key, c.defaultValue), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Opening: a missing file, the constructor, a second Load.

TEST(SimpleIniLoad, MissingFileGivesFalseAndEveryDefault) {
  TempDir dir;
  SimpleIni ini;
  LoadText(ini, dir, "[ModbusDat0]\nQryDelayMs=500\ntop=1\n");
  // Shows that the entry was really there. Without this the checks for defaults further down would
  // also pass on a reader that had loaded nothing.
  ASSERT_EQ(ini.GetValue<int>("ModbusDat0", "QryDelayMs", 300), 500);

  // A failed Load also drops what an earlier one read.
  EXPECT_FALSE(ini.Load(dir / "absent.ini"));
  EXPECT_EQ(ini.GetValue("ModbusDat0", "QryDelayMs", "dflt"), "dflt");
  EXPECT_EQ(ini.GetValue<int>("ModbusDat0", "QryDelayMs", 300), 300);
  // This key stands below the section line, so it belongs to ModbusDat0 and not to the top
  // section. Its stored value was 1, so "" can only be the default.
  EXPECT_EQ(ini.GetValue("ModbusDat0", "top", ""), "");
  EXPECT_EQ(ini.GetComment("ModbusDat0", "QryDelayMs"), "");
  EXPECT_TRUE(Sections(ini).empty());

  // Nor does a file in a missing folder open.
  SimpleIni fresh;
  EXPECT_FALSE(fresh.Load(dir / "absent/zqSvr.ini"));
  EXPECT_EQ(fresh.GetValue<int>("ModbusDat0", "QryDelayMs", 300), 300);

  // An empty file opens: true, and nothing in it.
  SimpleIni empty;
  LoadText(empty, dir, "");
  EXPECT_TRUE(Sections(empty).empty());
  EXPECT_EQ(empty.GetValue<int>("ModbusDat0", "QryDelayMs", 300), 300);
}

// The constructor reports a file it cannot open by throwing a std::string, where Load returns
// false. The handler catches exactly that type, so a caller that catches only std::exception would
// miss it.
TEST(SimpleIniLoad, ConstructorThrowsTheTextForAMissingFile) {
  TempDir dir;
  // The same path serves twice: first while nothing exists there, then after the test has written
  // the file. The throwing part must therefore come first.
  const std::string missing = dir / "zqSvr.ini";
  try {
    SimpleIni ini(missing);
    // Reached only when the constructor returns normally.
    ADD_FAILURE() << "no exception for " << missing;
  } catch (const std::string& text) {
    EXPECT_EQ(text, "Unable to open the file " + missing + " in read mode.");
  } catch (...) {
    ADD_FAILURE() << "an exception of another type than std::string";
  }

  // An existing file is loaded by the constructor; an empty name loads nothing.
  WriteFile(missing, "[ModbusDat0]\nQryDelayMs=250\n");
  SimpleIni loaded(missing);
  EXPECT_EQ(loaded.GetValue<int>("ModbusDat0", "QryDelayMs", 300), 250);
  SimpleIni none;
  EXPECT_TRUE(Sections(none).empty());
}

TEST(SimpleIniLoad, SecondLoadReplacesTheEntriesAndKeepsEarlierCommentBlocks) {
  TempDir dir;
  SimpleIni ini;
  // This file puts one block above the section line and one above b. Keys a and t have none, and
  // both are left out of the second file.
  LoadText(ini, dir, "#old section block\n[S]\na=1\n#old key block\nb=1\n[T]\nt=1\n", "first.ini");
  // Repeats [S] and b without any block above them, so a block written for either can only come
  // from the first Load.
  LoadText(ini, dir, "[S]\nb=2\n#new block\nc=3\n", "second.ini");

  EXPECT_EQ(ini.GetValue("S", "a", kAbsent), kAbsent);
  EXPECT_EQ(ini.GetValue("S", "b", kAbsent), "2");
  EXPECT_EQ(ini.GetValue("S", "c", kAbsent), "3");
  EXPECT_EQ(ini.GetValue("T", "t", kAbsent), kAbsent);
  EXPECT_EQ(Sections(ini), std::vector<std::string>({"S"}));

  // The blocks read by the first Load stay with the reader and are written for
  // entries that exist again.
  ASSERT_TRUE(ini.SaveAs(dir / "out.ini"));
  EXPECT_EQ(ReadFile(dir / "out.ini"), "#old section block\n[S]\n#old key block\nb=2\n#new block\nc=3\n");
}

// ---------------------------------------------------------------------------
// Whole-line comment blocks, read back through the written form.

// A settings text and what SaveAs writes of it, byte for byte.
struct WriteCase {
  const char* name;
  std::string text;
  std::string written;
};

// Loads each text into a new reader and compares the saved file byte for byte. The reader must be
// new because blocks outlive a second Load and could turn up in the next row's output. A failed
// ASSERT ends the helper, and the remaining rows of that table are then not run.
void ExpectWrittenAs(const std::vector<WriteCase>& cases) {
  TempDir dir;
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + Visible(c.text));
    SimpleIni ini;
    LoadText(ini, dir, c.text);
    ASSERT_TRUE(ini.SaveAs(dir / "out.ini"));
    EXPECT_EQ(Visible(ReadFile(dir / "out.ini")), Visible(c.written));
  }
}

// Only the comment marker is normalised: "; about S" becomes "# about S", and blanks inside or at
// the end of the line stay. A block belongs to the entry below it and moves with it. In
// BlockAboveKey, j sorts before k, so j=w is written first and both lines of the block follow,
// still directly above k.
TEST(SimpleIniComments, BlocksAboveSectionsAndKeysAreWrittenAsHashLines) {
  const std::vector<WriteCase> cases = {
      {"BlockAboveSection", "; about S\n#  second line  \n[S]\nk=v\n", "# about S\n#  second line  \n[S]\nk=v\n"},
      {"BlockAboveKey", "[S]\n;one\n#two\nk=v\nj=w\n", "[S]\nj=w\n#one\n#two\nk=v\n"},
      {"BlockAboveKeyOfTopSection", "#top\nk=v\n", "#top\nk=v\n"},
      {"BlockGoesToTheNextLineOnly", "[S]\n#for a\na=1\nb=2\n", "[S]\n#for a\na=1\nb=2\n"},
      {"LaterBlockOfRepeatedKeyWins", "[S]\n#first\nk=1\n#second\nk=2\n", "[S]\n#second\nk=2\n"},
      {"BlockSurvivesEmptyLines", "[S]\n#c\n\n\nk=v\n", "[S]\n#c\nk=v\n"},
      {"TrailingBlockIsDropped", "[S]\nk=v\n#left over\n", "[S]\nk=v\n"},
      {"CrLfBlock", "#a\r\n#b\r\n[S]\r\nk=v\r\n", "#a\n#b\n[S]\nk=v\n"},
  };
  ExpectWrittenAs(cases);
}

// ---------------------------------------------------------------------------
// Writing: the exact text, round trip, Save, an unwritable target.

TEST(SimpleIniWrite, SaveAsWritesSectionsInByteOrderWithTheirComments) {
  TempDir dir;
  SimpleIni ini;
  // The sections come in the order top, b, a, B and the keys of b as y, x, so the output can match
  // only if the writer sorts both. The line of three blanks falls in [b] and the indented comment
  // in [a]; each creates an entry with the empty key.
  LoadText(ini, dir,
           "#top note\n"
           "k0=v0\n"
           "[b]\n"
           "y = 2 ;why\n"
           "#about x\n"
           "x=1\n"
           "   \n"
           "[a]\n"
           "  ; loose\n"
           "k=v\n"
           ";about section B\n"
           "[B]\n"
           "e=\n");
  ASSERT_TRUE(ini.SaveAs(dir / "out.ini"));
  // The top section has no header line, and an empty line parts the sections. 'B' (0x42) sorts
  // before 'a' (0x61). The empty key sorts first in its section: in [b] it appears as an empty
  // line, in [a] as '#' followed by its comment " loose". An inline comment follows its value
  // after a tab and ';', and "y = 2" loses the blanks around '='.
  EXPECT_EQ(ReadFile(dir / "out.ini"),
            "#top note\n"
            "k0=v0\n"
            "\n"
            "#about section B\n"
            "[B]\n"
            "e=\n"
            "\n"
            "[a]\n"
            "# loose\n"
            "k=v\n"
            "\n"
            "[b]\n"
            "\n"
            "#about x\n"
            "x=1\n"
            "y=2\t;why\n");
}

// The block above a section line and the block above an empty-key line share the
// slot (section, ""). A section that has both a block and an empty-key entry (a
// line of blanks, an indented comment) must still get its block written once.
TEST(SimpleIniWrite, SectionBlockIsWrittenOnceBesideAnEmptyKey) {
  // In both rows the empty-key entry comes straight after the header, since "" sorts before k.
  // "#about S" must stand above the header and must not be repeated in front of that entry.
  const std::vector<WriteCase> cases = {
      {"LineOfBlanks", "#about S\n[S]\n   \nk=v\n", "#about S\n[S]\n\nk=v\n"},
      {"IndentedComment", "#about S\n[S]\n  ;loose\nk=v\n", "#about S\n[S]\n#loose\nk=v\n"},
  };
  ExpectWrittenAs(cases);
}

// The input has no line of blanks and no indented comment. These are written as an empty line and
// as a '#' line in the first column, which read back as no entry, so the two dumps would differ.
TEST(SimpleIniWrite, SaveAsOutputLoadsBackToTheSameEntries) {
  TempDir dir;
  SimpleIni first;
  // Line ends are mixed on purpose: the carriage returns must not reach the values or comments.
  // "path=/x#y" is stored as "/x" with the comment "y", so its written form need not look like the
  // input to load back the same.
  LoadText(first, dir,
           "#head\n"
           "top = t ; top comment\n"
           "[ModbusDat0]\r\n"
           "QryDelayMs = 500 ; pause\r\n"
           "path=/x#y\n"
           "a=b=c\n"
           "flag\n"
           "#block\n"
           ";two\n"
           "empty=\n"
           "[Zeta]\n"
           "k=v;  spaced comment  \n"
           "[alpha]\n"
           "K=1\n"
           "k=2\n",
           "in.ini");
  ASSERT_TRUE(first.SaveAs(dir / "out1.ini"));

  SimpleIni second;
  ASSERT_TRUE(second.Load(dir / "out1.ini"));
  const std::vector<std::string> entries = Dump(first);
  // One entry in the top section, five in ModbusDat0, one in Zeta and two in alpha, where K and k
  // are separate keys. The count also keeps the next comparison from passing on two empty dumps.
  EXPECT_EQ(entries.size(), 9u);
  // Dump covers values and inline comments but not the whole-line blocks; those are covered by
  // comparing the two written files below.
  EXPECT_EQ(Dump(second), entries);

  // The written form is a fixed point: writing what was read back gives the same text.
  ASSERT_TRUE(second.SaveAs(dir / "out2.ini"));
  EXPECT_EQ(ReadFile(dir / "out2.ini"), ReadFile(dir / "out1.ini"));
}

TEST(SimpleIniWrite, SaveRewritesTheLoadedFile) {
  TempDir dir;
  // The default name used by LoadText, so this is the file that Save has to overwrite.
  const std::string path = dir / "zqSvr.ini";
  SimpleIni ini;
  LoadText(ini, dir, "[ModbusDat0]\nQryDelayMs=500 ;pause\nOther=1\n");
  ini.SetValue("ModbusDat0", "QryDelayMs", "800");
  ini.SetValue("New", "n", "x");
  ASSERT_TRUE(ini.Save());
  // Other comes before QryDelayMs because keys are sorted, whatever their order in the file. The
  // changed value keeps its loaded comment, and the section made by SetValue is written like a
  // loaded one.
  EXPECT_EQ(ReadFile(path), "[ModbusDat0]\nOther=1\nQryDelayMs=800\t;pause\n\n[New]\nn=x\n");

  SimpleIni reread(path);
  EXPECT_EQ(reread.GetValue<int>("ModbusDat0", "QryDelayMs", 300), 800);
  EXPECT_EQ(reread.GetComment("ModbusDat0", "QryDelayMs"), "pause");
  EXPECT_EQ(reread.GetValue("New", "n", kAbsent), "x");

  // After a failed Load, Save goes to the name that failed.
  const std::string later = dir / "later.ini";
  EXPECT_FALSE(ini.Load(later));
  ini.SetValue("L", "k", "v");
  ASSERT_TRUE(ini.Save());
  // The failed Load also dropped ModbusDat0 and New, so only the entry set after it is written.
  EXPECT_EQ(ReadFile(later), "[L]\nk=v\n");
}

TEST(SimpleIniWrite, UnwritableTargetGivesFalse) {
  TempDir dir;
  SimpleIni ini;
  LoadText(ini, dir, "[S]\nk=v\n");
  EXPECT_FALSE(ini.SaveAs(dir.path()));                  // a directory
  EXPECT_FALSE(ini.SaveAs(dir / "no/such/x.ini"));  // a missing folder
  SimpleIni unnamed;
  // Gives the reader something to write, so that the false below comes from the lack of a file
  // name and not from an empty reader.
  unnamed.SetValue("S", "k", "v");
  EXPECT_FALSE(unnamed.Save());  // never given a file name
  // The reader is unharmed and still writes elsewhere.
  EXPECT_TRUE(ini.SaveAs(dir / "ok.ini"));
  // The two failed attempts have changed no entry.
  EXPECT_EQ(ReadFile(dir / "ok.ini"), "[S]\nk=v\n");
}

// ---------------------------------------------------------------------------
// Editing and iteration.

TEST(SimpleIniEdit, SetValueSetCommentGetCommentDeleteKey) {
  TempDir dir;
  SimpleIni ini;
  LoadText(ini, dir, "[S]\nk=v ;loaded\n");

  ini.SetValue("S", "k", "w");  // keeps the loaded comment
  EXPECT_EQ(ini.GetValue("S", "k", kAbsent), "w");
  EXPECT_EQ(ini.GetComment("S", "k"), "loaded");

  ini.SetComment("S", "k", "changed");  // keeps the value
  EXPECT_EQ(ini.GetValue("S", "k", kAbsent), "w");
  EXPECT_EQ(ini.GetComment("S", "k"), "changed");

  ini.SetComment("T", "n", "only a comment");  // creates section and key
  // The entry now exists with an empty value, so the lookup gives "" and not kAbsent.
  EXPECT_EQ(ini.GetValue("T", "n", kAbsent), "");
  EXPECT_EQ(ini.GetComment("T", "n"), "only a comment");

  ini.SetValue("U", "m", "1");  // creates section and key
  EXPECT_EQ(ini.GetValue<int>("U", "m", 0), 1);
  EXPECT_EQ(ini.GetComment("U", "m"), "");
  EXPECT_EQ(Sections(ini), std::vector<std::string>({"S", "T", "U"}));

  // GetComment takes no default: a missing key, a missing section and an entry without a comment
  // all give "". To learn whether an entry exists, use GetValue with kAbsent, as these tests do.
  EXPECT_EQ(ini.GetComment("S", "missing"), "");
  EXPECT_EQ(ini.GetComment("missing", "k"), "");

  // The result is the number of entries removed, 1 or 0, so deleting the same key again gives 0.
  EXPECT_EQ(ini.DeleteKey("S", "k"), 1);
  EXPECT_EQ(ini.GetValue("S", "k", kAbsent), kAbsent);
  EXPECT_EQ(ini.GetComment("S", "k"), "");
  EXPECT_EQ(ini.DeleteKey("S", "k"), 0);
  EXPECT_EQ(ini.DeleteKey("missing", "k"), 0);
  EXPECT_EQ(ini.DeleteKey("T", "N"), 0);  // case-sensitive
  // The entry n is still there after the attempt to delete N.
  EXPECT_EQ(ini.GetValue("T", "n", kAbsent), "");
}

// Names sort by the value of their bytes, not by language or number: capitals before small
// letters, and bytes from 0x80 up last, which requires comparing them as unsigned.
TEST(SimpleIniIterate, SectionsAndKeysComeInByteOrder) {
  TempDir dir;
  SimpleIni ini;
  LoadText(ini, dir,
           "[b]\nk=1\n"
           "[B]\nk=1\n"
           "[a]\nz=1\nZ=1\n_=1\n10=1\n9=1\n"
           "[Empty]\n"
           ";no key follows\n"
           "[\xC3\xA9]\nk=1\n"
           "[A b]\nk=1\n");
  // Put the top section in last: it still sorts first.
  ini.SetValue("", "t", "1");

  // "Empty" has no key line, so it is no section of the reader.
  EXPECT_EQ(Sections(ini), std::vector<std::string>({"", "A b", "B", "a", "b", "\xC3\xA9"}));
  // Compared as text, "10" comes before "9" because '1' is 0x31 and '9' is 0x39. Then follow 'Z'
  // (0x5A), '_' (0x5F) and 'z' (0x7A).
  EXPECT_EQ(Keys(ini, "a"), std::vector<std::string>({"10", "9", "Z", "_", "z"}));
  EXPECT_EQ(Keys(ini, ""), std::vector<std::string>({"t"}));

  // A missing section gives an empty range, and looking things up creates nothing.
  for (const std::string s : {"Empty", "missing", "A"}) {
    // The three names are absent in different ways: Empty had a header line but no key, missing
    // was not in the file at all, and A is only the beginning of the existing name "A b".
    SCOPED_TRACE(s);
    // Equality and inequality are checked separately because loops use != while other callers may
    // test ==; the two must agree on an empty range.
    EXPECT_TRUE(ini.beginKey(s) == ini.endKey(s));
    EXPECT_FALSE(ini.beginKey(s) != ini.endKey(s));
    EXPECT_EQ(ini.GetValue(s, "k", kAbsent), kAbsent);
    EXPECT_EQ(ini.GetValue<int>(s, "k", 5), 5);
    EXPECT_EQ(ini.GetComment(s, "k"), "");
    EXPECT_EQ(ini.DeleteKey(s, "k"), 0);
  }
  // The same six sections and five keys as before the lookups. A lookup that inserted an empty
  // entry on the way would raise one of these counts.
  EXPECT_EQ(Sections(ini).size(), 6u);
  EXPECT_EQ(ini.DeleteKey("a", "nope"), 0);
  EXPECT_EQ(Keys(ini, "a").size(), 5u);

  SimpleIni empty;
  EXPECT_TRUE(empty.beginSection() == empty.endSection());
  EXPECT_TRUE(empty.beginKey("") == empty.endKey(""));
}

// ---------------------------------------------------------------------------
// The two text helpers.

TEST(SimpleIniHelpers, TrimRemovesOnlyBlanksAndTabsAtTheEnds) {
  // Only the blank and the tab count as trimmable; carriage return, line feed, vertical tab, form
  // feed, zero and 0xA0 stay. The row with zero bytes gives explicit lengths, since a plain
  // literal would end at its first zero: five bytes go in, and the three between the outer blanks
  // come out.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" ", ""},
      {" \t \t", ""},
      {"a", "a"},
      {"  a  ", "a"},
      {"\ta\t", "a"},
      {" \t a b \t c \t ", "a b \t c"},
      {"\ra\n", "\ra\n"},
      {" \r ", "\r"},
      {"\va\f", "\va\f"},
      {std::string(" \0a\0 ", 5), std::string("\0a\0", 3)},
      {" \xA0x\xA0 ", "\xA0x\xA0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Visible(c.first));
    EXPECT_EQ(Visible(SimpleIni::Trim(c.first)), Visible(c.second));
  }
}

TEST(SimpleIniHelpers, ParasitCarRemovesOneTrailingControlByte) {
  // The limit is a byte value below 0x20, and at most one such byte goes: "abc\r\r" keeps its
  // first carriage return. High bytes must stay, or the last byte of a UTF-8 letter such as
  // \xC3\xA9 would be lost at the end of a line.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"\r", ""},
      {"abc", "abc"},
      {"abc\r", "abc"},
      {"abc\r\r", "abc\r"},
      {"abc\n", "abc"},
      {"abc\t", "abc"},
      {std::string("abc\0", 4), "abc"},
      {"abc\x1F", "abc"},
      {"abc ", "abc "},     // 0x20 stays
      {"abc\x7F", "abc\x7F"},  // DEL stays
      {"abc\x80", "abc\x80"},  // high bytes stay, whatever the sign of char
      {"abc\xC3\xA9", "abc\xC3\xA9"},
      {"abc\xFF", "abc\xFF"},
      {"\ra", "\ra"},  // only the last byte is looked at
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Visible(c.first));
    // ParasitCar changes its argument in place, so it works on a copy of the const table entry;
    // Trim returns its result instead.
    std::string line = c.first;
    SimpleIni::ParasitCar(line);
    EXPECT_EQ(Visible(line), Visible(c.second));
  }
}

// ---------------------------------------------------------------------------
// Hostile input: it loads, every entry can be read and written, nothing crashes.

TEST(SimpleIniHostile, BinaryGarbageLoadsAndCanBeReadAndWritten) {
  TempDir dir;
  // The seed is fixed and the standard defines the generator's output, so a failing round can be
  // repeated exactly. The generator lives outside the loop, which gives each round a different
  // text.
  std::mt19937 rng(20240611u);
  // Random bytes, with the characters the parser looks at made frequent.
  const std::string parserBytes = std::string("[];#= \t\r\n\0", 11);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string text;
    text.reserve(64 * 1024);
    for (size_t i = 0; i < 64 * 1024; ++i) {
      uint32_t r = rng();
      // The lowest bit chooses the source, so about half the bytes are parser characters. For r =
      // 7 the bit is set and 7 >> 1 = 3 picks '#'. For r = 0x4100 it is clear and bits 8 to 15
      // give 0x41, 'A'.
      text += (r & 1) ? parserBytes[(r >> 1) % parserBytes.size()] : static_cast<char>((r >> 8) & 0xFF);
    }
    SimpleIni ini;
    LoadText(ini, dir, text, "garbage.ini");
    size_t entries = 0;
    for (const std::string& s : Sections(ini)) {
      for (const std::string& k : Keys(ini, s)) {
        ++entries;
        std::string v = ini.GetValue(s, k, kAbsent);
        // A key that iteration lists must also be found by lookup, even if it holds control, zero
        // or high bytes.
        EXPECT_NE(v, kAbsent);
        // Stored values are trimmed and never hold a comment character.
        EXPECT_EQ(v, SimpleIni::Trim(v));
        // Follows from cutting the line at the first comment character before splitting it. The
        // key is also cut at the first '=', so it can hold none, while a value may, as in a=b=c.
        EXPECT_EQ(v.find_first_of(";#"), std::string::npos);
        EXPECT_EQ(k.find_first_of(";#="), std::string::npos);
        (void)ini.GetValue<int>(s, k, 0);
        (void)ini.GetComment(s, k);
      }
    }
    // Makes sure the checks in the loops above ran at all.
    EXPECT_GT(entries, 0u);
    ASSERT_TRUE(ini.SaveAs(dir / "garbage.out"));
    SimpleIni again;
    // Only opening is required here. The entries are not compared, because an empty key without a
    // comment is written as an empty line and does not come back.
    EXPECT_TRUE(again.Load(dir / "garbage.out"));
  }
}

TEST(SimpleIniHostile, OneMegabyteLinesLoadWhole) {
  TempDir dir;
  const std::string big(1 << 20, 'x');
  SimpleIni ini;
  // Each line stretches another part of the parser to 1048576 characters: section name, value,
  // key, inline comment, comment block and two integer reads. The section line has no ']', so its
  // name runs to the end of the line.
  LoadText(ini, dir,
           "[" + big + "\n" +        // section line without ']'
               "v=" + big + "\r\n" +  // long value
               big + "=1\n" +         // long key
               "c=1 ;" + big + "\n" +  // long inline comment
               "#" + big + "\n" +      // long whole-line comment
               "d=" + big + "123\n" +  // long non-number
               "n=" + std::string(1 << 20, '9') + "\n",
           "big.ini");
  EXPECT_EQ(Sections(ini), std::vector<std::string>({big}));
  EXPECT_EQ(ini.GetValue(big, "v", kAbsent), big);
  EXPECT_EQ(ini.GetValue(big, big, kAbsent), "1");
  EXPECT_EQ(ini.GetComment(big, "c"), big);
  // The digits come after a megabyte of letters, so the read stops at the first character and
  // gives 0, not the default 5.
  EXPECT_EQ(ini.GetValue<int>(big, "d", 5), 0);
  // A number of 1048576 nines is clamped to the limit like any other that is too large.
  EXPECT_EQ(ini.GetValue<int>(big, "n", 5), INT_MAX);
  // The keys are v, c, d, n and the long one; the whole-line comment adds none.
  EXPECT_EQ(Keys(ini, big).size(), 5u);

  ASSERT_TRUE(ini.SaveAs(dir / "big.out"));
  SimpleIni again(dir / "big.out");
  // Shows that the long names, values and inline comments survive writing and reading. The long
  // block above d is not part of Dump.
  EXPECT_EQ(Dump(again), Dump(ini));
}

}  // namespace
}  // namespace testsupport
