// The data server's register writes (functions 6 and 16): messages to the unit's
// main service on its System V queue, and the clock.
#include "gateway/dataserver/ModbusDat0.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "protocol/ByteOrder.h"
#include "zqPub/zqLog.h"

namespace {

constexpr size_t kMessageText = regmap::kMessageText;
constexpr int kEchoBytes = 4;          // function 6's answer: address and value
constexpr size_t kClockCommandMax = 64;  // the text of the date command, in m_data
constexpr size_t kStatusTextMax = 32;    // "status 255", "signal 9", "not run"

// The message code each register of function 6 sends with the value as written.
struct WriteCode {
  int address;
  int code;
};
constexpr WriteCode kWriteCodes[] = {
    {regmap::kRegWriteCode3, 3},
    {regmap::kRegWriteCode1, 1},
    {regmap::kRegWriteCode2, 2},
    {regmap::kRegWriteCode4, 4},
};

// A command run through system() exited with status 0.
bool Succeeded(int rc) { return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0; }

// How a command run through system() ended, for the log.
void StatusText(int rc, char* out, size_t size) {
  if (rc == -1) {
    snprintf(out, size, "not run");
  } else if (WIFEXITED(rc)) {
    snprintf(out, size, "status %d", WEXITSTATUS(rc));
  } else if (WIFSIGNALED(rc)) {
    snprintf(out, size, "signal %d", WTERMSIG(rc));
  } else {
    snprintf(out, size, "wait status 0x%X", static_cast<unsigned>(rc));
  }
}

}  // namespace

int CModbusDat0::QueueId() {
  if (m_msgid < 0) {
    OpenQueue();
    if (m_msgid >= 0)
      trace_log_as(TraceKind::kEvent, "RtLog", "[CModbusDat0] message queue 0x%X made again: id %d\n", kQueueKey,
                   m_msgid);
  }
  return m_msgid;
}

void CModbusDat0::OpenQueue() {
  m_queueMade = false;
  m_msgid = msgget(kQueueKey, IPC_NOWAIT | 0666);
  if (m_msgid >= 0 || errno != ENOENT) return;
  m_msgid = msgget(kQueueKey, IPC_CREAT | IPC_EXCL | IPC_NOWAIT | 0666);
  if (m_msgid >= 0) {
    m_queueMade = true;
  } else if (errno == EEXIST) {
    m_msgid = msgget(kQueueKey, IPC_NOWAIT | 0666);  // made by another process meanwhile
  }
}

void CModbusDat0::LeaveQueue() {
  struct msqid_ds state;
  memset(&state, 0, sizeof state);
  if (m_msgid >= 0 && m_queueMade && msgctl(m_msgid, IPC_STAT, &state) == 0 && state.msg_qnum == 0) {
    msgctl(m_msgid, IPC_RMID, nullptr);
  }
  m_msgid = -1;
  m_queueMade = false;
}

void CModbusDat0::SendMessage(long mtype, int code, int value) {
  static_assert(offsetof(QueueMsg, fill) + sizeof(QueueMsg::fill) - offsetof(QueueMsg, code) == kMessageText,
                "the message text is code, value and the fill: 76 bytes");
  m_msg.mtype = mtype;
  m_msg.code = code;
  m_msg.value = value;
  memset(m_msg.fill, 0, sizeof m_msg.fill);
  if (msgsnd(m_msgid, &m_msg, kMessageText, IPC_NOWAIT) == 0) return;
  int err = errno;
  if (err == EIDRM || err == EINVAL) {
    trace_log_as(TraceKind::kError, "RtLog", "ERROR [CModbusDat0] message queue id %d is gone (%s)\n", m_msgid,
                 strerror(err));
    m_msgid = -1;
    if (QueueId() >= 0 && msgsnd(m_msgid, &m_msg, kMessageText, IPC_NOWAIT) == 0) return;
    err = errno;
  }
  trace_log_as(TraceKind::kError, "RtLog", "ERROR [CModbusDat0] msgsnd: message 0x%lX (code %d, value %d) lost: %s\n",
               mtype, code, value, strerror(err));
}

int CModbusDat0::WriteSingle(int address, int value) {
  if (QueueId() < 0) return 0;
  // Any other register sends itself as the code and the value's bytes as high * 65536 + low.
  int code = address;
  int sent = ((value >> 8) & 0xFF) * 65536 + (value & 0xFF);
  for (const WriteCode& w : kWriteCodes) {
    if (w.address != address) continue;
    code = w.code;
    sent = value;
  }
  SendMessage(regmap::kMsgTypeWrite, code, sent);
  byteorder::put16(m_data, static_cast<uint32_t>(address));
  byteorder::put16(m_data + 2, static_cast<uint32_t>(value));
  return kEchoBytes;
}

