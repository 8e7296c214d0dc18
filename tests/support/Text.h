#ifndef TESTS_SUPPORT_TEXT_H
#define TESTS_SUPPORT_TEXT_H

// Texts and bytes as the tests look into them and write them down: parts of a text,
// bytes from and to their hex pairs.
#include <cstddef>
#include <string>

namespace testsupport {

bool Contains(const std::string& text, const std::string& part);
bool StartsWith(const std::string& text, const std::string& head);
// How many times `part` stands in `text`, counted without overlap.
int CountOf(const std::string& text, const std::string& part);

// "12 34 0A" -> the three bytes (hex pairs separated by white space).
std::string Bytes(const char* hex);
// The same, short, for tables of frames.
inline std::string B(const char* hex) { return Bytes(hex); }
// The bytes as "12 34 0A".
std::string Hex(const std::string& bytes);
// n bytes that run through all values but 0x00, so that the bridge's chunk marks
// stay recognisable among them.
std::string NonZeroBytes(size_t n, unsigned seed);

}  // namespace testsupport

#endif
