/*
 * Runs a function in a forked child and carries its returned text back to the parent through a
 * pipe, whose closing tells the parent that the text is complete.
 */
#include "tests/support/BoundedCall.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

std::string CallInChild(const std::function<std::string()>& call, Millis deadline) {
  int fds[2];
  if (pipe(fds) != 0) return "<no pipe>";
  const pid_t child = fork();
  if (child < 0) return "<no fork>";
  if (child == 0) {
    close(fds[0]);
    const std::string text = call();
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // Leaves without the exit handlers and stdio flushes that the child inherited from the test.
    _exit(0);
  }
  // While the parent held this end too, read would never report the end of the stream.
  close(fds[1]);
  std::string text;
  bool ended = false;
  const auto end = Clock::now() + deadline;
  while (!ended && Clock::now() < end) {
    struct pollfd p = {fds[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<Millis>(end - Clock::now()).count();
    if (poll(&p, 1, static_cast<int>(left > 0 ? left : 0)) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ended = true;  // the child wrote all and closed its end
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (!ended) kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // A text cut off by the deadline is dropped whole.
  return ended ? text : kStillRunning;
}

}  // namespace testsupport
