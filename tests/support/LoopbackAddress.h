#ifndef TESTS_SUPPORT_LOOPBACKADDRESS_H
#define TESTS_SUPPORT_LOOPBACKADDRESS_H

// The socket address of the support library's ports and clients.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace testsupport {

// An IPv4 address (host order) and port, as the socket calls take them.
inline struct sockaddr_in Address(in_addr_t host, int port) {
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(host);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

}  // namespace testsupport

#endif
