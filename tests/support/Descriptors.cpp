/*
 * Reads bytes from descriptors under a time limit or without waiting, and counts a process's open
 * descriptors on a path through its links in /proc.
 */
#include "tests/support/Descriptors.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>

namespace testsupport {

namespace {

long RemainingMs(Clock::time_point end) {
  auto left = std::chrono::duration_cast<Millis>(end - Clock::now()).count();
  return left > 0 ? left : 0;
}

}  // namespace

std::string ReadWithDeadline(int fd, size_t count, Millis deadline) {
  std::string out;
  auto end = Clock::now() + deadline;
  char buf[4096];
  while (out.size() < count) {
    struct pollfd p = {fd, POLLIN, 0};
    // The time left is worked out anew each round, so many small pieces cannot stretch the total
    // wait.
    int r = poll(&p, 1, static_cast<int>(RemainingMs(end)));
    if (r <= 0) break;
    // Never asks for more than is missing, so later bytes stay for the next read: with a count of
    // 5000, a full first read of 4096 leaves 904 to ask for.
    size_t want = count - out.size();
    ssize_t n = read(fd, buf, want < sizeof buf ? want : sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string Drain(int fd) {
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int DescriptorsOn(const std::string& path, pid_t pid) {
  const std::string dir = pid == 0 ? std::string("/proc/self/fd") : "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (struct dirent* e = readdir(d)) {
    char target[PATH_MAX];
    // readlink adds no terminator, so len bounds the text. It fails for the entries . and ..,
    // which are not links.
    const ssize_t len = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (len > 0 && path == std::string(target, static_cast<size_t>(len))) ++n;  // len < sizeof target
  }
  closedir(d);
  return n;
}

}  // namespace testsupport