int CModbusDat0::WriteMultiple(int address, int quantity, const uint8_t* rest) {
  const int avail = m_restAvail;
  const int byteCount = avail >= 1 ? rest[0] : 0;
  const uint8_t* d = rest + 1;
  trace_log("RtLog", "[CModbusDat0::OnModbusTcpMsg] fc16. m_msgid:%d reg:0x%04X nb:0x%04X cnt:%d sid:%d\n", m_msgid,
            address, quantity, byteCount, avail >= 2 ? d[0] : 0);
  if (address != regmap::kRegClock && address != regmap::kRegBlockMessage && address != regmap::kRegWriteMessage) {
    return 0;
  }
  // The messages use 5 (0x8003) or 6 (0x8004) data bytes whatever the count says.
  const int used = address == regmap::kRegClock
                       ? regmap::kClockBytes
                       : (address == regmap::kRegBlockMessage ? regmap::kBlockMessageBytes : regmap::kWriteMessageBytes);
  const int needed = 1 + (byteCount > used ? byteCount : used);
  if (avail < needed) {
    trace_log_as(TraceKind::kError, "RtLog",
                 "[CModbusDat0::OnModbusTcpMsg] fc16. Error! %d bytes of data needed, %d received\n", needed - 1,
                 avail - 1 > 0 ? avail - 1 : 0);
    return 0;
  }
  if (address == regmap::kRegClock) {
    if (quantity != regmap::kClockRegisters || byteCount != regmap::kClockBytes) return 0;
    return SetClock(d);
  }
  if (address == regmap::kRegBlockMessage) {
    SendMessage(regmap::kMsgTypeBlock, d[0] * 65536 + d[1], d[2] * 65536 + d[3] * 256 + d[4]);
  } else {
    SendMessage(regmap::kMsgTypeWrite, d[1] * 65536 + d[2] * 256 + d[3], d[0] * 65536 + d[4] * 256 + d[5]);
  }
  memcpy(m_data, d, static_cast<size_t>(byteCount));  // at most 255 bytes
  return byteCount;
}

int CModbusDat0::SetClock(const uint8_t* d) {
  const int32_t t = byteorder::get32s(d);
  time_t when = t;
  struct tm lt;
  memset(&lt, 0, sizeof lt);
  localtime_r(&when, &lt);
  // Only numbers reach the shell: both command texts are formatted here from the
  // calendar fields of a 32-bit time (years 1901 to 2038), and fit their buffers.
  char* command = reinterpret_cast<char*>(m_data);
  snprintf(command, kClockCommandMax, "date %d.%02d.%02d-%02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1,
           lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  SendHeldAnswers();  // the answers before it do not wait for the clock commands
  const int rc = system(command);
  if (!Succeeded(rc)) {
    // coreutils' date refuses the form above; BusyBox's and coreutils' both take -s.
    char second[kClockCommandMax];
    snprintf(second, sizeof second, "date -s \"%d-%02d-%02d %02d:%02d:%02d\"", lt.tm_year + 1900, lt.tm_mon + 1,
             lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
    const int rc2 = system(second);
    char status[kStatusTextMax];
    StatusText(rc, status, sizeof status);
    if (!Succeeded(rc2)) {
      // hwclock -w would copy the unchanged system time into the hardware clock.
      char status2[kStatusTextMax];
      StatusText(rc2, status2, sizeof status2);
      trace_log_as(TraceKind::kError, "RtLog", "ERROR [CModbusDat0::OnModbusTcpMsg] clock not set: %s: %s; %s: %s\n",
                   command, status, second, status2);
      return AnswerClock();
    }
    trace_log_as(TraceKind::kEvent, "RtLog", "[CModbusDat0::OnModbusTcpMsg] clock set by %s (%s: %s)\n", second,
                 command, status);
  }
  const int hw = system("hwclock -w");
  (void)hw;
  trace_log_as(TraceKind::kEvent, "RtLog",
               "[CModbusDat0::OnModbusTcpMsg] sync time: %d, %d-%02d-%02d %02d:%02d:%02d  %s\n", t, lt.tm_year + 1900,
               lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, command);
  return AnswerClock();
}

int CModbusDat0::AnswerClock() {
  memset(m_data, 0, kClockCommandMax);
  byteorder::put32(m_data, static_cast<uint32_t>(time(nullptr)));
  return regmap::kClockBytes;
}
