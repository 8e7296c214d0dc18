#ifndef TESTS_SUPPORT_DESCRIPTORS_H
#define TESTS_SUPPORT_DESCRIPTORS_H

// Reads on a descriptor, with a deadline or none, and the descriptors a process
// holds open. The pseudo-terminal and the TCP client read through ReadWithDeadline.
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "tests/support/Constants.h"

namespace testsupport {

// Reads from fd (with poll) until `count` bytes came, the stream ended or the
// deadline passed.
std::string ReadWithDeadline(int fd, size_t count, Millis deadline);
// Whatever is waiting on a socket now (a read that does not wait).
std::string Drain(int fd);
// How many descriptors process pid (0: this process) holds open on `path`; -1 when
// its descriptors cannot be listed.
int DescriptorsOn(const std::string& path, pid_t pid = 0);

}  // namespace testsupport

#endif
