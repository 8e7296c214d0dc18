#ifndef QUERY_QUERYOUTPUTFILE_H
#define QUERY_QUERYOUTPUTFILE_H

// A file the client writes (history --plot): a regular file, which is replaced, or
// a new one. Anything else at the path (a folder, a FIFO, a device, a socket, a
// symbolic link, which is not followed) is refused, so that a name typed wrong or
// a link someone put there never sends the picture into a device or another file.

#include <string>

namespace query {

// "" when `path` names a regular file or nothing yet; else why it cannot be
// written. The check before a long read; WriteOutputFile checks again.
std::string CheckOutputPath(const std::string& path);

// Writes `text` to `path`; "" or the error text.
std::string WriteOutputFile(const std::string& path, const std::string& text);

}  // namespace query

#endif
