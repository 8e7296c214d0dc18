#ifndef QUERY_QUERYTEXT_H
#define QUERY_QUERYTEXT_H

// The texts of one value in a table cell: decimal, hexadecimal, a time as local
// date and time, a word's signed reading.

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace query {

std::string Dec(int64_t v);
// The low 16 bits as "0x0400".
std::string HexWord(int v);
// The low 32 bits as "0x6666EAC4".
std::string HexLong(int64_t v);
// Seconds since 1970 UTC as local date and time, or what keeps them from being one.
std::string TimeText(int64_t seconds);
// "signed -1" for a word of 0x8000 or more; "" for the others.
std::string SignedText(int word);
// A time of the server at `at` of `s`: signed 32-bit seconds since 1970 UTC. The
// caller has checked that `s` holds 4 bytes there.
int64_t UnitTime(const std::string& s, size_t at);

}  // namespace query

#endif
