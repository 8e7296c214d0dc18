#ifndef TESTS_QUERY_QUERYCHILD_H
#define TESTS_QUERY_QUERYCHILD_H

// telvor-query run in the background, for the cases that act while it runs: its
// standard output on a pipe that the test reads line by line as the lines come (to
// change the database after a line, or to send Ctrl-C's signal mid-way), its
// standard error into a file. Ended by its pid when the object goes.

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/Constants.h"
#include "tests/support/TempDir.h"

namespace testsupport {

class QueryChild {
public:
  explicit QueryChild(const std::vector<std::string>& args);
  ~QueryChild();
  QueryChild(const QueryChild&) = delete;
  QueryChild& operator=(const QueryChild&) = delete;

  // Reads standard output until it holds `lines` whole lines or the deadline
  // passed; the lines read so far.
  std::vector<std::string> LinesUntil(size_t lines, Millis deadline);
  // Reads standard output for `quiet`: the lines that came meanwhile (none when
  // the client stayed quiet).
  std::vector<std::string> LinesWithin(Millis quiet);
  void Signal(int signal);
  // Waits for the end and takes the rest of the output: the exit status, or -1
  // when the client did not end by itself before the deadline.
  int Wait(Millis deadline);

  const std::string& out() const { return m_out; }
  std::string err() const;

private:
  // Reads what standard output has until `until` (a steady clock time).
  bool ReadSome(Clock::time_point until);
  std::vector<std::string> WholeLines() const;

  TempDir m_dir;
  pid_t m_pid = -1;
  int m_stdout = -1;  // the pipe's read end
  std::string m_out;
  bool m_ended = false;
};

}  // namespace testsupport

#endif
