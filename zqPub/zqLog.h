#ifndef ZQPUB_ZQLOG_H
#define ZQPUB_ZQLOG_H

// Path of the trace-log file. Defined by the process entry unit, which also
// deletes the file at start; trace_log only reads it. Entries go to this file
// and, after 20000 of them, the file moves to the same path with ".bak" added.
extern const char* filename;

// Appends one numbered, time-stamped entry to the trace log:
//   "<n>=[<tag>][YYYY-MM-DD hh:mm:ss] <message>"
// The message is the printf-style format filled with the arguments and supplies
// its own line end. Returns -1 for a null tag (nothing written), else 1, also when
// the file cannot be opened (the entry is then dropped and the numbering stays).
// Entries go only into a regular file; a link at the path is followed only when it
// belongs to the process's own user. Anything else there drops the entry too.
// Safe to call from any thread: one lock covers the whole call.
int trace_log(const char* tag, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

#endif
