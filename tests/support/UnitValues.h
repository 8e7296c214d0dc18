#ifndef TESTS_SUPPORT_UNITVALUES_H
#define TESTS_SUPPORT_UNITVALUES_H

// The values of the fixture unit that scripts/make_unit.py builds, as the data
// server answers them, byte for byte.
#include <string>

namespace testsupport {

// Seconds since 1970 of a local time (as the unit's clock shows it).
long Local(int y, int mo, int d, int h, int mi, int s);
// The time of the first history record (2024-06-10 08:00:00); records are a minute apart.
long HistoryStart();
// The time of history record r.
long At(int r);

// Header of a real-time block: columns 0-4, DateUpd (4 bytes), Alarm, Flags.
std::string RtHeader(int sid, int type);
// Value fields first .. last - 1 of a real-time row; the card log's field 4 is a time.
std::string RtValues(int sid, int first, int last, bool cardLog = false);
// Detail rows of SID 1: tbAnalogCal columns 2-4 of its three rows, then tbAnalogLimit
// columns 2-3 (its entry's count reaches past the row).
std::string DetailSid1();
// History record r of a sensor: its time, then value fields first .. last - 1.
std::string HistRecord(int sid, int r, int first, int last, bool cardLog = false);

}  // namespace testsupport

#endif
