#ifndef TESTS_SUPPORT_CHANNELKEYS_H
#define TESTS_SUPPORT_CHANNELKEYS_H

// Keys added to the fixture unit's data server channel ([T0] of its Telvor.ini),
// before its daemon starts.
#include <stdexcept>
#include <string>

#include "tests/support/Files.h"
#include "tests/support/FixtureUnit.h"

namespace testsupport {

// `keys`: whole lines, each ending in "\n", e.g. "writes=0\nclients=3\n".
inline void AddChannelKeys(FixtureUnit& u, const std::string& keys) {
  const std::string path = u.path("Telvor.ini");
  std::string ini = ReadFile(path);
  const std::string section = "[T0]\n";
  const size_t at = ini.find(section);
  if (at == std::string::npos) throw std::runtime_error("no [T0] in " + path);
  ini.insert(at + section.size(), keys);
  WriteFile(path, ini);
}

}  // namespace testsupport

#endif
