#ifndef TESTS_SUPPORT_PROGRAMS_H
#define TESTS_SUPPORT_PROGRAMS_H

// The programs of this build and the tree they were built from, and commands run
// through the shell. The daemon as a child the test holds: tests/support/Daemon.h.
#include <string>
#include <vector>

namespace testsupport {

// Where the daemon under test is (the one built beside the tests).
std::string DaemonPath();
// The command line that runs a program of this build: the emulator's words first
// when the build is for another machine (qemu-arm for the unit), then `program`.
std::vector<std::string> ProgramCommand(const std::string& program);
// The same as one shell text, each word quoted.
std::string ProgramShellCommand(const std::string& program);
// True when the programs under test run under an emulator (qemu-user).
bool UnderEmulator();
// The source tree the tests were built from.
std::string SourceDir();
// Runs a command through the shell; returns its standard output, and its exit
// status in *status when given.
std::string RunCommand(const std::string& command, int* status = nullptr);
// Builds the fixture unit (scripts/make_unit.py) in dir with the extra arguments;
// returns the script's JSON summary ("" when it failed).
std::string MakeUnit(const std::string& dir, const std::string& args = "");

}  // namespace testsupport

#endif
