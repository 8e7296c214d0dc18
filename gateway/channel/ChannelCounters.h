#ifndef GATEWAY_CHANNEL_CHANNELCOUNTERS_H
#define GATEWAY_CHANNEL_CHANNELCOUNTERS_H

#include <atomic>
#include <cstdint>

// What one channel has done since the process started, and the clients it serves
// now, for the status line that SIGUSR1 asks for (gateway/StatusSignal.h).
//
// Threads: the channel's worker writes every member where the work is done; the
// main thread reads them while writing the status line. Every member is a lock-free
// atomic, 64 bits wide (lock-free on the unit's 32-bit ARM too: ldrexd/strexd), used
// with relaxed order: each counter stands alone, and a status line may show one
// counter a moment older than the next. One struct serves every channel type; each
// type's line shows the members it uses.
struct ChannelCounters {
  using Count = std::atomic<uint64_t>;
  static_assert(Count::is_always_lock_free, "the channel counters must be lock-free");

  // The most clients a channel serves at once (the data server's and the gateway's
  // key "clients"); a channel of one client uses slot 0.
  static constexpr int kClientSlots = 32;

  Count clients{0};    // clients accepted (admitted by the allow list)
  Count refused{0};    // clients closed at once: not in the allow list
  Count toLine{0};     // bridge: bytes written to the line
  Count toClient{0};   // bridge: bytes of the line sent to the client (the chunk marks not counted)
  Count requests{0};   // gateway: requests taken from clients; data server: frames answered
  Count answers{0};    // frames sent to clients as answers, error answers included
  Count errors{0};     // of them, error answers (the function code with bit 0x80)
  Count crc{0};        // gateway: frames of the line whose CRC was wrong
  Count dropped{0};    // gateway: frames of the line, CRC right, that answered no request in hand,
                       // and (waiting mode) each run of bytes heard while the line should be quiet
  Count silent{0};     // gateway: requests the line gave no frame to (the waiting mode: after every try)
  Count badFrames{0};  // data server: frames not answered (protocol not Modbus, function code 0)
  Count lineDown{0};   // the serial line went (hang-up, device unplugged)
  Count lineUp{0};     // the serial line was opened again after it went
  Count lostDown{0};   // what clients sent while the line was down: bridge bytes, gateway requests
  Count tlsDone{0};    // TLS channels: handshakes that certified their client
  Count tlsRefused{0}; // TLS channels: handshakes that failed or took too long (the client closed)

  // The client of each slot: its IPv4 address (network byte order) in the high 32
  // bits, the time it was accepted (seconds since 1970 UTC) in the low 32; 0 when
  // the slot is free. One word, so that a reader never pairs one client's address
  // with another's time.
  std::atomic<uint64_t> client[kClientSlots] = {};
  // A TLS channel's client role of each slot, its certificate's role text in
  // kRoleWords words, 8 characters each, zero-padded; all zero for none. Written
  // only while the slot's client word is 0 (before NoteClient stores it), so a
  // reader that finds the same client word before and after reading it has the
  // role of that client.
  static constexpr int kRoleWords = 8;  // 64 characters, the longest role a certificate may carry
  std::atomic<uint64_t> role[kClientSlots][kRoleWords] = {};

  static void Add(Count& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
  // As printf's %llu takes it on every machine.
  static unsigned long long Get(const Count& c) { return c.load(std::memory_order_relaxed); }
  static uint64_t PackClient(uint32_t addressNet, uint32_t since) {
    return (static_cast<uint64_t>(addressNet) << 32) | since;
  }
};

#endif
