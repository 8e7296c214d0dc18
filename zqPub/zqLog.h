#ifndef ZQPUB_ZQLOG_H
#define ZQPUB_ZQLOG_H

// Path of the trace-log file. Defined by the process entry unit, which also
// deletes the file at start; trace_log only reads it. Entries go to this file
// and, after 20000 of them, the file moves to the same path with ".bak" added.
extern const char* filename;

// How much the trace log takes ([App] trace of Telvor.ini): every entry (the
// default), the events of the channels and every error, or the errors alone.
enum class TraceLevel { kErrors, kEvents, kAll };

// What an entry tells, for the level:
//   kDetail  the handling of a request answered normally, a normal transaction
//   kEvent   the start and its channel lines, clients connected, refused, let go or
//            gone, clock writes, the serial line lost and back, repeat summaries
//   kError   every error and warning line
//   kStatus  a channel's status line (asked for by a signal)
// kAll takes all four, kEvents all but kDetail, kErrors kError and kStatus only.
enum class TraceKind { kDetail, kEvent, kError, kStatus };

// The level from now on; kAll until set. Set once at the start, before a channel
// runs; read by every thread without a lock.
void trace_set_level(TraceLevel level);
TraceLevel trace_level();
// True when an entry of this kind is written at the present level.
bool trace_wanted(TraceKind kind);

// Appends one numbered, time-stamped entry to the trace log:
//   "<n>=[<tag>][YYYY-MM-DD hh:mm:ss] <message>"
// The message is the printf-style format filled with the arguments and supplies
// its own line end. Returns -1 for a null tag (nothing written), else 1, also when
// the file cannot be opened (the entry is then dropped and the numbering stays).
// Entries go only into a regular file; a link at the path is followed only when it
// belongs to the process's own user. Anything else there drops the entry too.
// Safe to call from any thread: one lock covers the whole call.
// trace_log writes a kDetail entry; trace_log_as one of the given kind. An entry
// the level leaves out is not written and takes no number: the numbers of what is
// written stay consecutive.
int trace_log(const char* tag, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int trace_log_as(TraceKind kind, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#endif
