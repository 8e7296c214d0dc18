#ifndef QUERY_QUERYARGS_H
#define QUERY_QUERYARGS_H

// The command line of telvor-query: options, numbers and times as a technician
// types them.

#include <modbus.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace query {

// Exit statuses; the help text and docs/telvor-query.md list the same numbers.
enum ExitStatus {
  kExitOk = 0,
  kExitFailure = 1,      // anything else (the output could not be written, ...)
  kExitUsage = 2,        // the command line is wrong
  kExitConnection = 3,   // connection refused or failed, or closed before the answer
  kExitTimeout = 4,      // no whole answer within the time-out
  kExitErrorAnswer = 5,  // the unit answered with an error
  kExitMalformed = 6,    // the answer does not fit the request
  kExitInterrupted = 130,  // stopped by Ctrl-C (SIGINT), as shells report it: 128 + 2
};

enum class OutputMode { Table, Csv, Raw };

struct Options {
  std::string host = "127.0.0.1";
  // The data server's port in the packaged sample Telvor.ini and in a unit made by
  // scripts/make_unit.py; Modbus's own 502 no channel can have (ports up to 1024
  // are refused).
  int port = 30200;
  int unit = 1;
  int timeoutMs = 3000;
  OutputMode mode = OutputMode::Table;
  bool cardLog = false;
  bool signedWords = false;  // --signed: value words read as signed 16-bit numbers
  bool all = false;          // history --all: window after window until FROM
  std::string plot;          // history --plot FILE: the picture's path; empty when none
  int everyMs = 0;           // watch --every: the pause between reads; 0 when not given
  int64_t reads = 0;         // watch --reads: the number of reads; 0 for no end
  bool help = false;
  bool version = false;
  std::string command;            // empty when none was given
  std::vector<std::string> args;  // the command's arguments
};

// Fills `out` from the command line; returns "" or the text of the usage error.
std::string ParseOptions(int argc, char** argv, Options& out);

// A number in decimal or, after 0x, hexadecimal, optionally negative, inside
// min .. max. False when the text is anything else.
bool ParseNumber(const std::string& text, int64_t min, int64_t max, int64_t& out);

// A command's numeric argument `name`, from min to max (`range` says so in words).
// Returns "" or the usage error "<command>: <name> must be <range>, not '<text>'".
std::string ParseArgument(const std::string& command, const char* name, const char* range, const std::string& text,
                          int64_t min, int64_t max, int64_t& out);

// A time as seconds since 1970-01-01 00:00 UTC, from seconds, "now", or local
// date and time "YYYY-MM-DD[ hh:mm[:ss]]" (a 'T' may stand for the blank). The
// result fits the server's 32-bit signed times. Returns "" or the error text.
std::string ParseTime(const std::string& text, int64_t& seconds);

// Seconds since 1970 UTC as local "YYYY-MM-DD hh:mm:ss", or "" when the platform
// cannot convert them.
std::string LocalTimeText(int64_t seconds);

// This computer's clock, seconds since 1970 UTC.
int64_t NowSeconds();

}  // namespace query

#endif
