#ifndef ZQPUB_SIMPLEINI_H
#define ZQPUB_SIMPLEINI_H

// The system's own reader of INI-style settings files, as the unit's main service
// writes zqSvr.ini. Section and key names are case-sensitive; values are trimmed of
// blanks and tabs; ';' or '#' starts a comment. Not the SimpleIni template library
// (<SimpleIni.h>) that reads Telvor.ini.

#include <fstream>
#include <map>
#include <string>

class SimpleIni {
public:
  struct IniLine {
    std::string value;    // trimmed
    std::string comment;  // the inline comment after ';' or '#', not trimmed
  };
  typedef std::map<std::string, IniLine> KeyMap;
  typedef std::map<std::string, KeyMap> SectionMap;

  class SectionIterator {
  public:
    explicit SectionIterator(SectionMap::const_iterator it) : m_it(it) {}
    const std::string& operator*() const { return m_it->first; }
    SectionIterator& operator++() { ++m_it; return *this; }
    bool operator==(const SectionIterator& o) const { return m_it == o.m_it; }
    bool operator!=(const SectionIterator& o) const { return m_it != o.m_it; }

  private:
    SectionMap::const_iterator m_it;
  };

  class KeyIterator {
  public:
    explicit KeyIterator(KeyMap::const_iterator it) : m_it(it) {}
    const std::string& operator*() const { return m_it->first; }
    KeyIterator& operator++() { ++m_it; return *this; }
    bool operator==(const KeyIterator& o) const { return m_it == o.m_it; }
    bool operator!=(const KeyIterator& o) const { return m_it != o.m_it; }

  private:
    KeyMap::const_iterator m_it;
  };

  // An empty name makes an empty reader; any other name is loaded, and a file that
  // cannot be opened throws the std::string "Unable to open the file <name> in read mode.".
  explicit SimpleIni(const std::string& fileName = "");
  ~SimpleIni();

  // True when the file was opened, whatever it holds. Only a regular file of at
  // most kLoadFileMax bytes is read: anything else at the path (a FIFO, a device, a
  // folder) fails as a missing file does, errno EINVAL, and so does a longer file,
  // errno EFBIG, leaving the reader empty. The main service's file holds a few
  // lines; the maps keep nearly all a file holds, so a file without bound would
  // take the process's memory.
  bool Load(const std::string& fileName);
  static constexpr size_t kLoadFileMax = 16 * 1024 * 1024;
  bool Save();
  bool SaveAs(const std::string& fileName);

  // The stored value (also when empty), or defaultValue when section or key is missing.
  std::string GetValue(const std::string& section, const std::string& key, const std::string& defaultValue);
  // The stored value read as an input stream reads it ('300ms' gives 300, 'abc'
  // gives 0); defaultValue when section or key is missing, or the value is empty.
  template <typename T>
  T GetValue(const std::string& section, const std::string& key, const T& defaultValue);

  void SetValue(const std::string& section, const std::string& key, const std::string& value);
  void SetComment(const std::string& section, const std::string& key, const std::string& comment);
  std::string GetComment(const std::string& section, const std::string& key);
  int DeleteKey(const std::string& section, const std::string& key);

  SectionIterator beginSection() const { return SectionIterator(m_sections.begin()); }
  SectionIterator endSection() const { return SectionIterator(m_sections.end()); }
  KeyIterator beginKey(const std::string& section) const;
  KeyIterator endKey(const std::string& section) const;

  // What LookupInt found at the path: a file it read, no file (or none it could
  // open), or one it refused as Load does (not a regular file, or too long).
  enum class FileKind { kRead, kMissing, kRefused };
  // The integer GetValue<int>(section, key, defaultValue) gives after Load(path),
  // found without building the maps: the file is read into a buffer on the stack
  // and scanned in place by the same rules. A file longer than kLookupFileMax bytes
  // is loaded whole instead, so the result is always the one Load and
  // GetValue<int> give. *kind, when given, says what was found.
  static int LookupInt(const char* path, const char* section, const char* key, int defaultValue,
                       FileKind* kind = nullptr);
  static constexpr size_t kLookupFileMax = 8192;

  void Free();
  static std::string Trim(const std::string& text);
  // Removes one trailing control byte (0x1F or below), such as a carriage return.
  static void ParasitCar(std::string& line);

private:
  // One line of the file, without its '\n', into the maps; section and pending
  // (the whole-line comments not yet placed) carry over from line to line.
  void LoadLine(std::string& line, std::string& section, std::string& pending);
  static constexpr size_t kLoadChunk = 64 * 1024;  // read at a time by Load
  void SaveDescription(const std::string& section, const std::string& key, std::ofstream& out);

  SectionMap m_sections;
  std::map<std::string, std::map<std::string, std::string>> m_comments;  // blocks above keys / sections ("")
  std::string m_fileName;
  static const KeyMap s_noKeys;  // the key range of a missing section
};

template <>
int SimpleIni::GetValue<int>(const std::string& section, const std::string& key, const int& defaultValue);

#endif
