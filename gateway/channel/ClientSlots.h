#ifndef GATEWAY_CHANNEL_CLIENTSLOTS_H
#define GATEWAY_CHANNEL_CLIENTSLOTS_H

#include <modbus.h>
#include <stddef.h>
#include <stdint.h>

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <vector>

#include "gateway/channel/ChannelCounters.h"
#include "gateway/io/ClientIo.h"
#include "gateway/io/WaitSet.h"
#include "gateway/tls/TlsLink.h"

class CTransBase;

// What a loop serving several clients on one worker keeps of each: the loop reads
// its clients' bytes, this holds their sockets. Used by the data server's clients
// and the gateway's waiting-mode masters.
class IClientReader {
public:
  // Input (or the hang-up or error its receive then shows) is ready on slot's socket.
  virtual void ReadClient(int slot) = 0;
  // Slot's client was taken or let go: what the reader kept of it goes.
  virtual void ForgetClient(int slot) = 0;
  // Slot's part frame waited past its deadline: logged and forgotten by the reader.
  virtual void PartTimedOut(int slot) = 0;

protected:
  ~IClientReader() = default;
};

// Up to kMax clients of one channel, by slot: one wait set for their sockets and
// the listening socket (watched only while a slot within the limit is free, so a
// client past it waits in the backlog), the accept through the channel's allow
// list into the lowest free slot, the idle clock and the part-frame deadline of
// each, the answers each client's socket has not taken yet, and the drop (out of
// the set, closed, the status slot freed).
//
// Answers never wait for a client (Send): what its socket does not take at once is
// kept in its slot, in order, and written as the socket takes it, so a client that
// does not read never holds up the others. A client whose kept answers would pass
// kKeptMax, or took no byte of them for the write stall, is let go; while more than
// kKeptSlow is kept its requests are not read, so a slow client that pipelines is
// slowed down rather than let go.
//
// On a TLS channel each client is first in its handshake: its slot is taken, the
// handshake stepped whenever its socket is ready for what the step asks, the other
// clients served meanwhile, and the client let go (logged) when it fails or has
// not ended within CTransBase::kHandshakeLimit. Only a client whose handshake is
// done is read and noted in the status slots. A client whose link holds bytes
// already decrypted is read in the next pass without a wait.
//
// Belongs to the channel's worker thread; the channel and the reader must outlive
// it. Owns the clients' sockets and links: the destructor closes those still
// open, with no log line.
class CClientSlots {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMax = ChannelCounters::kClientSlots;  // every slot has a status slot
  static_assert(kMax < CWaitSet::kTagMax, "a client's slot is its tag");
  // Answer bytes kept for one client at most: six of the largest answers (20488
  // bytes) beyond what the kernel holds. A client that reads at all stays far below.
  static constexpr size_t kKeptMax = 128 * 1024;
  // Above this much kept, the client's requests wait in its socket.
  static constexpr size_t kKeptSlow = 32 * 1024;

  // `limit`: the clients served at once, brought into 1 .. kMax. `acceptAll`: a
  // ready listening socket gives every queued client a free slot at once, rather
  // than one a pass. `who` begins the log line of a client that cannot be watched
  // (the loop's own prefix, "[CModbusDat0::run]" say).
  CClientSlots(CTransBase& channel, IClientReader& reader, int limit, bool acceptAll, const char* who);
  ~CClientSlots();
  CClientSlots(const CClientSlots&) = delete;
  CClientSlots& operator=(const CClientSlots&) = delete;

  // Waits up to timeoutMs for the clients and, while there is room, a new one;
  // then reads the ready clients in slot order and takes the backlog last, so a
  // slot freed in the pass goes to a new client only after every ready one was
  // read. Stops early once the channel stops. False, with errno set and nothing
  // read, when the wait failed.
  bool Pass(int timeoutMs);
  // Part frames past their deadline (the reader's PartTimedOut, slot by slot; one
  // whose client has bytes waiting stays open, they are read next pass), clients
  // whose kept answers made no progress for the write stall and those silent for
  // the channel's idle limit (each logged and let go), and the clients marked to be
  // let go.
  void Expire();

