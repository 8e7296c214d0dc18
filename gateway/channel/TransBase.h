#ifndef GATEWAY_CHANNEL_TRANSBASE_H
#define GATEWAY_CHANNEL_TRANSBASE_H

#include <pthread.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "gateway/channel/AllowList.h"
#include "gateway/channel/ChannelCounters.h"
#include "gateway/channel/ITransBase.h"
#include "gateway/io/ClientIo.h"
#include "gateway/tls/TlsLink.h"
#include "zqPub/RepeatLog.h"

class CTlsContext;

// Base of every channel: the TCP listening socket that serves one client at a
// time, the raw serial port, and the client check made at the start of every
// worker cycle. It starts no worker itself; subclasses add the worker and the
// data handling. Its client side (accepting, the allow list, the idle limit, the
// client check) is defined in TransBaseClient.cpp, its TLS side (the handshake,
// the role's rights, the close of a client) in TransBaseTls.cpp.
//
// A class that starts the worker calls Close() in its own destructor, so the worker
// has ended before that class's members (and its virtual functions) go.
//
// Threads: the main thread configures, starts, stops and closes the channel; the
// channel's one worker thread alone uses m_socketClient, its link and m_serialFd
// while it runs. The settings are written only before the worker exists.
class CTransBase : public ITransBase {
public:
  static const pthread_t kNoThread;

  CTransBase();
  ~CTransBase() override;
  CTransBase(const CTransBase&) = delete;
  CTransBase& operator=(const CTransBase&) = delete;

  int SetTcp(const char* ip, int port) override;
  int SetSerial(const char* device, int baud, char parity, int dataBits, int stopBits) override;
  int Connect() override;
  // Ends the worker (waking it if it waits for a client) before anything it uses
  // is closed, then closes the listening socket and the serial port and frees the
  // address and device texts. A connected client's socket is left open.
  void Close() override;
  int start() override;
  void stop() override;
  int type() override;
  void setHistDataPath(std::string path) override;
  void setIniFileHandle(TelvorIni* ini) override;
  // "status: <type> port=<port> ..." with the clients served now and the counters
  // the type uses (StatusCounters). Main thread; reads only m_counters, the run
  // flag and settings written before start.
  void LogStatus() override;

  virtual int TcpConnect();
  virtual int SerConnect();
  virtual int ClientConnect();
  // 1 when a client is connected; otherwise waits for the next one and gives 0.
  // A client silent for the idle limit is let go here, as one that has left.
  virtual int CheckClientConnect();

  // Key "allow": the hosts this channel serves; a client from any other host is
  // closed as soon as it is accepted. The default list admits every host.
  // Before start only.
  void SetAllowList(CAllowList list);
  // Key "idle": a client that has sent nothing (the bridge: no traffic either way)
  // for this many seconds is let go; 0, the default, never lets one go. Before
  // start only.
  void SetIdleLimit(int seconds);
  // The listening socket's backlog: 1, the default, holds one client besides the
  // one served. A channel that serves several at once sets its limit, so that
  // clients connecting together are all taken at once rather than some waiting
  // for the kernel's retry of their connection (a second or more). Before start only.
  void SetListenBacklog(int clients) { m_listenBacklog = clients > 1 ? clients : 1; }
  // The Telvor.ini section the channel was made from ("T1"), named in the lines its
  // faults write to standard error; cut to 15 characters. Before start only.
  void SetSection(const char* name);
  // [App] reuse: the listening socket is made with SO_REUSEADDR, so that a restart
  // binds over connections of an ended process in TIME-WAIT. Before start only.
  void SetReuseAddress(bool reuse) { m_reuseAddress = reuse; }
  // Keys "tls", "cert", "key", "ca", "roles", "tlsdates": the channel serves its
  // clients over TLS only, every client's handshake (after the allow list) made
  // with this context, its certificate's role deciding what it may ask for. Null,
  // the default: plain TCP. Before start only.
  void SetTls(std::shared_ptr<const CTlsContext> tls);

  // The serial line settings as a terminal-attributes record: raw mode, VTIME 2
  // (0.2 s), VMIN 0, speed from the table of supported rates (others run at 9600).
  // Returns 0, or -1 when the speed cannot be set in the record.
  static int MakeTermios(int baud, char parity, int dataBits, int stopBits, struct termios* tio);
  static speed_t BaudToSpeed(int baud);
  // The port SetTcp keeps of a written one: its low 16 bits, raised to 1025 when
  // 1024 or below (70000 listens on 4464, 65536 on 1025).
  static uint16_t ListenPort(int port);
  // A TCP socket made as every listening socket is, before its bind: close on exec,
  // and with SO_REUSEADDR when reuse is set. The descriptor, owned by the caller, or
  // -1 with errno set.
  static int ListenSocket(bool reuse);
  // The dotted IPv4 address of the socket's peer, for the log, into text (at most
  // size bytes); "" when it has none.
  static void PeerText(int fd, char* text, size_t size);

protected:
  // The several-clients core takes clients through AcceptClient, notes them in the
  // counters and asks the idle limit, as the one-client worker does.
  friend class CClientSlots;

