/*
 * Turns the [App] section into a plain settings value. Load hands a readable file's contents to
 * Read, which maps each key's word to an index in its choice list and gathers the complaints. They
 * stay in the value until LogWarnings is called, so the caller can begin the log in between.
 */
#include "gateway/AppKeys.h"

#include <sys/stat.h>

#include "gateway/ChoiceKey.h"

const char* const CAppKeys::kTraceChoices[] = {"all", "events", "errors", nullptr};
const char* const CAppKeys::kFlagChoices[] = {"0", "1", nullptr};

namespace {

// The levels in the order of kTraceChoices.
const TraceLevel kLevels[] = {TraceLevel::kAll, TraceLevel::kEvents, TraceLevel::kErrors};

int read_key(const TelvorIni& ini, const char* key, const char* const* choices, std::vector<std::string>* warnings) {
  std::string warning;
  const int used = read_choice_key(ini, "App", key, choices, 0, &warning);
  if (!warning.empty()) warnings->push_back(warning);
  return used;
}

}  // namespace

CAppKeys CAppKeys::Read(const TelvorIni& ini) {
  CAppKeys keys;
  // The index is used as it comes, so kLevels needs one entry for each word of kTraceChoices, in
  // the same order.
  keys.m_trace = kLevels[read_key(ini, "trace", kTraceChoices, &keys.m_warnings)];
  keys.m_keepLog = read_key(ini, "keeplog", kFlagChoices, &keys.m_warnings) == 1;
  keys.m_reuse = read_key(ini, "reuse", kFlagChoices, &keys.m_warnings) == 1;
  return keys;
}

CAppKeys CAppKeys::Load(const char* path) {
  // The same reader and the same settings as the channels' loading.
  TelvorIni ini(false, false, false);
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || ini.LoadFile(path) < 0) return CAppKeys();
  return Read(ini);
}

void CAppKeys::LogWarnings() const {
  for (const std::string& warning : m_warnings) {
    trace_log_as(TraceKind::kError, "RtLog", "ERROR main: %s\n", warning.c_str());
  }
}
