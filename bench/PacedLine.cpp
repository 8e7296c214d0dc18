#include "bench/PacedLine.h"

#include <poll.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int kBitsPerChar = 10;  // start, 8 data bits, stop
constexpr long kNanosPerSecond = 1000000000L;

void add_nanos(struct timespec* t, long ns) {
  t->tv_nsec += ns;
  while (t->tv_nsec >= kNanosPerSecond) {
    t->tv_nsec -= kNanosPerSecond;
    ++t->tv_sec;
  }
}

bool before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

CPacedLine::CPacedLine(int baud)
    // 10 * 10^9 does not fit a 32-bit long: the product is taken in 64 bits; the
    // quotient, at most 10^8 (110 baud), fits.
    : m_charNanos(static_cast<long>(kBitsPerChar * static_cast<long long>(kNanosPerSecond) / (baud > 0 ? baud : 9600))),
      m_toDevice([this] { Relay(m_gateway.master(), m_device.master(), &m_lastToDevice); }),
      m_toGateway([this] { Relay(m_device.master(), m_gateway.master(), &m_lastToGateway); }) {}

CPacedLine::~CPacedLine() {
  m_stop = true;
  m_toDevice.join();
  m_toGateway.join();
}

// Each byte reaches the far side one character time after the one before it, or one
// character time after it came when the line was idle. The deadlines are absolute.
// *delivered takes the time each byte was handed to the far side.
void CPacedLine::Relay(int from, int to, std::atomic<long long>* delivered) {
  prctl(PR_SET_TIMERSLACK, 1UL);  // the default 50 us would stretch every character at 115200 baud
  struct timespec due = {0, 0};
  unsigned char buf[512];
  while (!m_stop) {
    struct pollfd p = {from, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = read(from, buf, sizeof buf);
    if (n <= 0) continue;
    for (ssize_t i = 0; i < n && !m_stop; ++i) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      // An idle line starts the schedule anew; a busy one keeps it, so that the time
      // each write and wake-up takes is not added to every character.
      struct timespec idleAfter = due;
      add_nanos(&idleAfter, m_charNanos);
      if (before(idleAfter, now)) due = now;
      add_nanos(&due, m_charNanos);  // the byte is on the far side once it has been sent whole
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
      if (write(to, buf + i, 1) != 1) break;
      clock_gettime(CLOCK_MONOTONIC, &now);
      *delivered = static_cast<long long>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
    }
  }
}
