#ifndef GATEWAY_DATASERVER_TIMETEXT_H
#define GATEWAY_DATASERVER_TIMETEXT_H

#include <stddef.h>

#include <string>

// The sensor databases' time texts, "YYYY-MM-DD hh:mm:ss" in local time, as the
// seconds since 1970 UTC that the data server's answers carry.
//
// History records come minutes apart, so the local hour of the last conversion is
// kept: in an hour whose local clock runs evenly (its start and the next hour's
// start an hour apart: no change of offset inside it), a time is the hour's start
// plus its minutes and seconds. Any other time is converted whole. The results are
// the same as without the kept hour.
//
// Not shared between threads: a channel's worker (or a test's own thread) alone
// uses its converter.
class CTimeText {
public:
  // The `length` characters at text (no terminating zero needed) in the zone that
  // `zone` names, a text of TZ as CurrentZone() gave it. The numbers are split at
  // '-', ' ' and ':'; only the first 9 characters of each count, decimal digits read
  // as they are and anything else (signs, a fraction, an exponent) as atof reads it.
  // Missing numbers of a short text take the values of 1970-01-01 00:00:00, and
  // numbers out of their range carry over as mktime carries them. A local time in
  // the hour that repeats when the clock is set back is the earlier of its two
  // instants, whatever was converted before. -1 when the time cannot be converted
  // or lies outside 32-bit seconds (as on the unit, whose time_t has 32 bits).
  int ToUtc(const char* text, size_t length, const char* zone);

  // TZ's text, "" when unset. Read once per answer: TZ does not change while an
  // answer is made, and the environment's text stays where it is until TZ is set
  // again, so the kept hour knows its zone by the pointer alone.
  static const char* CurrentZone();

private:
  // The local hour of the last time converted, when its clock runs evenly.
  struct Hour {
    bool valid = false;
    int year = 0, month = 0, day = 0, hour = 0;
    std::string zone;                // TZ as it was then
    const char* zoneText = nullptr;  // where the environment held it
    int start = 0;  // seconds since 1970 of the hour's start; the next starts 3600 s later
    bool SameZone(const char* zone) const;
    bool IsHour(int y, int mo, int d, int h) const;      // this hour
    bool IsNextHour(int y, int mo, int d, int h) const;  // the one after (hour + 1)
  };
  Hour m_hour;
};

#endif
