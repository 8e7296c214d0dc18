#include "gateway/dataserver/ServiceSettings.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>

namespace {

// A file changed this recently before a parse may change again within the same
// time stamp on a file system whose times are whole seconds or coarser.
constexpr time_t kTrustAfterSeconds = 2;

bool Earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool Same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether a began less than kTrustAfterSeconds after b. b + 2 s is formed only
// when it fits time_t; a b later than that is later than any a anyway.
bool WithinTrustTime(const timespec& a, const timespec& b) {
  if (b.tv_sec > std::numeric_limits<time_t>::max() - kTrustAfterSeconds) return true;
  timespec trusted = b;
  trusted.tv_sec += kTrustAfterSeconds;
  return Earlier(a, trusted);
}

}  // namespace

CServiceSettings::CServiceSettings(const char* path, Parse parse) : m_path(path), m_parse(parse) {}

CServiceSettings::Identity CServiceSettings::Look(const char* path) {
  Identity id;
  struct stat st;
  if (stat(path, &st) != 0) {
    id.error = errno != 0 ? errno : EIO;
    return id;
  }
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = st.st_size;
  id.modified = st.st_mtim;
  id.changed = st.st_ctim;
  return id;
}

bool CServiceSettings::KeptHolds(const Identity& now, const timespec& clock) const {
  const Identity& kept = m_identity;
  if (!m_kept || now.error != kept.error) return false;
  if (now.error != 0) return true;  // still nothing the parse could read there
  if (now.device != kept.device || now.inode != kept.inode || now.size != kept.size ||
      !Same(now.modified, kept.modified) || !Same(now.changed, kept.changed)) {
    return false;
  }
  const timespec& last = Earlier(now.modified, now.changed) ? now.changed : now.modified;
  if (Earlier(clock, last) || Earlier(clock, m_parseBegan)) return false;  // the clock was set back
  return !WithinTrustTime(m_parseBegan, last);
}

int CServiceSettings::Read(bool* refused) {
  // The clock before the stat: the time kept for a parse is then never later than
  // the moment it read the file.
  timespec clock{};
  clock_gettime(CLOCK_REALTIME, &clock);
  const Identity now = Look(m_path.c_str());
  if (!KeptHolds(now, clock)) {
    bool parseRefused = false;
    m_value = m_parse(m_path.c_str(), &parseRefused);
    m_refused = parseRefused;
    m_identity = now;
    m_parseBegan = clock;
    m_kept = true;
    ++m_parses;
  }
  if (refused != nullptr) *refused = m_refused;
  return m_value;
}
