// Fuzz target: the system's own INI reader (zqPub/SimpleIni), as the data server's
// dispatcher uses it on zqSvr.ini. The input is the file's text (at most 64 KiB),
// written to a file in a scratch directory and loaded from there; then every
// section and key found is read back as text and as an integer, and the query
// delay is read as the dispatcher reads it.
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
  g_path = new std::string(fuzzsupport::MakeScratchDir("service-ini") + "/zqSvr.ini");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kInputMax) return 0;
  fuzzsupport::WriteWhole(*g_path, data, size);

  SimpleIni ini;
  FUZZ_CHECK(ini.Load(*g_path), "the file could not be loaded");
  for (auto s = ini.beginSection(); s != ini.endSection(); ++s) {
    const std::string section = *s;
    FUZZ_CHECK(Trimmed(section) && section.find_first_of("\n]") == std::string::npos, "section name [%s]",
               section.c_str());
    for (auto k = ini.beginKey(section); k != ini.endKey(section); ++k) CheckEntry(ini, section, *k);
  }
  ini.GetValue<int>("ModbusDat0", "QryDelayMs", 300);
  // A section that was never in the file has no keys.
  FUZZ_CHECK(ini.beginKey("\n") == ini.endKey("\n"), "keys found in a section no file can name");
  return 0;
}
