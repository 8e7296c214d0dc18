#ifndef GATEWAY_STATUSSIGNAL_H
#define GATEWAY_STATUSSIGNAL_H

// SIGUSR1 asks the daemon for a status snapshot: one line per channel in the trace
// log. The handler only sets a flag; the main thread's sleep loop (500 ms steps)
// sees it and writes the lines, reading nothing but the channels' atomics. The
// main thread is the one to read it because it is the only thread that is never
// busy: it sees the flag even when every worker is blocked in accept.
//
// SIGUSR1 reaches the main thread alone: it is blocked before the workers are
// created (they inherit the mask) and unblocked in the main thread afterwards, so
// no worker's pause or wait (usleep, select, poll, accept) ever returns early with
// EINTR. The handler is installed with SA_RESTART all the same.
//
// Main thread only; call in this order.

// Installs the handler and blocks SIGUSR1 in the calling thread. Before any worker
// exists. 0, or -1 with errno set.
int status_signal_install();
// Lets SIGUSR1 reach the calling thread again, once every worker has been created.
// A signal that came meanwhile is handled now.
void status_signal_unblock();
// True once after each SIGUSR1 (several before a look count as one).
bool status_signal_taken();

#endif
