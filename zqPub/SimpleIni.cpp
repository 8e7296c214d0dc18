#include "zqPub/SimpleIni.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>

#include "zqPub/RegularFile.h"

// Both ends of a missing section's key range come from this one empty map, so a loop over it stops
// at once.
const SimpleIni::KeyMap SimpleIni::s_noKeys;

SimpleIni::SimpleIni(const std::string& fileName) {
  if (!fileName.empty() && !Load(fileName)) {
    throw std::string("Unable to open the file " + fileName + " in read mode.");
  }
}

SimpleIni::~SimpleIni() { Free(); }

void SimpleIni::Free() { m_sections.clear(); }

std::string SimpleIni::Trim(const std::string& text) {
  const char* blanks = " \t";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

void SimpleIni::ParasitCar(std::string& line) {
  // The cast keeps bytes above 0x7F, such as UTF-8 text, from counting as negative and being cut
  // where char is signed.
  if (!line.empty() && static_cast<unsigned char>(line.back()) <= 0x1F) line.pop_back();
}

bool SimpleIni::Load(const std::string& fileName) {
  Free();
  m_fileName = fileName;
  CRegularFile file;
  if (!file.Open(fileName.c_str())) return false;
  // A file known to be too long is not read at all; the count of bytes read below
  // bounds the others (a file that grows, a file of the kernel's own).
  if (file.Size() > static_cast<off_t>(kLoadFileMax)) {
    errno = EFBIG;
    return false;
  }
  std::string section;
  std::string pending;  // whole-line comments waiting for the next section or key
  std::string line;     // the line read so far
  std::unique_ptr<char[]> chunk(new char[kLoadChunk]);
  size_t total = 0;
  ssize_t n;
  while ((n = file.Read(chunk.get(), kLoadChunk)) > 0) {
    total += static_cast<size_t>(n);
    if (total > kLoadFileMax) {
      Free();
      errno = EFBIG;
      return false;
    }
    const char* const end = chunk.get() + n;
    for (const char* at = chunk.get(); at < end;) {
      const char* stop = static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(end - at)));
      line.append(at, stop == nullptr ? end : stop);
      if (stop == nullptr) break;
      LoadLine(line, section, pending);
      line.clear();
      at = stop + 1;
    }
  }
  // The last line, also without its '\n'; a read error ends the file there.
  LoadLine(line, section, pending);
  return true;
}

void SimpleIni::LoadLine(std::string& line, std::string& section, std::string& pending) {
  ParasitCar(line);
  if (line.empty()) return;

  if (line[0] == '[') {
    size_t close = line.find(']');
    section = Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    if (!pending.empty()) {
      m_comments[section][""] = pending;
      pending.clear();
    }
    return;
  }

  std::string comment;
  size_t mark = line.find_first_of(";#");
  if (mark == 0) {
    if (!pending.empty()) pending += '\n';
    pending += line.substr(1);
    return;
  }
  if (mark != std::string::npos) {
    comment = line.substr(mark + 1);
    line.erase(mark);
  }

  std::string value;
  size_t equals = line.find('=');
  if (equals != std::string::npos) {
    value = Trim(line.substr(equals + 1));
    line.erase(equals);
  }
  std::string key = Trim(line);
  m_sections[section][key] = IniLine{value, comment};
  if (!pending.empty()) {
    m_comments[section][key] = pending;
    pending.clear();
  }
}

std::string SimpleIni::GetValue(const std::string& section, const std::string& key, const std::string& defaultValue) {
  auto s = m_sections.find(section);
  if (s == m_sections.end()) return defaultValue;
  auto k = s->second.find(key);
  if (k == s->second.end()) return defaultValue;
  return k->second.value;
}

template <>
int SimpleIni::GetValue<int>(const std::string& section, const std::string& key, const int& defaultValue) {
  std::string text = GetValue(section, key, ";");
  // ";" can never be a stored value: the comment character ends it.
  if (text == ";" || text.empty()) return defaultValue;
  // Extraction is decimal: "0x10" gives 0 and "010" gives 10.
  std::istringstream in(text);
  int value = 0;
  in >> value;  // no leading number: 0; out of range: the nearest int
  return value;
}

void SimpleIni::SetValue(const std::string& section, const std::string& key, const std::string& value) {
  m_sections[section][key].value = value;
}

void SimpleIni::SetComment(const std::string& section, const std::string& key, const std::string& comment) {
  m_sections[section][key].comment = comment;
}

std::string SimpleIni::GetComment(const std::string& section, const std::string& key) {
  auto s = m_sections.find(section);
  if (s == m_sections.end()) return std::string();
  auto k = s->second.find(key);
  return k == s->second.end() ? std::string() : k->second.comment;
}

int SimpleIni::DeleteKey(const std::string& section, const std::string& key) {
  auto s = m_sections.find(section);
  if (s == m_sections.end()) return 0;
  // The section stays even with no keys left, and so does the comment block above the key.
  return static_cast<int>(s->second.erase(key));
}

SimpleIni::KeyIterator SimpleIni::beginKey(const std::string& section) const {
  auto s = m_sections.find(section);
  return KeyIterator(s == m_sections.end() ? s_noKeys.begin() : s->second.begin());
}

SimpleIni::KeyIterator SimpleIni::endKey(const std::string& section) const {
  auto s = m_sections.find(section);
  return KeyIterator(s == m_sections.end() ? s_noKeys.end() : s->second.end());
}

bool SimpleIni::Save() { return SaveAs(m_fileName); }

void SimpleIni::SaveDescription(const std::string& section, const std::string& key, std::ofstream& out) {
  // Indexing adds an empty block where there is none, which prints nothing.
  std::istringstream block(m_comments[section][key]);
  std::string line;
  while (std::getline(block, line)) out << "#" << line << "\n";
}

bool SimpleIni::SaveAs(const std::string& fileName) {
  std::ofstream out(fileName.c_str(), std::ios::binary | std::ios::trunc);
  if (!out.is_open()) return false;
  bool first = true;
  // The empty section name sorts first, so keys without a header are written before any header and
  // load back the same way.
  for (const auto& s : m_sections) {
    if (!first) out << "\n";
    first = false;
    SaveDescription(s.first, "", out);
    if (!s.first.empty()) out << "[" << s.first << "]\n";
    for (const auto& k : s.second) {
      // The block of the empty key is the section's own, written above its line.
      if (!k.first.empty()) SaveDescription(s.first, k.first, out);
      if (!k.first.empty()) {
        out << k.first << "=" << k.second.value;
        // Trim drops this tab from the value on the next load.
        if (!k.second.comment.empty()) out << "\t;" << k.second.comment;
      } else if (!k.second.comment.empty()) {
        out << "#" << k.second.comment;
      }
      out << "\n";
    }
  }
  return static_cast<bool>(out);
}
