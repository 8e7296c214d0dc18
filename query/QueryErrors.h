#ifndef QUERY_QUERYERRORS_H
#define QUERY_QUERYERRORS_H

// What an error answer of the data server means, in the technician's words. The
// same code means different things for different requests: FF FF, the server's
// own refusal, depends on the function asked; the read codes on whether the
// real-time or the history database was read.

#include <string>

#include "query/QueryAnswer.h"

namespace query {

// The meaning of error answer `a` to a request of `function`.
std::string ErrorMeaning(int function, const Answer& a);

// The whole report: "error answer (function 0x84, code 7): " and the meaning.
std::string ErrorAnswerText(int function, const Answer& a);

}  // namespace query

#endif
