// Fuzz target: the system's own INI reader (zqPub/SimpleIni), as the data server's
// dispatcher uses it on zqSvr.ini. The input is the file's text (at most 64 KiB),
// written to a file in a scratch directory and loaded from there; then every
// section and key found is read back as text and as an integer, and the query
// delay is read as the dispatcher reads it.
//
// Also checked: SimpleIni::LookupInt, the in-place lookup the dispatcher uses, gives
// for every listed key (and the query delay, and a key that is not there) the
// integer that Load and GetValue<int> give; so does it on the same text behind a
// comment line that makes the file longer than the lookup's buffer (read by the
// full reader then). Any difference aborts.
//
// Checked: what the reader stores keeps to its format: section names and keys are
// trimmed of blanks and tabs and hold no line end, keys hold no '=', ';' or '#',
// section names no ']', values are trimmed and hold no line end and no comment
// character, and every listed key is found by GetValue with the value listed.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "zqPub/SimpleIni.h"

const char* filename = nullptr;

namespace {

constexpr size_t kInputMax = 64 * 1024;
const char kAbsent[] = "\n";  // never a stored value: lines end at '\n'

std::string* g_path = nullptr;
std::string* g_longPath = nullptr;  // the same text behind a comment line of padding
// Lookups of listed keys per input: each reads the whole file again.
constexpr int kLookupsMax = 16;

void CheckLookup(SimpleIni& ini, const std::string& path, const std::string& section, const std::string& key) {
  // Names holding a zero byte cannot be asked for through a C string.
  if (section.find('\0') != std::string::npos || key.find('\0') != std::string::npos) return;
  for (int defaultValue : {300, -7}) {
    const int loaded = ini.GetValue<int>(section, key, defaultValue);
    const int found = SimpleIni::LookupInt(path.c_str(), section.c_str(), key.c_str(), defaultValue);
    FUZZ_CHECK(loaded == found, "[%s] %s: the lookup gives %d, Load and GetValue<int> give %d (%s)", section.c_str(),
               key.c_str(), found, loaded, path.c_str());
  }
}

void WriteLong(const uint8_t* data, size_t size) {
  std::string text = "#" + std::string(SimpleIni::kLookupFileMax, 'p') + "\n";
  text.append(reinterpret_cast<const char*>(data), size);
  fuzzsupport::WriteText(*g_longPath, text);
}

bool Trimmed(const std::string& s) {
  return s.empty() || (s.front() != ' ' && s.front() != '\t' && s.back() != ' ' && s.back() != '\t');
}

void CheckEntry(SimpleIni& ini, const std::string& section, const std::string& key) {
  FUZZ_CHECK(Trimmed(key) && key.find_first_of("\n=;#") == std::string::npos, "key [%s] of section [%s]", key.c_str(),
             section.c_str());
  std::string value = ini.GetValue(section, key, kAbsent);
  FUZZ_CHECK(value != kAbsent, "listed key [%s] of section [%s] is not found", key.c_str(), section.c_str());
  FUZZ_CHECK(Trimmed(value) && value.find_first_of("\n;#") == std::string::npos, "value [%s] of key [%s]",
             value.c_str(), key.c_str());
  std::string comment = ini.GetComment(section, key);
  FUZZ_CHECK(comment.find('\n') == std::string::npos, "comment of key [%s] holds a line end", key.c_str());
  int number = ini.GetValue<int>(section, key, -7);
  if (value.empty()) FUZZ_CHECK(number == -7, "an empty value read as %d, not the default", number);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string dir = fuzzsupport::MakeScratchDir("service-ini");
  g_path = new std::string(dir + "/zqSvr.ini");
  g_longPath = new std::string(dir + "/long.ini");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kInputMax) return 0;
  fuzzsupport::WriteWhole(*g_path, data, size);

  WriteLong(data, size);

  SimpleIni ini;
  FUZZ_CHECK(ini.Load(*g_path), "the file could not be loaded");
  int lookups = 0;
  for (auto s = ini.beginSection(); s != ini.endSection(); ++s) {
    const std::string section = *s;
    FUZZ_CHECK(Trimmed(section) && section.find_first_of("\n]") == std::string::npos, "section name [%s]",
               section.c_str());
    for (auto k = ini.beginKey(section); k != ini.endKey(section); ++k) {
      CheckEntry(ini, section, *k);
      if (lookups++ < kLookupsMax) CheckLookup(ini, *g_path, section, *k);
      if (lookups == 1) CheckLookup(ini, *g_longPath, section, *k);
    }
  }
  for (const std::string* path : {g_path, g_longPath}) {
    CheckLookup(ini, *path, "ModbusDat0", "QryDelayMs");
    CheckLookup(ini, *path, "ModbusDat0", "\n");  // no file holds it
  }
  // A section that was never in the file has no keys.
  FUZZ_CHECK(ini.beginKey("\n") == ini.endKey("\n"), "keys found in a section no file can name");
  return 0;
}
