#ifndef GATEWAY_CHANNEL_ALLOWLIST_H
#define GATEWAY_CHANNEL_ALLOWLIST_H

#include <stdint.h>

// The hosts a channel serves, from its key "allow": IPv4 addresses and CIDR
// blocks separated by commas ("192.168.1.0/24, 10.0.0.5"). A list made without a
// text admits every host, as a channel without the key does. An entry that is no
// address or block is logged and admits nobody, so a text of only such entries
// admits no host at all; a block with host bits set (10.0.0.5/8) stands for its
// network. Entries past kEntriesMax are logged and dropped.
//
// A plain value: copied into the channel before its worker starts, read only by
// the worker afterwards.
class CAllowList {
public:
  static constexpr int kEntriesMax = 64;
  static constexpr int kEntryTextMax = 31;  // longest entry text looked at ("255.255.255.255/32" is 18)

  CAllowList() = default;  // every host

  // Parses a key's text; `where` names the key's place in the log ("[T0] allow").
  static CAllowList Parse(const char* text, const char* where);

  // True when the list admits the address (network byte order, as in sin_addr).
  bool Admits(uint32_t addressNet) const;
  // False for the list of every host.
  bool Restricted() const { return m_restricted; }
  // The well-formed entries kept.
  int Count() const { return m_count; }

  // One entry's text, of `length` characters without surrounding blanks: true and
  // the block (host byte order) when it is an address or a CIDR block.
  static bool ParseEntry(const char* text, int length, uint32_t* network, uint32_t* mask);

private:
  struct Block {
    uint32_t network;  // host byte order, host bits cleared
    uint32_t mask;     // host byte order
  };

  bool m_restricted = false;
  int m_count = 0;
  Block m_blocks[kEntriesMax] = {};
};

#endif
