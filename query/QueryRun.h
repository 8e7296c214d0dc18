#ifndef QUERY_QUERYRUN_H
#define QUERY_QUERYRUN_H

// One command's run: the options, the connection to the unit, and the printing
// of its results in the mode asked for.

#include <string>

#include "query/QueryArgs.h"
#include "query/QueryClient.h"
#include "query/QueryOutput.h"

namespace query {

struct Run {
  explicit Run(const Options& o);
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  bool table() const { return opt.mode == OutputMode::Table; }
  bool raw() const { return opt.mode == OutputMode::Raw; }

  // One request and its answer; an error answer is reported with its meaning.
  // Connects on the first request, so that a wrong command line never reaches
  // the unit.
  int Ask(int function, const std::string& body, Answer& a);

  // Reports an answer that does not fit the request; returns kExitMalformed.
  int Malformed(const std::string& text);
  // An answer whose data must be `bytes` long: kExitOk, or kExitMalformed with
  // "<what> has N bytes, not <bytes>".
  int ExpectData(const Answer& a, size_t bytes, const std::string& what);

  // The table in the output mode, under its title in the table form; nothing with --raw.
  void Print(const CTable& t, const std::string& title = "");

  Options opt;
  CQueryClient client;
  bool connected = false;  // client is connected: set by the first Ask
};

}  // namespace query

#endif