  // Completes an answer frame on ctx (telvor_complete_frame, traced as modbus_send
  // does) and sends it to slot's client without waiting: what the socket does not
  // take is kept behind the answers kept before it. The frame's length when it
  // went or was kept; -1 when it was refused (logged), or thrown away because the
  // client is being let go or is let go now (past kKeptMax, or its socket failed:
  // logged). A client let go stays in its slot, its socket open, until the pass
  // or Expire drops it, so a reader still handling its block keeps its slot.
  int Send(int slot, modbus_t* ctx, uint8_t* frame, int length);
  // While on, slot's answers are kept behind each other rather than written one
  // by one, and go with one send when it is turned off, at SendHeld, or once more
  // than kHeldMax would be held: the answers of a pipelined block then cost one
  // send, not one each. Turning it off when the slot is free or let go only ends it.
  void Hold(int slot, bool on);
  void SendHeld(int slot);
  static constexpr size_t kHeldMax = 16 * 1024;
  // Bytes kept for slot's client.
  size_t Kept(int slot) const { return m_slots[slot].kept.size() - m_slots[slot].keptAt; }

  // Slot's client socket; -1 when the slot is free or its client is being let go,
  // so that a reader receiving in a loop stops there (the socket stays open until
  // the drop).
  int Fd(int slot) const { return m_slots[slot].letGo ? -1 : m_slots[slot].fd; }
  // Slot's client as its reads and writes go: Fd(slot) and its TLS link (null on a
  // plain channel).
  ClientIo Io(int slot) const {
    ClientIo io;
    io.fd = Fd(slot);
    io.link = m_slots[slot].link.get();
    return io;
  }
  // The readers' one receive of slot's client: ClientIo::Receive.
  ssize_t Receive(int slot, void* buffer, size_t size, int flags) const { return Io(slot).Receive(buffer, size, flags); }
  int Count() const;
  // Slot's client sent something at `at`: its idle clock starts again.
  void Heard(int slot, Clock::time_point at) { m_slots[slot].heardAt = at; }
  // Slot's client has a part frame whose next bytes must come within the part
  // silence of `from`; PartDone when it has none.
  void PartOpen(int slot, Clock::time_point from);
  void PartDone(int slot) { m_slots[slot].partOpen = false; }
  // The client's receive ended the connection: "socket disconnected", then Drop.
  void Disconnected(int slot);
  // Out of the wait set, closed, forgotten by the reader, its status slot freed.
  void Drop(int slot);

private:
  struct Slot {
    int fd = -1;  // owned while >= 0
    Clock::time_point heardAt{};
    bool partOpen = false;
    Clock::time_point partDeadline{};
    std::vector<uint8_t> kept;  // answer bytes not taken yet: kept[keptAt ..]; kKeptMax allocated while used
    size_t keptAt = 0;
    uint64_t handed = 0;              // answer bytes its socket took so far
    uint64_t takenSeen = 0;           // of them, taken by the client at the last look
    Clock::time_point takenAt{};      // when that last changed, or nothing waited
    bool letGo = false;               // dropped by the pass or Expire; answers thrown away
    bool held = false;                // Hold: answers kept, not written yet
    unsigned watched = CWaitSet::kInput;  // what the wait set watches it for
    std::unique_ptr<CTlsLink> link;       // a TLS channel's, owned while fd >= 0
    bool handshaking = false;             // link's handshake not done yet
    Clock::time_point handshakeBy{};      // let go when it is not done by then
  };

  // The slot's socket and link, also while its client is being let go.
  static ClientIo IoOf(const Slot& s) {
    ClientIo io;
    io.fd = s.fd;
    io.link = s.link.get();
    return io;
  }
  void AcceptQueued();
  // A TLS client just taken: its link made and its handshake's first step.
  void BeginHandshake(int slot);
  // One step of slot's handshake: done, the client is served and noted; failed,
  // dropped; else watched for what the step asks.
  void StepHandshake(int slot);
  // Adds to the ready tags of a wait (ascending, `ready` of them) the clients whose
  // links hold decrypted bytes, as ready for input; the new count.
  int AddBuffered(int* tags, unsigned* what, int ready) const;
  // Slot s has decrypted bytes that no wait announces and is read for input.
  static bool BufferedInput(const Slot& s);
  bool AnyBuffered() const;
  // Writes the kept answers as far as the socket takes them.
  void Flush(int slot);
  // Marks slot's client to be let go; its kept answers go.
  void LetGo(int slot);
  // Input while at most kKeptSlow is kept, output while anything is.
  void Watch(int slot);
  void DropLetGo();
  // Marks, logged, the clients that took none of their answers for the write stall.
  void LetStalledGo(Clock::time_point now);

  CTransBase& m_channel;
  IClientReader& m_reader;
  const int m_limit;
  const bool m_acceptAll;
  const char* const m_who;  // a literal, for the log
  Slot m_slots[kMax];  // a slot's kept answers grow to kKeptMax at most
  CWaitSet m_waitSet;  // the clients by slot, the listening socket while there is room
};

#endif
