#ifndef ZQPUB_REPEATLOG_H
#define ZQPUB_REPEATLOG_H

#include <chrono>
#include <cstddef>

// The bound on a trace line that a remote host can make the daemon repeat at will
// (a refused connection, a busy answer): each is an open, write and close on the
// unit's flash. The first occurrence of each second is written by the caller as
// before; the later ones of that second are only counted, and once the second is
// over one summary line says how many there were and where the last came from:
//   "<lead> <n> more <items> in the last second, the last from <source>\n"
// The seconds are measured on the steady clock, so a change of the wall clock
// neither hides nor repeats lines.
//
// Belongs to one thread (a channel's worker: one limiter per kind of line per
// channel) and takes no lock. The owner calls Flush at least every 100 ms or so,
// so that the summary comes out also when the repeats stop.
class CRepeatLog {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kWindow = std::chrono::seconds(1);
  static constexpr size_t kTextMax = 64;  // lead, items and source, each with its zero

  // `lead` and `items` begin and end the summary's count; cut to kTextMax - 1.
  CRepeatLog(const char* lead, const char* items);
  CRepeatLog(const CRepeatLog&) = delete;
  CRepeatLog& operator=(const CRepeatLog&) = delete;

  // The items' text from now on (a port known only once the channel is set up).
  void SetItems(const char* items);
  // One occurrence, from `source` (an address; cut to kTextMax - 1) at `now`. True
  // when the caller writes its own line now: the first of a second. False when it
  // is only counted. A summary that is due is written first.
  bool Note(const char* source, Clock::time_point now = Clock::now());
  // Writes the summary once the second of the counted occurrences is over.
  void Flush(Clock::time_point now = Clock::now());
  // True while occurrences are counted that no summary has told yet.
  bool Pending() const { return m_open && m_count > 0; }
  // Microseconds from `now` until the summary is due; 0 when it is, or none waits.
  long UsecUntilDue(Clock::time_point now = Clock::now()) const;

private:
  static void Copy(char* dest, const char* text);

  char m_lead[kTextMax];
  char m_items[kTextMax];
  char m_last[kTextMax];       // the source of the latest occurrence counted
  bool m_open = false;         // a second began at m_since with a written line
  Clock::time_point m_since{};
  unsigned long m_count = 0;   // occurrences of that second past the written one
};

#endif
