#ifndef QUERY_QUERYINTERRUPT_H
#define QUERY_QUERYINTERRUPT_H

// Ctrl-C for the commands that run long (history --all, watch): SIGINT sets a flag
// and nothing else, and the command stops at the next place that looks at it (the
// client's waits for the unit, the pause between reads), keeping what it has read.
// The other commands leave SIGINT as it is: it ends them at once.

namespace query {

// Installs the handler (without SA_RESTART, so a wait the signal meets returns).
void CatchInterrupt();

// True once SIGINT came after CatchInterrupt.
bool Interrupted();

// Waits `ms` milliseconds of the steady clock, or less when SIGINT comes; false
// when it came.
bool PauseUnlessInterrupted(int ms);

}  // namespace query

#endif
