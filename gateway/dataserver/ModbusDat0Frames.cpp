// The data server's client stream: receives, frames that one receive does not
// finish, and the splitting of a received block into request frames.
#include "gateway/dataserver/ModbusDat0.h"

#include <errno.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

#include "gateway/io/IoWait.h"
#include "protocol/Mbap.h"
#include "protocol/ByteOrder.h"
#include "zqPub/zqLog.h"

namespace {

using regmap::kRequestRestAt;

constexpr std::chrono::microseconds kStopCheck(kStopCheckUsec);

// The first 12 bytes of the frame at `at` (header, function code, address and
// quantity) as far as the frame's own bytes go: those past its declared end or
// past the block's end read as 0, so that a frame's fields never depend on what
// follows it in the same receive. Never reads past the block.
void frame_head(const uint8_t* block, int n, long at, uint8_t head[kRequestRestAt]) {
  memset(head, 0, kRequestRestAt);
  long have = n - at;  // 0 <= at <= n
  if (have >= mbap::kPrefix && mbap::FrameSize(block + at) < have) have = mbap::FrameSize(block + at);
  memcpy(head, block + at, static_cast<size_t>(have < kRequestRestAt ? have : kRequestRestAt));
}

}  // namespace

// The client cannot change while a frame is finished: only the worker's next pass
// checks it.
void CModbusDat0::ServeReceives(uint8_t* buffer) {
  PartFrame part;
  auto deadline = std::chrono::steady_clock::now();
  for (bool first = true;; first = false) {
    if (!first && !WaitForMore(deadline)) {
      LogCutShort(part);
      return;
    }
    std::chrono::steady_clock::time_point heard;
    const ssize_t n = ReceiveStep(buffer, &part, &heard);
    if (n < 0 && !first && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) return;  // the client closed or failed: its part frame goes with it
    NoteClientActivity(heard);
    if (part.kept == 0 && part.skip == 0) return;
    deadline = std::chrono::steady_clock::now() + mbap::kPartSilence;
  }
}

ssize_t CModbusDat0::ReceiveStep(uint8_t* buffer, PartFrame* part, std::chrono::steady_clock::time_point* heard) {
  const ssize_t n = ReceiveInto(buffer, part->kept);  // kept < 20487
  if (n <= 0) return n;
  *heard = std::chrono::steady_clock::now();
  RetryCatalogue();
  SplitReceived(buffer, static_cast<int>(n), part);
  return n;
}

void CModbusDat0::LogCutShort(const PartFrame& part) {
  if (part.skip > 0) {
    trace_log_as(TraceKind::kError, "RtLog",
                 "[CModbusDat0::run] data req: Error! over-long frame cut short: %ld of its bytes "
                 "did not come within 0.5 s\n",
                 part.skip);
  } else {
    trace_log_as(TraceKind::kError, "RtLog",
                 "[CModbusDat0::run] data req: Error! frame cut short: %d bytes of it came, "
                 "no more within 0.5 s\n",
                 part.kept);
  }
}

ssize_t CModbusDat0::ReceiveInto(uint8_t* buffer, int from) {
  // 0 <= from < kModbusFrameMax; the bytes from m_blockUsed on are 0 already.
  if (m_blockUsed > from) memset(buffer + from, 0, static_cast<size_t>(m_blockUsed - from));
  m_blockUsed = from;
  ssize_t n = Served().Receive(buffer + from, static_cast<size_t>(kModbusFrameMax - from), 0);
  int err = errno;
  if (n > 0) {
    m_blockUsed = from + static_cast<int>(n);
    trace_log("RtLog", "[CModbusDat0::run] recv data size: %d\n", static_cast<int>(n));
  } else if (n < 0 && err != EAGAIN && err != EWOULDBLOCK) {
    trace_log_as(TraceKind::kError, "RtLog", "[CModbusDat0::run] recv error: %d %s\n", err, strerror(err));
  }
  errno = err;
  return n;
}

bool CModbusDat0::WaitForMore(std::chrono::steady_clock::time_point deadline) {
  using std::chrono::microseconds;
  while (m_running) {
    auto left = std::chrono::duration_cast<microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (left > kStopCheck) left = kStopCheck;
    int ready = WaitClientReadable(static_cast<long>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

void CModbusDat0::SplitReceived(uint8_t* buffer, int n, PartFrame* part) {
  const uint8_t* block = buffer;
  int size = part->kept + n;  // <= kModbusFrameMax
  if (part->skip > 0) {       // nothing is kept meanwhile
    const int dropped = part->skip < n ? static_cast<int>(part->skip) : n;
    part->skip -= dropped;
    block += dropped;
    size -= dropped;
  }
  part->kept = 0;
  const int end = SplitFrames(block, size);
  const int rest = size - end;
  if (rest == 0) return;
  const uint8_t* frame = block + end;
  const long frameSize = rest >= mbap::kPrefix ? mbap::FrameSize(frame) : 0;
  if (frameSize > kModbusFrameMax) {
    part->skip = frameSize - rest;  // > 0: rest <= size <= kModbusFrameMax < frameSize
    trace_log_as(TraceKind::kError, "RtLog",
                 "[CModbusDat0::run] data req: Error! frame of %ld bytes, more than the %d-byte buffer: "
                 "dropped\n",
                 frameSize, kModbusFrameMax);
    return;
  }
  memmove(buffer, frame, static_cast<size_t>(rest));
  part->kept = rest;
}

int CModbusDat0::SplitFrames(const uint8_t* block, int n) {
  // i and the frame sizes stay below 20487 + 6 + 65535, far inside a long.
  long i = 0;
  for (;;) {
    uint8_t head[kRequestRestAt];
    frame_head(block, n, i, head);
    if (mbap::Missing(head, n - i) > 0) return static_cast<int>(i);  // a part frame, or nothing (i == n)
    const long size = mbap::FrameSize(head);
    const int protocol = byteorder::get16(head + regmap::kProtocolAt);
    const int function = head[regmap::kFunctionAt];
    trace_log("RtLog", "[CModbusDat0::run] data req: protocol=%d, idx=%d, size=%d, fc=%d\n", protocol,
              static_cast<int>(i), static_cast<int>(size), function);
    if (protocol != mbap::kProtocolModbus) {
      trace_log_as(TraceKind::kError, "RtLog", "[CModbusDat0::run] data req: Error! protocol is not modbus\n");
      ChannelCounters::Add(m_counters.badFrames);
    } else if (function == 0) {
      trace_log_as(TraceKind::kError, "RtLog",
                   "[CModbusDat0::run] data req: Error! func code must be greater than 0\n");
      ChannelCounters::Add(m_counters.badFrames);
    } else {
      ChannelCounters::Add(m_counters.requests);
      _sft sft;
      sft.slave = head[regmap::kUnitAt];
      sft.function = function;
      sft.t_id = byteorder::get16(head + regmap::kTransactionAt);
      // The frame's own bytes from offset 12 to its end (i + size <= n: it is
      // whole); a frame shorter than 12 bytes has none.
      const long restAt = size > kRequestRestAt ? i + kRequestRestAt : i + size;
      m_restAvail = static_cast<int>(i + size - restAt);
      OnModbusTcpMsg(sft, byteorder::get16(head + regmap::kAddressAt), byteorder::get16(head + regmap::kQuantityAt),
                     block + restAt);
    }
    i += size;
  }
}
