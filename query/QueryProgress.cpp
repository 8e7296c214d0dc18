#include "query/QueryProgress.h"

#include <unistd.h>

#include <cstdio>

namespace query {

namespace {

// To the line's start, then erase to its end.
const char kErase[] = "\r\033[K";

}  // namespace

CProgressLine* CProgressLine::s_shown = nullptr;

CProgressLine::CProgressLine() : m_terminal(isatty(STDERR_FILENO) == 1) {}

CProgressLine::~CProgressLine() { Clear(); }

void CProgressLine::Show(const std::string& text) {
  if (!m_terminal) return;
  fprintf(stderr, "%s%s", kErase, text.c_str());
  fflush(stderr);
  m_shown = true;
  s_shown = this;
}

void CProgressLine::Clear() {
  if (!m_shown) return;
  fputs(kErase, stderr);
  fflush(stderr);
  m_shown = false;
  s_shown = nullptr;
}

void CProgressLine::ClearShown() {
  if (s_shown != nullptr) s_shown->Clear();
}

}  // namespace query
