// Fuzz target: the waiting mode's reading of requests and replies, without sockets,
// line or clock. The first byte chooses the part.
//
// Even first byte, the masters' side: the rest is a list of steps, each one byte
// `op` and what it needs. op >> 6: 0 = a length byte n, then n bytes from master
// (op & 0x1F) (CModbusWaitMode::TakeBytes, which frames them by the MBAP length and
// queues every whole request that passes the checks); 1 = the line takes the
// next request (PopNext); 2 = master (op & 0x1F)'s part request timed out; 3 = master
// (op & 0x1F) left. Checked after every step: every queued request is a whole MBAP
// frame of its master's stream, in that master's order, Modbus, of a unit with an
// RTU address, no longer than the queue's frame buffer; at most 4 wait per master.
//
// Odd first byte, the line's side: four bytes of timing (quiet gap, pause, bound,
// the first byte's deadline; see Timing below), then chunks of line bytes, each a
// 16-bit gap before it in 100 µs, a length byte and the bytes. They go to
// CRtuReplyFrame on a made-up clock that follows its waits exactly. Checked: the
// frame is the line's bytes without the leading 0x00 bytes, cut at the buffer;
// it ends no sooner than its rule allows (a frame shorter than it announces only
// after the pause, or at the bound) and no later (a wait that ran out ends it, a
// babbling line at the bound).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "gateway/io/ModbusIo.h"
#include "gateway/rtu/ModbusTrans.h"
#include "gateway/rtu/ModbusWaitMode.h"
#include "gateway/rtu/RtuReplyFrame.h"
#include "protocol/ByteOrder.h"
#include "protocol/RegisterMap.h"

const char* filename = nullptr;

// The waiting mode's request framing and queue, reached from outside its worker.
struct WaitModeFuzzAccess {
  using Mode = CModbusWaitMode;
  using Pending = CModbusWaitMode::Pending;
  static constexpr int kClients = Mode::kClientsMax;
  static constexpr int kWaiting = Mode::kWaitingPerClient;
  static constexpr int kRequestMax = Mode::kRequestMax;
  static Mode* Make(CModbusTrans& channel) { return new Mode(channel); }
  static void Take(Mode& m, int i, const uint8_t* bytes, int n) { m.TakeBytes(i, bytes, n); }
  static bool Pop(Mode& m, Mode::Pending* out) {
    if (m.m_count == 0) return false;
    m.PopNext(out);
    return true;
  }
  static void TimedOut(Mode& m, int i) { m.PartTimedOut(i); }
  static void Forget(Mode& m, int i) { m.ForgetClient(i); }
  static int Count(const Mode& m) { return m.m_count; }
  static const Mode::Pending& At(const Mode& m, int k) { return m.m_queue[k]; }
};

