#ifndef GATEWAY_APPKEYS_H
#define GATEWAY_APPKEYS_H

#include <string>
#include <vector>

#include "gateway/channel/ITransBase.h"
#include "zqPub/zqLog.h"

// The [App] keys that shape the start itself, read once before anything is
// logged: how much the trace log takes (trace), whether the previous run's log is
// kept aside rather than removed (keeplog), and whether the listening sockets may
// bind over old connections (reuse). A value that is not one of the key's words
// gives its default, and a warning for the log, which the start writes once the
// log is begun (LogWarnings). Main thread; a plain value, copied where needed.
class CAppKeys {
public:
  // The words of each key, ended by a null pointer; the first is the default.
  static const char* const kTraceChoices[];  // all, events, errors
  static const char* const kFlagChoices[];   // 0, 1

  // The keys of ini's [App] section.
  static CAppKeys Read(const TelvorIni& ini);
  // The keys of the settings file at path, read quietly: a file that is missing
  // or cannot be read gives the defaults (the channels' loading logs it later).
  static CAppKeys Load(const char* path);

  TraceLevel Trace() const { return m_trace; }
  bool KeepLog() const { return m_keepLog; }
  bool Reuse() const { return m_reuse; }
  // "[App] trace=loud is not one of all, events, errors; all used", one a key.
  const std::vector<std::string>& Warnings() const { return m_warnings; }
  // Writes each warning to the trace log as an error entry.
  void LogWarnings() const;

private:
  TraceLevel m_trace = TraceLevel::kAll;
  bool m_keepLog = false;
  bool m_reuse = false;
  std::vector<std::string> m_warnings;
};

#endif
