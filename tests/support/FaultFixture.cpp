/*
 * Builds the probe's requests, the answers and log text expected for them, and repeatable junk
 * bytes. ProbeRequests() and ProbeAnswers() must keep the same four transaction ids in the same
 * order.
 */
#include "tests/support/FaultFixture.h"

#include <cstdint>
#include <cstdio>

#include "tests/support/UnitValues.h"

namespace testsupport {

std::string Failed(int tid, int function) { return Answer(tid, function | 0x80, W(0xFFFF)); }

std::string Refused(int tid, int function, int code) { return Answer(tid, function | 0x80, W(code)); }

std::string Garbage(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 0x12345678;
  for (char& c : s) {
    // The fixed seed gives the same bytes on each run; unsigned arithmetic wraps.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  s[0] = 'X';
  return s;
}

std::string ProbeRequests(int mark) {
  const int t = kProbeTid;
  return Req(t, 3, 0x8000, 1) + Req(t + 1, 4, 1 << 8, 6) + Req(t + 2, 0x41, 1 << 8, 2, Window(At(5), At(6))) +
         Req(t + 3, 6, 0x8005, mark);
}

std::string ProbeAnswers(int mark, int sensors) {
  const int t = kProbeTid;
  return Answer(t, 3, W(sensors)) + Answer(t + 1, 4, RtHeader(1, 1) + RtValues(1, 0, 6) + DetailSid1()) +
         Answer41(t + 2, W(2) + W(4) + HistRecord(1, 6, 0, 2) + HistRecord(1, 5, 0, 2)) + Echo6(t + 3, 0x8005, mark);
}

std::string MarkText(int mark) {
  char text[64];
  // Only the low 16 bits show: a mark of 18 gives "nb:0x0012".
  snprintf(text, sizeof text, "reg:0x8005 nb:0x%04X\n", mark & 0xFFFF);
  return text;
}

}  // namespace testsupport
