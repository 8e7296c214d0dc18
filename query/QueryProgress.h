#ifndef QUERY_QUERYPROGRESS_H
#define QUERY_QUERYPROGRESS_H

// A line on standard error that says how far a long command has come, written over
// itself, and erased when the command ends. Only when standard error is a terminal:
// in a pipe or a file nothing of it is written.

#include <string>

namespace query {

class CProgressLine {
public:
  CProgressLine();
  ~CProgressLine();  // erases the line
  CProgressLine(const CProgressLine&) = delete;
  CProgressLine& operator=(const CProgressLine&) = delete;

  // Writes `text` in place of the line before.
  void Show(const std::string& text);
  // Erases the line.
  void Clear();
  // Erases the line shown now, if any: every message on standard error goes
  // through here first (Complain), so that it stands on a line of its own.
  static void ClearShown();

private:
  bool m_terminal;        // standard error is a terminal
  bool m_shown = false;   // a line stands on the terminal now
  static CProgressLine* s_shown;  // the line that stands now; the client has one thread
};

}  // namespace query

#endif