  // The one client of a one-client worker as its reads and writes go: its socket
  // and, on a TLS channel, its link. Worker only.
  ClientIo Client() const {
    ClientIo io;
    io.fd = m_socketClient;
    io.link = m_link.get();
    return io;
  }
  CTlsLink* ClientLink() const { return m_link.get(); }
  // Waits up to usec for the one client's input (ClientIo::WaitReadable): at once
  // while its link holds bytes already decrypted. Worker only.
  int WaitClientReadable(long usec) const { return Client().WaitReadable(usec); }
  // True when `client` may ask for `function`: always on a plain channel, and on a
  // TLS channel when its certificate's role may write or the function only reads
  // (role_may_read). A refusal is logged (one line a second, then a summary) with
  // the client's subject and role. Worker only.
  bool ClientMayAsk(const ClientIo& client, int function);
  // Lets a client go: its link's close_notify sent if the socket takes it now, the
  // link freed, the socket closed, fd -1. The one close of every client. Worker only.
  static void CloseClient(int& fd, std::unique_ptr<CTlsLink>& link);

  // ---- The handshake of a TLS channel's client (TransBaseTls.cpp); worker only.
  // True when the channel serves TLS.
  bool Tls() const { return m_tls != nullptr; }
  // The link over a client just admitted, or null (logged and counted as refused).
  std::unique_ptr<CTlsLink> BeginTls(int fd);
  // One step of its handshake. A failure is logged with the peer's address and its
  // reason and counted, a done one logged with the certificate's subject and role.
  CTlsLink::Step StepTls(int fd, CTlsLink& link);
  // A handshake that did not end within kHandshakeLimit: logged and counted.
  void TlsLate(int fd);
  static constexpr std::chrono::seconds kHandshakeLimit{5};

  // The idle limit in seconds, 0 for none.
  int IdleLimitSec() const { return m_idleLimitSec; }
  // The single-client worker calls this whenever its client sent something (the
  // bridge: also when the line sent the client something), at `at`. Worker only.
  void NoteClientActivity(std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());
  // True when the idle limit is set and the single client has sent nothing for it
  // (no log line: the client check logs when it lets the client go). Worker only.
  bool ClientIdle() const;
  // Takes the next client of the backlog that the allow list admits, gives it the
  // channel's socket options (keep-alive, the bound on unacknowledged data, no
  // delay, non-blocking) and logs it; returns its descriptor, owned by the caller,
  // or -1. Clients from other hosts are logged and closed on the way, and the next
  // one is taken at once. `wait`: an empty backlog is waited for (a stop wakes the
  // wait); otherwise -1 comes at once when no admitted client is queued. Worker only.
  int AcceptClient(bool wait);
  // For the workers that serve several clients: true, after the log line naming
  // the client `fd`, when the idle limit is set and has passed since `lastActivity`.
  // The caller lets the client go.
  bool IdleTooLong(int fd, std::chrono::steady_clock::time_point lastActivity) const;
  // Writes the summaries of repeated lines whose second is over (CRepeatLog). The
  // client check calls it every cycle, the several-clients core every pass, and a
  // wait for a client wakes for it. Worker only.
  void FlushRepeatLogs();
  // Microseconds until the first summary of FlushRepeatLogs is due; -1 when none waits.
  long SummaryDueUsec() const;

  // Sets m_running and creates the worker thread running entry(this).
  // Returns 0, or -1 with errno set when the thread cannot be created.
  int StartWorker(void* (*entry)(void*));
  // The worker's check of its serial line, made every cycle while a client is
  // served: a line that has gone (a hang-up or an error: the device unplugged) is
  // logged and closed, then opened again, first after 1 s and then at growing
  // intervals up to 30 s, until it is back. True while the line is open.
  bool LineReady();
  // While the line is down: how long the worker may wait for its client before the
  // next attempt to open the line is due, at most a second. The client check alone
  // does not pace a cycle while a second client waits queued: its wait ends at once.
  long LineDownWaitUsec() const;
  // Counts what the worker had to drop because the line was down; the count is
  // logged when the line is back.
  void DroppedWhileLineDown(long count) {
    m_lineDropped += count;
    if (count > 0) ChannelCounters::Add(m_counters.lostDown, static_cast<uint64_t>(count));
  }
  // The line's part of the status line: " line=up|down line_down=.. line_up=..
  // lost_down=..", into text (at most size bytes).
  void LineStatus(char* text, size_t size) const;
  // The open line's descriptor, -1 when it is closed.
  virtual int LineFd();
  // Closes a line that has gone.
  virtual void CloseLine();
  // What DroppedWhileLineDown counts, for the log.
  virtual const char* DroppedUnit() const { return "bytes"; }

