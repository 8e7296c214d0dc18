#ifndef QUERY_QUERYANSWER_H
#define QUERY_QUERYANSWER_H

// One answer of the data server, as CQueryClient::Ask hands it back: the frame as it
// came and what it says.

#include <string>

namespace query {

struct Answer {
  std::string frame;         // the whole answer frame as received
  int function = 0;          // the answer's function code
  bool error = false;        // function code with bit 0x80 set
  bool oneByteCode = false;  // an error answer of the standard form (one exception byte)
  int code = 0;              // the error code of an error answer
  std::string data;          // the data of an ordinary answer, behind its count field
};

}  // namespace query

#endif
