#ifndef TESTS_SUPPORT_FILES_H
#define TESTS_SUPPORT_FILES_H

// Whole files read and written at once (scratch folders: tests/support/TempDir.h).
#include <string>

namespace testsupport {

// The file's bytes; "" when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the file's content; throws when it cannot be written.
void WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);

}  // namespace testsupport

#endif
