#include "gateway/tls/SocketBio.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace {

int fd_of(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

// errno is left as the call set it: the link reads it for the failure.
int finish(BIO* bio, ssize_t n, bool reading) {
  BIO_clear_retry_flags(bio);
  if (n >= 0) return static_cast<int>(n);  // n <= the int size asked for
  if (errno == EAGAIN || errno == EWOULDBLOCK) reading ? BIO_set_retry_read(bio) : BIO_set_retry_write(bio);
  return -1;
}

int bio_read(BIO* bio, char* buffer, int size) {
  if (size <= 0) return 0;
  ssize_t n;
  do {
    n = recv(fd_of(bio), buffer, static_cast<size_t>(size), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return finish(bio, n, true);
}

int bio_write(BIO* bio, const char* data, int size) {
  if (size <= 0) return 0;
  ssize_t n;
  do {
    n = send(fd_of(bio), data, static_cast<size_t>(size), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return finish(bio, n, false);
}

// A flush has nothing to do; the descriptor is given to who asks for it (SSL_get_fd).
long bio_ctrl(BIO* bio, int command, long, void* ptr) {
  if (command == BIO_CTRL_FLUSH) return 1;
  if (command == BIO_C_GET_FD) {
    if (ptr != nullptr) *static_cast<int*>(ptr) = fd_of(bio);
    return fd_of(bio);
  }
  return 0;
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Made once for the process and kept (a function-local static: thread-safe).
const BIO_METHOD* socket_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "telvor socket");
    if (m != nullptr) {
      BIO_meth_set_read(m, bio_read);
      BIO_meth_set_write(m, bio_write);
      BIO_meth_set_ctrl(m, bio_ctrl);
      BIO_meth_set_create(m, bio_create);
    }
    return m;
  }();
  return method;
}

}  // namespace

BIO* socket_bio(int fd) {
  const BIO_METHOD* method = socket_method();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio != nullptr) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return bio;
}
