#include "gateway/io/SerialBurst.h"

#include <unistd.h>

namespace {
constexpr useconds_t kPollPause = 10000;  // 10 ms between reads of a burst
}

int ser_burst_read(int fd, unsigned char* buf, int cap, int len, int maxPerRead) {
  if (buf == nullptr || len < 0 || cap <= len || maxPerRead <= 0) return 0;
  const int start = len;

  ssize_t r = read(fd, buf + len, 1);
  if (r == 1 && buf[len] != 0x00) ++len;

  while (len < cap) {
    usleep(kPollPause);
    int room = cap - len;  // > 0: checked by the loop condition
    int ask = room < maxPerRead ? room : maxPerRead;
    r = read(fd, buf + len, static_cast<size_t>(ask));
    if (r <= 0) break;
    len += static_cast<int>(r);
  }
  return len - start;
}
