// The end of a device reply by its bytes and its gaps; see RtuReplyFrame.h.

#include "gateway/rtu/RtuReplyFrame.h"

#include <algorithm>

#include "protocol/RegisterMap.h"

int CRtuReplyFrame::Announced(const uint8_t* rtu, int length) {
  if (length < 2) return 0;
  const int function = rtu[1];
  if (function & regmap::kExceptionBit) return 5;  // address, function, code, CRC
  switch (function) {
    case regmap::kFcReadCoils: case regmap::kFcReadDiscreteInputs:
    case regmap::kFcReadHolding: case regmap::kFcReadInput:
    case regmap::kFcWriteAndRead:
      return length >= 3 ? 5 + rtu[2] : 0;  // address, function, byte count, data, CRC
    case regmap::kFcWriteSingleCoil: case regmap::kFcWriteSingle:
    case regmap::kFcWriteMultipleCoils: case regmap::kFcWriteMultiple:
      return 8;  // address, function, two 16-bit fields, CRC
    default:
      return 0;
  }
}

void CRtuReplyFrame::Take(const uint8_t* bytes, int n, long long now) {
  int k = 0;
  if (m_length == 0) {
    while (k < n && bytes[k] == 0) ++k;  // noise before the frame
    if (k == n) return;
    m_firstAt = now;
  }
  m_lastAt = now;
  const int room = kMax - m_length;
  const int kept = std::min(n - k, room);  // 0 <= kept <= room: never past the buffer
  std::copy(bytes + k, bytes + k + kept, m_bytes + m_length);
  m_length += kept;
  // Checked only when the announced length is reached exactly and nothing was cut:
  // a frame that has grown past it is no longer the answer alone.
  m_whole = m_asked != nullptr && kept == n - k && m_length == Announced(m_bytes, m_length) &&
            rtu_check_reply(m_bytes, m_length, *m_asked).verdict == RtuVerdict::kAnswer;
}

long CRtuReplyFrame::Wait(long long now) const {
  if (m_length == 0) return m_timing.firstByteBy > now ? static_cast<long>(m_timing.firstByteBy - now) : 0;
  if (m_whole) return 0;
  // An announced length past the buffer counts as reached once the buffer is full.
  const bool incomplete = m_length < std::min(Announced(m_bytes, m_length), kMax);
  const long gap = incomplete ? m_timing.pauseUsec : m_timing.quietUsec;
  const long long end = std::min(m_lastAt + gap, m_firstAt + m_timing.boundUsec);
  return end > now ? static_cast<long>(end - now) : 0;
}
