#ifndef TESTS_SUPPORT_CHILDSETUP_H
#define TESTS_SUPPORT_CHILDSETUP_H

// What a child of the test may do between fork and exec, before its program starts
// (SpawnDaemon's inChild, tests/support/Daemon.h): a network or queues of its own, a
// kernel without the connection-state query. Everything here makes only calls that
// are safe between fork and exec; what the machine refuses ends the child with
// kRefusedStatus and one line that says why, which Daemon::Refusal reads back.

namespace testsupport {

// The exit status of a child that the machine refused what its inChild needed (a
// namespace, a mount, tracing).
constexpr int kRefusedStatus = 124;
// How the line of a refusal on the child's standard error begins.
constexpr char kRefusalHead[] = "the machine refuses ";

// Writes a text to the child's standard error.
void SayInChild(const char* text);
// For code in a forked child before its exec, when a call has failed: writes
// "the machine refuses <what>: <the reason errno gives>" to the child's standard
// error and ends the child with kRefusedStatus.
[[noreturn]] void RefusedInChild(const char* what);

// Gives the child a network of its own (a new network namespace with its loopback
// up) and System V queues of its own, so that it can bind any port and make the
// data server's queue without meeting other tests or the machine's own queue.
// Needs root (RefusedInChild when it cannot).
void EnterPrivateNetwork();
// System V queues of the child's own (the network stays the test's). Needs root
// (RefusedInChild when it cannot).
void EnterPrivateQueues();

// From here on the kernel refuses the TCP connection-state query (getsockopt
// TCP_INFO fails with ENOPROTOOPT), as on a kernel or emulator without it. Uses a
// seccomp filter (RefusedInChild when it cannot).
void RefuseConnectionStateQuery();

}  // namespace testsupport

#endif
