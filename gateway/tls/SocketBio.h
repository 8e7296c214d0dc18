#ifndef GATEWAY_TLS_SOCKETBIO_H
#define GATEWAY_TLS_SOCKETBIO_H

#include <openssl/bio.h>

// The library's I/O on a client's socket: recv and send with MSG_DONTWAIT, and
// MSG_NOSIGNAL, so that a client gone away gives EPIPE and never SIGPIPE, and no
// call waits whatever the socket's own mode. The BIO does not own the socket.
// Null when the library has no memory.
BIO* socket_bio(int fd);

#endif
