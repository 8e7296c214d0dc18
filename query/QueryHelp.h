#ifndef QUERY_QUERYHELP_H
#define QUERY_QUERYHELP_H

// The text of telvor-query --help. docs/telvor-query.md says the same at length.

namespace query {

extern const char kHelp[];

}  // namespace query

#endif
