#include "zqPub/RepeatLog.h"

#include <cstdio>

#include "zqPub/zqLog.h"

CRepeatLog::CRepeatLog(const char* lead, const char* items) {
  Copy(m_lead, lead);
  Copy(m_items, items);
  m_last[0] = '\0';
}

void CRepeatLog::SetItems(const char* items) { Copy(m_items, items); }

bool CRepeatLog::Note(const char* source, Clock::time_point now) {
  if (m_open && now - m_since < kWindow) {
    ++m_count;  // at most one per accept or request: cannot wrap within a second
    Copy(m_last, source);
    return false;
  }
  Flush(now);
  m_open = true;
  m_since = now;
  m_count = 0;
  return true;
}

void CRepeatLog::Flush(Clock::time_point now) {
  if (!m_open || now - m_since < kWindow) return;
  if (m_count > 0) {
    trace_log_as(TraceKind::kEvent, "RtLog", "%s %lu more %s in the last second, the last from %s\n", m_lead, m_count,
                 m_items, m_last);
  }
  m_open = false;
  m_count = 0;
}

long CRepeatLog::UsecUntilDue(Clock::time_point now) const {
  if (!Pending()) return 0;
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(m_since + kWindow - now).count();
  return left > 0 ? static_cast<long>(left) : 0;  // <= 1 s
}

void CRepeatLog::Copy(char* dest, const char* text) {
  snprintf(dest, kTextMax, "%s", text != nullptr ? text : "");  // cut to fit
}
