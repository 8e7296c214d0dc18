#ifndef GATEWAY_RTU_RTUREPLYFRAME_H
#define GATEWAY_RTU_RTUREPLYFRAME_H

// One device reply as the waiting mode reads it from the line, apart from the line
// itself: the bytes taken so far and the rule for when the frame is over. The
// caller reads the line and keeps the clock; times are microseconds on one steady
// clock. No I/O and no allocation, so that the rule can be driven with any bytes
// and any times.
//
// The rule: the first byte must come by `firstByteBy`; 0x00 bytes before it are
// line noise and dropped. A frame exactly as long as its first bytes announce that
// rtu_check_reply takes as the answer to the request (when one is given) ends with
// its last byte: nothing longer can be that answer. Any other frame ends once the
// line has been quiet for `quietUsec` (the inter-frame gap), or for `pauseUsec`
// while it is shorter than it announces, wherever that pause falls: a pause inside
// a reply does not cut it, and a frame that is whole by length but not the answer
// (a bad CRC, another request's answer) waits for the quiet, so that a longer real
// reply is not cut. A line that never falls quiet (a babbling device) ends the
// frame `boundUsec` after its first byte. Bytes past kMax are taken and dropped.
//
// A value type of the worker thread that reads the reply.
#include <stdint.h>

#include "gateway/rtu/RtuReply.h"

class CRtuReplyFrame {
public:
  static constexpr int kMax = 256;  // the largest RTU frame

  struct Timing {
    long long firstByteBy = 0;  // the reply must begin by then
    long quietUsec = 0;         // the gap that ends a frame
    long pauseUsec = 0;         // the gap that ends a frame shorter than it announces
    long boundUsec = 0;         // the longest a frame is read, from its first byte
  };

  // `asked`: the request the reply is awaited for, or null when a frame is to end
  // by the line's gaps alone; when given, it must outlive the frame.
  explicit CRtuReplyFrame(const Timing& timing, const RtuAsked* asked = nullptr)
      : m_timing(timing), m_asked(asked) {}

  // Bytes the line gave at `now`.
  void Take(const uint8_t* bytes, int n, long long now);
  // At `now`, with nothing from the line since the last Take: the microseconds to
  // wait for more (above 0), or 0 when the frame is over (Length() bytes; none if
  // the reply did not begin in time).
  long Wait(long long now) const;

  const uint8_t* Bytes() const { return m_bytes; }
  int Length() const { return m_length; }

  // True once the frame has ended with its last byte, whole and the answer.
  bool Whole() const { return m_whole; }

  // The length an RTU answer announces by its first bytes, or 0 while that is not
  // known (too few bytes, or a function whose answer is not sized here: 8, 43, a
  // user's code).
  static int Announced(const uint8_t* rtu, int length);

private:
  Timing m_timing;
  const RtuAsked* m_asked;    // not owned; null: no frame ends before its quiet
  bool m_whole = false;       // the bytes so far are exactly the answer
  uint8_t m_bytes[kMax] = {};
  int m_length = 0;           // <= kMax
  long long m_firstAt = 0;    // the frame's first byte came then (m_length > 0)
  long long m_lastAt = 0;     // the latest byte came then (m_length > 0)
};

#endif
