// The channel's status line (SIGUSR1), written on the main thread.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "gateway/channel/TransBase.h"
#include "protocol/RegisterMap.h"
#include "zqPub/zqLog.h"

namespace {

// 32 clients of at most 46 characters, and the counters; on a TLS channel each with
// its role of up to 64 characters too.
constexpr size_t kStatusMax = 4096;
constexpr size_t kPartMax = 512;

const char* type_text(int type) {
  switch (type) {
    case regmap::kTypeSerialNet: return "SeriaNet";
    case regmap::kTypeModbusNet: return "ModbusNet";
    case regmap::kTypeModbusDat0: return "ModbusDat0";
    default: return "TransBase";
  }
}

// Appends the formatted text at text[*used]; a text that does not fit is cut, and
// *used stays below size, so text stays terminated.
void append(char* text, size_t size, size_t* used, const char* format, ...) __attribute__((format(printf, 4, 5)));
void append(char* text, size_t size, size_t* used, const char* format, ...) {
  if (*used + 1 >= size) return;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text + *used, size - *used, format, args);
  va_end(args);
  if (n < 0) return;
  *used = std::min(size - 1, *used + static_cast<size_t>(n));
}

// "127.0.0.1 since 2026-12-25 01:40:00": a client word of ChannelCounters::client.
void append_client(char* text, size_t size, size_t* used, uint64_t word) {
  struct in_addr addr;
  addr.s_addr = static_cast<in_addr_t>(word >> 32);
  char ip[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &addr, ip, sizeof ip);
  time_t since = static_cast<time_t>(word & 0xFFFFFFFFu);
  struct tm tm;
  char when[32] = "?";
  if (localtime_r(&since, &tm) != nullptr) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  append(text, size, used, "%s since %s", ip, when);
}

}  // namespace

void CTransBase::LogStatus() {
  char text[kStatusMax];
  size_t used = 0;
  text[0] = '\0';
  const bool running = m_thread.load() != kNoThread;
  append(text, sizeof text, &used, "status: %s port=%d worker=%s", type_text(type()), m_port,
         running ? "running" : "none");
  const int slots = std::min(std::max(ClientSlots(), 1), ChannelCounters::kClientSlots);
  uint64_t words[ChannelCounters::kClientSlots];
  int at[ChannelCounters::kClientSlots];  // the slot of each word
  int now = 0;
  for (int i = 0; i < slots; ++i) {
    words[now] = m_counters.client[i].load(std::memory_order_acquire);
    at[now] = i;
    if (words[now] != 0) ++now;
  }
  char role[96] = "";
  if (slots == 1) {
    append(text, sizeof text, &used, " client=");
    if (now == 0) append(text, sizeof text, &used, "none");
    if (now == 1) append_client(text, sizeof text, &used, words[0]);
    if (now == 1 && m_tls != nullptr) RoleText(at[0], words[0], role, sizeof role);
    append(text, sizeof text, &used, "%s", role);
  } else {
    append(text, sizeof text, &used, " clients=%d/%d [", now, slots);
    for (int i = 0; i < now; ++i) {
      if (i > 0) append(text, sizeof text, &used, ", ");
      append_client(text, sizeof text, &used, words[i]);
      if (m_tls != nullptr) RoleText(at[i], words[i], role, sizeof role);
      append(text, sizeof text, &used, "%s", role);
    }
    append(text, sizeof text, &used, "]");
  }
  append(text, sizeof text, &used, " accepted=%llu refused=%llu", ChannelCounters::Get(m_counters.clients),
         ChannelCounters::Get(m_counters.refused));
  if (m_tls != nullptr) {
    append(text, sizeof text, &used, " tls_done=%llu tls_refused=%llu", ChannelCounters::Get(m_counters.tlsDone),
           ChannelCounters::Get(m_counters.tlsRefused));
  }
  char part[kPartMax];
  part[0] = '\0';
  StatusCounters(part, sizeof part);
  append(text, sizeof text, &used, "%s", part);
  trace_log_as(TraceKind::kStatus, "RtLog", "%s\n", text);
}

void CTransBase::RoleText(int slot, uint64_t word, char* text, size_t size) const {
  char role[ChannelCounters::kRoleWords * 8 + 1] = {0};
  for (int w = 0; w < ChannelCounters::kRoleWords; ++w) {
    const uint64_t part = m_counters.role[slot][w].load(std::memory_order_relaxed);
    memcpy(role + w * 8, &part, 8);  // w * 8 + 8 <= kRoleWords * 8
  }
  // Another client took the slot meanwhile: its role is not this one's.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (m_counters.client[slot].load(std::memory_order_relaxed) != word) {
    snprintf(text, size, "%s", "");
    return;
  }
  if (role[0] == '\0') {
    snprintf(text, size, " no role");
  } else {
    snprintf(text, size, " role %s", role);
  }
}

void CTransBase::StatusCounters(char* text, size_t size) const {
  if (size > 0) text[0] = '\0';
}

void CTransBase::LineStatus(char* text, size_t size) const {
  const unsigned long long down = ChannelCounters::Get(m_counters.lineDown);
  const unsigned long long up = ChannelCounters::Get(m_counters.lineUp);
  // Every reopening follows a loss: the line is down while they differ.
  snprintf(text, size, " line=%s line_down=%llu line_up=%llu lost_down=%llu", down == up ? "up" : "down", down, up,
           ChannelCounters::Get(m_counters.lostDown));
}
