/*
 * Turns a comma-separated text into network and mask pairs and tests client addresses against
 * them. Parse cuts the text at commas, trims blanks and passes each piece to ParseEntry, which
 * reads its numbers through read_number. Admits then looks for the first kept block that covers an
 * address.
 */
#include "gateway/channel/AllowList.h"

#include <arpa/inet.h>

#include <cstring>

#include "zqPub/zqLog.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number of 1 to 3 digits at text[*at], at most `max`; moves *at past it.
bool read_number(const char* text, int length, int* at, int max, int* value) {
  int digits = 0;
  int v = 0;
  while (*at < length && is_digit(text[*at])) {
    // Leading zeros count as digits: "010" reads as decimal 10, "0010" fails.
    if (++digits > 3) return false;
    v = v * 10 + (text[*at] - '0');  // three digits: at most 999
    ++*at;
  }
  if (digits == 0 || v > max) return false;
  *value = v;
  return true;
}

}  // namespace

bool CAllowList::ParseEntry(const char* text, int length, uint32_t* network, uint32_t* mask) {
  int at = 0;
  uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= length || text[at] != '.') return false;
      ++at;
    }
    int octet = 0;
    if (!read_number(text, length, &at, 255, &octet)) return false;
    address = (address << 8) | static_cast<uint32_t>(octet);
  }
  int prefix = 32;
  if (at < length && text[at] == '/') {
    ++at;
    if (!read_number(text, length, &at, 32, &prefix)) return false;
  }
  if (at != length) return false;
  // A shift by 32 is undefined: the empty prefix is its own case.
  *mask = prefix == 0 ? 0u : ~0u << (32 - prefix);
  *network = address & *mask;
  return true;
}

CAllowList CAllowList::Parse(const char* text, const char* where) {
  CAllowList list;
  if (text == nullptr) return list;
  // Set before any entry is read, so a text without a usable entry refuses every host instead of
  // admitting all.
  list.m_restricted = true;
  const char* p = text;
  for (;;) {
    const char* end = strchr(p, ',');
    const char* stop = end != nullptr ? end : p + strlen(p);
    while (p < stop && is_blank(*p)) ++p;
    const char* last = stop;
    while (last > p && is_blank(last[-1])) --last;
    // An empty piece, as after a trailing comma, has length 0 and is logged as malformed.
    const int length = static_cast<int>(last - p);  // within the key's text
    uint32_t network = 0, mask = 0;
    // Shortens only the logged text; ParseEntry gets the full length.
    const int shown = length < kEntryTextMax ? length : kEntryTextMax;
    if (!ParseEntry(p, length, &network, &mask)) {
      trace_log_as(TraceKind::kError, "RtLog",
                   "ERROR %s: entry \"%.*s\" is no IPv4 address or CIDR block; it admits nobody\n", where, shown, p);
    } else if (list.m_count >= kEntriesMax) {
      trace_log_as(TraceKind::kError, "RtLog", "ERROR %s: entry \"%.*s\" past the first %d entries; dropped\n", where,
                   shown, p, kEntriesMax);
    } else {
      list.m_blocks[list.m_count++] = Block{network, mask};
    }
    if (end == nullptr) break;
    p = end + 1;
  }
  if (list.m_count == 0)
    trace_log_as(TraceKind::kError, "RtLog", "ERROR %s: no usable entry; no host is admitted\n", where);
  return list;
}

bool CAllowList::Admits(uint32_t addressNet) const {
  if (!m_restricted) return true;
  const uint32_t address = ntohl(addressNet);
  for (int i = 0; i < m_count; ++i) {
    // Works because ParseEntry cleared the network's host bits. A /0 block has mask and network 0,
    // so it matches every address.
    if ((address & m_blocks[i].mask) == m_blocks[i].network) return true;
  }
  return false;
}