  // The status line's part after the clients: the type's counters as "key=value"
  // words, each after a blank, written into text (at most size bytes, cut there).
  virtual void StatusCounters(char* text, size_t size) const;
  // The clients the channel serves at once: their slots in m_counters.client.
  virtual int ClientSlots() const { return 1; }
  // Marks slot `slot` of m_counters.client as served by the client `fd` from now
  // on, or as free. Worker only.
  // `link`: a TLS client's, whose role the status line shows beside its address.
  void NoteClient(int slot, int fd, const CTlsLink* link = nullptr);
  void NoteClientGone(int slot);

  // The one report of a fault that ends the process or keeps the channel from
  // running (a port not bound, a device not opened, no worker): an error entry with
  // the text as formatted, and the same text once on standard error, which the
  // service's journal keeps, with the section: "telvor: [T1] ERROR: Failed to bind
  // Port 30101.". A line that is lost and opened again later writes the entry alone:
  // the channel runs meanwhile. The thread that met the fault: the main thread at
  // the start, the worker while it runs.
  void ReportFault(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  // Called by a worker's entry function when its loop has returned.
  void WorkerEnded() { m_thread = kNoThread; }
  // The body of every channel's static thread entry: runs the channel's loop, then
  // marks the worker gone. Returns its argument.
  template <class Channel>
  static void* WorkerEntry(void* self) {
    if (self != nullptr) {
      Channel* channel = static_cast<Channel*>(self);
      channel->run();
      channel->WorkerEnded();
    }
    return self;
  }

  std::unique_ptr<char[]> m_ip;      // 32 bytes: dotted IPv4 text, null until SetTcp
  uint16_t m_port = 30100;           // never below 1025 once SetTcp ran
  std::unique_ptr<char[]> m_device;  // 64 bytes: serial device path, null until SetSerial
  int m_baud = 9600;
  char m_parity = 'N';               // 'N' none, 'E' even, anything else odd
  int m_dataBits = 8;                // 5, 6, 7; anything else means 8
  int m_stopBits = 1;                // 1; anything else means 2
  int m_serialFd = -1;
  int m_socketServer = -1;
  int m_socketClient = -1;
  std::atomic<pthread_t> m_thread;   // the running worker, kNoThread when none
  std::atomic<bool> m_running;       // the worker loops while this is set
  TelvorIni* m_iniHandle = nullptr;  // owned by the application object
  // Counted by the worker where the work is done, read by the status line.
  ChannelCounters m_counters;

private:
  static constexpr size_t kIpSize = 32;
  static constexpr size_t kDeviceSize = 64;

  // The one client's handshake, stepped with waits of at most kStopCheckUsec
  // until it is done (true), failed, late or the channel stops.
  bool HandshakeClient();
  // A refused handshake's line and count.
  void TlsRefused(int fd, const char* why);
  // A TLS slot's role as the status line shows it after the client's address, into
  // text; "" when the slot changed meanwhile. Main thread.
  void RoleText(int slot, uint64_t word, char* text, size_t size) const;

  // Clears m_running, wakes a worker that waits for a client and joins it.
  // Every worker ends within one bounded cycle once woken, so this cannot hang.
  void EndWorker();

  CAllowList m_allow;        // written before start, read by the worker
  int m_idleLimitSec = 0;    // written before start, read by the worker
  int m_listenBacklog = 1;   // written before start
  bool m_reuseAddress = false;  // written before start
  char m_section[16] = {0};     // written before start; "" when not made from a section
  std::chrono::steady_clock::time_point m_lastActivity{};  // of m_socketClient; worker only
  // The refused connections' line, at most one and a summary a second; worker only.
  CRepeatLog m_refusedLog{"refused", "connections"};
  // TLS: the handshakes refused and the requests a role may not make, each at most
  // one line and a summary a second; worker only.
  CRepeatLog m_tlsLog{"refused", "TLS handshakes"};
  CRepeatLog m_roleLog{"refused", "requests without a writing role"};
  // The TLS context, shared with nobody but the channel's links; set before start.
  std::shared_ptr<const CTlsContext> m_tls;
  std::unique_ptr<CTlsLink> m_link;  // m_socketClient's on a TLS channel; worker only

  // Line recovery; worker only.
  bool m_lineLost = false;
  long m_lineDropped = 0;
  std::chrono::steady_clock::duration m_lineRetryPause{};
  std::chrono::steady_clock::time_point m_lineRetryAt{};
  pthread_t m_worker{};     // handle to join; main thread only
  bool m_joinable = false;  // m_worker holds a thread not yet joined; main thread only
};

#endif
