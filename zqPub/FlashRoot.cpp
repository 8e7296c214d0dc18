/*
 * Maps a fixed flash path onto the host folder an environment variable names, read anew on each
 * call.
 */
#include "zqPub/FlashRoot.h"

#include <cstdlib>
#include <cstring>

std::string flash_path(const char* fixedPath) {
  static const char kFlash[] = "/NandFlash";
  const size_t prefix = sizeof kFlash - 1;
  if (fixedPath == nullptr) return std::string();
  const char* root = getenv("TELVOR_FLASH_ROOT");
  // The prefix must end at a '/' or the string's end, so "/NandFlash2/a" stays unchanged.
  bool underFlash = strncmp(fixedPath, kFlash, prefix) == 0 &&
                    (fixedPath[prefix] == '/' || fixedPath[prefix] == '\0');
  if (root == nullptr || root[0] == '\0' || !underFlash) return std::string(fixedPath);
  return std::string(root) + (fixedPath + prefix);
}