namespace {

using fuzzsupport::Hex;
using Access = WaitModeFuzzAccess;

// A channel with a TCP framer, so that the exception answers are built and sent
// (to no socket: every master's slot is empty).
class FuzzedChannel : public CModbusTrans {
public:
  FuzzedChannel() {
    m_tcpCtx = telvor_new_tcp_framer("CModbusTrans", "127.0.0.1", 1502, 0);
    if (m_tcpCtx == nullptr) fuzzsupport::Fail("no Modbus context");
    SetWaitMode(100, 0, Access::kClients);
  }
};

// What each master sent: its whole MBAP frames in order, and the one in progress.
struct Stream {
  std::vector<std::vector<uint8_t>> frames;  // not yet seen leaving the queue
  std::vector<uint8_t> part;
  void Reset() { part.clear(); }
  void Add(uint8_t b) {
    part.push_back(b);
    if (part.size() >= static_cast<size_t>(mbap::kPrefix) && part.size() == static_cast<size_t>(mbap::FrameSize(part.data()))) {
      frames.push_back(part);
      part.clear();
    }
  }
};

CModbusWaitMode* g_mode = nullptr;

void CheckQueue(std::vector<Stream>& streams) {
  const int count = Access::Count(*g_mode);
  size_t next[Access::kClients] = {};
  int waiting[Access::kClients] = {};
  for (int k = 0; k < count; ++k) {
    const Access::Pending& p = Access::At(*g_mode, k);
    FUZZ_CHECK(p.client >= 0 && p.client < Access::kClients, "queued request of master %d", p.client);
    FUZZ_CHECK(p.length >= mbap::kHeader + 1 && p.length <= Access::kRequestMax, "queued request of %d bytes", p.length);
    FUZZ_CHECK(static_cast<int>(mbap::FrameSize(p.frame)) == p.length, "queued %d bytes of a frame of %d", p.length,
               static_cast<int>(mbap::FrameSize(p.frame)));
    FUZZ_CHECK(byteorder::get16(p.frame + regmap::kProtocolAt) == mbap::kProtocolModbus, "queued protocol %d",
               byteorder::get16(p.frame + regmap::kProtocolAt));
    FUZZ_CHECK(p.frame[regmap::kUnitAt] <= regmap::kRtuAddressMax, "queued unit %d", p.frame[regmap::kUnitAt]);
    FUZZ_CHECK(++waiting[p.client] <= Access::kWaiting, "%d requests of master %d wait", waiting[p.client], p.client);
    // One of the master's whole frames, after the one queued before it.
    const Stream& s = streams[p.client];
    size_t& j = next[p.client];
    while (j < s.frames.size() &&
           !(s.frames[j].size() == static_cast<size_t>(p.length) && memcmp(s.frames[j].data(), p.frame, s.frames[j].size()) == 0)) {
      ++j;
    }
    FUZZ_CHECK(j < s.frames.size(), "queued %s is no frame master %d sent, in its order",
               Hex(p.frame, static_cast<size_t>(p.length)).c_str(), p.client);
    ++j;
  }
}

void RunMasters(const uint8_t* data, size_t size) {
  std::vector<Stream> streams(Access::kClients);
  for (int i = 0; i < Access::kClients; ++i) Access::Forget(*g_mode, i);  // a fresh queue and fresh masters
  size_t at = 0;
  while (at < size) {
    const int op = data[at++];
    const int client = op & 0x1F;
    switch (op >> 6) {
      case 0: {
        if (at == size) break;
        const size_t want = data[at++];
        const size_t n = std::min(want, size - at);
        for (size_t k = 0; k < n; ++k) streams[client].Add(data[at + k]);
        Access::Take(*g_mode, client, data + at, static_cast<int>(n));
        at += n;
        break;
      }
      case 1: {
        Access::Pending p;
        if (!Access::Pop(*g_mode, &p)) break;
        // The head leaves: its master's frames up to it are done with.
        CheckQueue(streams);  // the rest still in order
        std::vector<std::vector<uint8_t>>& f = streams[p.client].frames;
        size_t j = 0;
        while (j < f.size() && !(f[j].size() == static_cast<size_t>(p.length) && memcmp(f[j].data(), p.frame, f[j].size()) == 0)) ++j;
        FUZZ_CHECK(j < f.size(), "the line took %s, which master %d never sent",
                   Hex(p.frame, static_cast<size_t>(p.length)).c_str(), p.client);
        f.erase(f.begin(), f.begin() + static_cast<long>(j) + 1);
        break;
      }
      case 2:
        Access::TimedOut(*g_mode, client);
        streams[client].Reset();
        break;
      default:
        Access::Forget(*g_mode, client);
        streams[client].Reset();
        streams[client].frames.clear();
        break;
    }
    CheckQueue(streams);
  }
}

// The length a reply announces by its first bytes, as the fuzzer knows it.
int Announced(const std::vector<uint8_t>& f) {
  if (f.size() < 2) return 0;
  if (f[1] & 0x80) return 5;
  if ((f[1] >= 1 && f[1] <= 4) || f[1] == 23) return f.size() >= 3 ? 5 + f[2] : 0;
  return (f[1] == 5 || f[1] == 6 || f[1] == 15 || f[1] == 16) ? 8 : 0;
}

// The frame as it ended at `now`, against the line's bytes and their times.
void CheckLineFrame(const CRtuReplyFrame& frame, const CRtuReplyFrame::Timing& t, const std::vector<uint8_t>& want,
                    long long now, long long firstAt, long long lastAt) {
  const int length = frame.Length();
  const size_t kept = want.size();
  FUZZ_CHECK(length >= 0 && static_cast<size_t>(length) == kept &&
                 (kept == 0 || memcmp(frame.Bytes(), want.data(), kept) == 0),
             "frame %s, the line gave %s", Hex(frame.Bytes(), static_cast<size_t>(length)).c_str(),
             Hex(want.data(), want.size()).c_str());
  if (length == 0) {
    FUZZ_CHECK(now >= t.firstByteBy, "no reply at %lld us, before its deadline %lld", now, t.firstByteBy);
    return;
  }
  FUZZ_CHECK(firstAt <= t.firstByteBy, "a frame begun at %lld us, after its deadline %lld", firstAt, t.firstByteBy);
  const bool incomplete = length < std::min(Announced(want), CRtuReplyFrame::kMax);
  const long gap = incomplete ? t.pauseUsec : t.quietUsec;
  const bool bounded = now - firstAt >= t.boundUsec;
  FUZZ_CHECK(now - lastAt >= gap || bounded, "a frame of %d bytes (%d announced) over after %lld us of quiet, not %ld",
             length, Announced(want), now - lastAt, gap);
  FUZZ_CHECK(now - firstAt <= t.boundUsec, "a frame read for %lld us, past its bound of %ld", now - firstAt,
             t.boundUsec);
}

void RunLine(const uint8_t* data, size_t size) {
  if (size < 4) return;
  CRtuReplyFrame::Timing t;
  t.quietUsec = (data[0] + 1) * 100L;                      // 0.1 to 25.6 ms
  t.pauseUsec = std::max(t.quietUsec, data[1] * 2000L);   // up to 0.51 s
  t.boundUsec = data[2] * 4000L + t.pauseUsec + t.quietUsec;
  t.firstByteBy = data[3] * 4000LL;
  CRtuReplyFrame frame(t);
  std::vector<uint8_t> want;  // the line's bytes from the first that is not 0x00, up to kMax
  long long now = 0, firstAt = -1, lastAt = -1;
  size_t at = 4;
  for (;;) {
    long long arrival = -1;
    size_t n = 0;
    if (at + 3 <= size) {
      arrival = now + byteorder::get16(data + at) * 100LL;
      n = std::min(static_cast<size_t>(data[at + 2]), size - at - 3);
    }
    const long wait = frame.Wait(now);
    FUZZ_CHECK(wait >= 0, "a wait of %ld us", wait);
    if (wait == 0) break;
    if (arrival < 0 || now + wait < arrival) {
      now += wait;  // the wait ran out with nothing from the line: the frame is over
      FUZZ_CHECK(frame.Wait(now) == 0, "a frame of %d bytes not over when its wait ran out", frame.Length());
      continue;
    }
    now = arrival;
    const uint8_t* bytes = data + at + 3;
    size_t k = 0;
    if (want.empty()) {
      while (k < n && bytes[k] == 0) ++k;
      if (k < n) firstAt = now;
    }
    if (k < n) lastAt = now;
    // Only the buffer's worth is compared; the rest only counts as line activity.
    const size_t room = CRtuReplyFrame::kMax - want.size();
    want.insert(want.end(), bytes + k, bytes + k + std::min(n - k, room));
    frame.Take(bytes, static_cast<int>(n), now);
    at += 3 + n;
  }
  CheckLineFrame(frame, t, want, now, firstAt, lastAt);
}

fuzzsupport::TraceLog* g_log = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_log = new fuzzsupport::TraceLog(fuzzsupport::MakeScratchDir("gateway-wait"));
  g_mode = Access::Make(*new FuzzedChannel());  // both live as long as the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  g_log->Reset();
  if (data[0] & 1) {
    RunLine(data + 1, size - 1);
  } else {
    RunMasters(data + 1, size - 1);
  }
  return 0;
}
