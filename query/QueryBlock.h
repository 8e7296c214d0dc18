#ifndef QUERY_QUERYBLOCK_H
#define QUERY_QUERYBLOCK_H

// A sensor's real-time block (function 4) as block and watch read it: its checks,
// and where its value fields end.

#include <stddef.h>

#include "query/QueryRun.h"
#include "query/QuerySensorFields.h"

namespace query {

// The header's column 5, DateUpd: the time of the values, 4 bytes.
constexpr size_t kDateUpdAt = 10;

// Every block holds the header and whole words: kExitOk, or kExitMalformed (reported).
int CheckBlock(Run& r, const Answer& a);

// The block holds no mark between the value fields and the detail words. A read
// with no value field measures the detail words: what follows its header.
int MeasureDetail(Run& r, const SensorFields& f, size_t& detailBytes);

}  // namespace query

#endif
