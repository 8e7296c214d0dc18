#ifndef GATEWAY_DATASERVER_SERVICESETTINGS_H
#define GATEWAY_DATASERVER_SERVICESETTINGS_H

#include <sys/types.h>
#include <time.h>

#include <string>

// A value of the main service's settings file (zqSvr.ini), as the data server
// needs it for every request: the value its parse gave, kept with what stat said
// of the file then (device, inode, size, modification and change times) and the
// time the parse began. Each Read costs a stat; the file is parsed again only when
// it may hold something else than at the kept parse:
//   - stat says otherwise than it did (another file, another size, other times,
//     the file gone or back);
//   - the file's last change (the later of its modification and change times)
//     lies in the future, or the clock reads earlier than when the kept parse
//     began: the clock was set back, and a new write may carry an old time;
//   - the kept parse began less than 2 s after the file's last change: on a file
//     system whose times are whole seconds or coarser a rewrite within the same
//     tick keeps every time, so such a file is not trusted yet.
// So Read gives exactly what a parse of the file now would give.
//
// One per data-server channel, used by its worker thread alone: no lock.
class CServiceSettings {
public:
  // The value of the file at path, *refused set when something other than a
  // regular file (or one too long) stands there; called only through Read.
  typedef int (*Parse)(const char* path, bool* refused);

  CServiceSettings(const char* path, Parse parse);
  CServiceSettings(const CServiceSettings&) = delete;
  CServiceSettings& operator=(const CServiceSettings&) = delete;

  // The value the file gives now; *refused (when given) as the parse said.
  int Read(bool* refused = nullptr);
  // The parses made so far.
  unsigned long Parses() const { return m_parses; }

private:
  // What stat said of the path: its errno when it failed (the fields then 0).
  struct Identity {
    int error = 0;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
  };
  static Identity Look(const char* path);
  // The kept value is the one a parse now would give.
  bool KeptHolds(const Identity& now, const timespec& clock) const;

  std::string m_path;
  Parse m_parse;
  bool m_kept = false;  // a parse was made: the fields below hold its outcome
  Identity m_identity;  // stat's word just before the kept parse
  timespec m_parseBegan{};
  int m_value = 0;
  bool m_refused = false;
  unsigned long m_parses = 0;
};

#endif
