#ifndef GATEWAY_TLS_TLSLINK_H
#define GATEWAY_TLS_TLSLINK_H

#include <sys/types.h>

#include <memory>
#include <string>

class CTlsContext;

// One client's TLS connection over its non-blocking socket, from the handshake on.
// Never blocks: every call does what the socket allows now. Does not own the
// socket (the channel closes it after the link has gone). Belongs to the thread
// that serves the client; the context must outlive it.
class CTlsLink {
public:
  enum class Step {
    kDone,        // the handshake is over: the client is certified
    kWantInput,   // call Handshake again when the socket is readable
    kWantOutput,  // ... when it is writable
    kFailed,      // refused or broken: Failure() tells why
  };

  // A link on fd, or null when the library cannot make one (no memory).
  static std::unique_ptr<CTlsLink> Begin(const CTlsContext& context, int fd);
  ~CTlsLink();
  CTlsLink(const CTlsLink&) = delete;
  CTlsLink& operator=(const CTlsLink&) = delete;

  // One step of the handshake.
  Step Handshake();
  // Why the handshake failed, one line for the log: "no client certificate",
  // "certificate expired (valid until 2026-01-01 00:00:00 UTC, the unit's clock
  // 2027-01-04 23:50:00 UTC)", "certificate of an unknown authority", "not TLS".
  const std::string& Failure() const { return m_failure; }

  // Once the handshake is done: the client certificate's subject, one line
  // ("CN=master-1,O=Plant"); its role ("" when it carries none, or one that cannot
  // be read: then RoleProblem() says why); whether the session was resumed.
  const std::string& Subject() const { return m_subject; }
  const std::string& Role() const { return m_role; }
  const std::string& RoleProblem() const { return m_roleProblem; }
  bool Resumed() const;

  // As recv on the non-blocking socket: the bytes given (> 0), 0 when the client
  // ended the connection (its close_notify or the socket's end), -1 with errno
  // EAGAIN when nothing can be read now, another errno when the connection failed.
  ssize_t Receive(void* buffer, size_t size);
  // As send(MSG_DONTWAIT | MSG_NOSIGNAL): the bytes taken (> 0, maybe fewer than
  // size), -1 with errno EAGAIN when none can go now, another errno on failure.
  // After EAGAIN the next Send must begin with the same bytes, at least as many.
  ssize_t Send(const void* data, size_t size);
  // Bytes already read off the socket and decrypted, not yet received: no
  // readiness of the socket announces them, so a wait must not begin while this is
  // true.
  bool Buffered() const;
  // The last Receive or Send could go on only once the socket is writable.
  bool WantsOutput() const { return m_wantsOutput; }
  // Sends the end of the connection (close_notify) if the socket takes it now.
  void Shutdown();

private:
  CTlsLink() = default;

  void* m_native = nullptr;  // SSL, owned
  std::string m_failure;
  std::string m_subject;
  std::string m_role;
  std::string m_roleProblem;
  bool m_wantsOutput = false;
  // The last Receive found no whole record: what the library holds is a part that
  // only the socket's next bytes complete.
  bool m_readStalled = false;
};

#endif
