#ifndef QUERY_QUERYCOMMANDS_H
#define QUERY_QUERYCOMMANDS_H

// The commands of telvor-query. Each takes its arguments from run.opt.args, asks
// the unit, prints what it got, and returns an exit status.

#include <string>

#include "protocol/ByteOrder.h"
#include "query/QueryRun.h"

namespace query {

int Count(Run& run);       // QueryListCommands.cpp
int List(Run& run);
int Time(Run& run);        // QueryClockCommands.cpp
int SetTime(Run& run);
int Block(Run& run);       // QueryBlockCommand.cpp
int Watch(Run& run);       // QueryWatchCommand.cpp
int History(Run& run);     // QueryHistoryCommand.cpp
int Write(Run& run);       // QueryWriteCommands.cpp
int WriteMulti(Run& run);

// The start of most request bodies: the first register and the quantity.
inline std::string Registers(int address, int quantity) {
  return byteorder::str16(static_cast<uint32_t>(address)) + byteorder::str16(static_cast<uint32_t>(quantity));
}

}  // namespace query

#endif
