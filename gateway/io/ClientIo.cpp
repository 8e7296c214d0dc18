#include "gateway/io/ClientIo.h"

#include <sys/socket.h>

#include "gateway/io/IoWait.h"
#include "gateway/tls/TlsLink.h"

ssize_t ClientIo::Receive(void* buffer, size_t size, int flags) const {
  if (link == nullptr) return recv(fd, buffer, size, flags);
  return link->Receive(buffer, size);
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
