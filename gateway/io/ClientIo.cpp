#include "gateway/io/ClientIo.h"

#include <stdint.h>
#include <sys/socket.h>

#include "gateway/io/IoWait.h"
#include "gateway/tls/TlsLink.h"

ssize_t ClientIo::Receive(void* buffer, size_t size, int flags) const {
  if (link == nullptr) return recv(fd, buffer, size, flags);
  // One record a call from the library: the whole records it holds already are
  // taken too, so that a receive gives what recv would give of the same bytes.
  uint8_t* at = static_cast<uint8_t*>(buffer);
  ssize_t got = link->Receive(at, size);
  while (got > 0 && static_cast<size_t>(got) < size && link->Buffered()) {
    const ssize_t more = link->Receive(at + got, size - static_cast<size_t>(got));  // got < size
    if (more <= 0) break;  // the end or a failure shows at the next receive
    got += more;
  }
  return got;
}

ssize_t ClientIo::Send(const void* data, size_t size, int flags) const {
  if (link == nullptr) return send(fd, data, size, flags | MSG_NOSIGNAL);
  return link->Send(data, size);
}

bool ClientIo::Buffered() const { return link != nullptr && link->Buffered(); }

int ClientIo::WaitReadable(long usec) const {
  if (link != nullptr && link->Buffered()) return 1;
  if (link != nullptr && link->WantsOutput()) return wait_writable(fd, usec);
  return wait_readable(fd, usec);
}
