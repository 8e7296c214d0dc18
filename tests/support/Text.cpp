/*
 * Searches texts, converts bytes to and from hex pairs, and makes byte patterns.
 */
#include "tests/support/Text.h"

#include <cstdio>
#include <sstream>

namespace testsupport {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A text shorter than head compares unequal, so it gives false.
bool StartsWith(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  // Resumes after the whole match: "aa" in "aaaa" counts 2, not 3.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string Bytes(const char* hex) {
  std::string out;
  std::istringstream in(hex);
  std::string byte;
  while (in >> byte) out += static_cast<char>(std::stoul(byte, nullptr, 16));
  return out;
}

std::string Hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    snprintf(b, sizeof b, out.empty() ? "%02X" : " %02X", c);
    out += b;
  }
  return out;
}

std::string NonZeroBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // 131 and 255 share no factor, so 255 bytes in a row all differ; seed 0 starts 1, 132, 8.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(1 + (i * 131 + seed) % 255);
  return s;
}

}  // namespace testsupport
