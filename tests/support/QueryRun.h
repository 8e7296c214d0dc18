#ifndef TESTS_SUPPORT_QUERYRUN_H
#define TESTS_SUPPORT_QUERYRUN_H

// telvor-query, the technician's client, run as a child process the way a
// technician runs it, for the programs that test it (QueryTest, QueryPeerTest);
// and the texts it shows, as the tests compute them.
#include <string>
#include <vector>

#include "protocol/ByteOrder.h"

namespace testsupport {

// The client's exit statuses.
enum { kOk = 0, kFailure = 1, kUsage = 2, kConnection = 3, kTimeout = 4, kErrorAnswer = 5, kMalformed = 6 };

// The client built beside the tests; "" in a build without it (TELVOR_BUILD_QUERY).
std::string QueryPath();

struct Result {
  int status = -1;  // exit status; -1 when it did not end by itself
  std::string out;
  std::string err;
  double seconds = 0;
};

// Runs telvor-query with the arguments; it is killed after a minute, so a client
// that hangs fails the test instead of stopping it. A sanitizer report on its
// standard error fails the case.
Result Query(const std::vector<std::string>& args);
// head, then tail.
std::vector<std::string> With(std::vector<std::string> head, const std::vector<std::string>& tail);
// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

inline int WordAt(const std::string& s, size_t at) { return byteorder::get16(s, at); }
std::string HexWord(int v);        // "0x%04X"
std::string HexLong(long long v);  // "0x%08X"
// "YYYY-MM-DD hh:mm:ss" as local time, in seconds since 1970; -1 for another text.
long long Local(const std::string& text);
std::string LocalText(long long seconds, const char* format = "%Y-%m-%d %H:%M:%S");
long long Now();

}  // namespace testsupport

#endif
