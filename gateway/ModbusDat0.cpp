#include "gateway/ModbusDat0.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <sstream>

#include "database/CppSQLite3Exception.h"
#include "gateway/IoWait.h"
#include "zqPub/FlashRoot.h"
#include "zqPub/SimpleIni.h"
#include "zqPub/zqLog.h"

const char CModbusDat0::kCatalogueQuery[] =
    "select * from tbSM where State=0 and DataMode=1 and (Kind<3584 or Type>4095) order by Type,SID";

namespace {

constexpr int kCatalogueTries = 3;
constexpr useconds_t kCataloguePauseUsec = 500000;
constexpr std::chrono::seconds kCatalogueRetryFirst(2);
constexpr std::chrono::seconds kCatalogueRetryMax(60);
constexpr long kReceiveWaitUsec = 100000;
constexpr int kFrameHeader = 6;  // transaction id, protocol id, length
// A frame that one receive did not finish waits this long for each further part.
constexpr std::chrono::milliseconds kPartSilence(500);
constexpr std::chrono::milliseconds kStopCheck(100);  // that wait sees the stop flag this often
constexpr int kKeyBufferSize = 256;
constexpr int kSubTablesMax = 1024;  // sub-tables of one table read from [SMSubTables]
constexpr int kDefaultDelayMs = 300;
constexpr int kMaxDelayMs = 10000;
constexpr int kReadTries = 3;
constexpr long kMsgTypeWrite = 0x800B;
constexpr long kMsgTypeBlock = 0x800C;
constexpr size_t kMessageText = 76;

// A byte of the received block; bytes at or past its end read as 0, as from the
// cleared receive buffer, without ever reading past the block.
uint8_t byte_at(const uint8_t* block, int n, long index) { return index < n ? block[index] : 0; }

uint16_t word_at(const uint8_t* block, int n, long index) {
  return static_cast<uint16_t>((byte_at(block, n, index) << 8) | byte_at(block, n, index + 1));
}

void put_word(uint8_t* out, int value) {
  out[0] = static_cast<uint8_t>((value >> 8) & 0xFF);
  out[1] = static_cast<uint8_t>(value & 0xFF);
}

void put_long(uint8_t* out, uint32_t value) {
  put_word(out, static_cast<int>(value >> 16));
  put_word(out + 2, static_cast<int>(value & 0xFFFF));
}

// Whether the first `have` bytes of a frame whose end has not come yet can begin a
// request that more bytes complete. Function code 0 begins none, and a request of a
// fixed size (functions 1 to 6; 15 and 16 by their byte count) never says it is
// longer: waiting for such a length would swallow the requests behind the frame.
bool may_be_request(const uint8_t* frame, int have) {
  if (have < 8) return true;  // the function code has not come
  const int length = word_at(frame, have, 4);
  const int function = frame[7];
  if (function == 0) return false;
  if (function <= 6) return length <= 6;
  if ((function == 15 || function == 16) && have > 12) return length <= 7 + frame[12];
  return true;
}

}  // namespace

CModbusDat0::CModbusDat0()
    : m_realtimeDbPath(flash_path("/NandFlash/tmp/dbDat0.db3")),
      m_histDbPath(flash_path("/NandFlash/dbData.db3")) {
  memset(m_reqTcp, 0, sizeof m_reqTcp);
  memset(m_data, 0, sizeof m_data);
  memset(&m_msg, 0, sizeof m_msg);
}

CModbusDat0::~CModbusDat0() {
  Close();  // the worker has ended: nothing sends on the queue while it is looked at
  LeaveQueue();
}

int CModbusDat0::SetTcp(const char* ip, int port) { return CTransBase::SetTcp(ip, port); }

int CModbusDat0::SetSerial(const char*, int, char, int, int) { return 0; }

int CModbusDat0::Connect() { return CTransBase::Connect(); }

int CModbusDat0::SerConnect() { return 0; }

int CModbusDat0::ClientConnect() { return CTransBase::ClientConnect(); }

int CModbusDat0::CheckClientConnect() { return CTransBase::CheckClientConnect(); }

int CModbusDat0::type() { return 3; }

// Only lowers the flag; the loop in run() sees it at its next pass. Ending the worker is the work
// of Close().
void CModbusDat0::stop() { m_running = false; }

void CModbusDat0::setHistDataPath(std::string path) {
  m_histDbPath = path;
  trace_log("RtLog", "HistDataPath=%s\n", m_histDbPath.c_str());
}

int CModbusDat0::TcpConnect() {
  // The context of an earlier connect goes first, since m_ctx is overwritten below.
  modbus_release(m_ctx);
  // Without a context the channel cannot answer, so it does not start.
  m_ctx = modbus_new_tcp_framer("CModbusDat0", m_ip.get(), m_port, 0);
  if (m_ctx == nullptr) return -1;
  return CTransBase::TcpConnect();
}

void CModbusDat0::Close() {
  // The base ends the worker (waking it if it waits for a client) before anything
  // it uses goes, so the context is never freed under it.
  CTransBase::Close();
  stop();
  modbus_release(m_ctx);
}

int CModbusDat0::start() {
  if (Connect() == -1) return -1;
  LeaveQueue();  // a queue of an earlier start
  OpenQueue();

  if (m_dbManager == nullptr) {
    m_dbManager = CDbManager::GetInstance();
    m_dbManager->AttachDb(0, m_realtimeDbPath.c_str(), 0);
    m_dbManager->AttachDb(1, m_histDbPath.c_str(), 0);
    m_realtimeDb = m_dbManager->GetDb(0, 0);
    m_histDb = m_dbManager->GetDb(1, 0);
  }

  bool loaded = false;
  for (int attempt = 0; attempt < kCatalogueTries && !loaded; ++attempt) {
    loaded = LoadSMItems(kCatalogueQuery) > 0;
    if (!loaded) usleep(kCataloguePauseUsec);
  }
  if (!loaded) {
    trace_log("RtLog", "[CModbusDat0::start] Error: Can not load sm items!");
    FreeSMItems();
    m_catalogueMissing = true;
    m_catalogueRetryPause = kCatalogueRetryFirst;
    m_catalogueRetryAt = std::chrono::steady_clock::now() + m_catalogueRetryPause;
  }

  if (StartWorker(&CModbusDat0::run) != 0) {
    trace_log("RtLog", "Thread creation failed!");
    return -1;
  }
  return 0;
}

void* CModbusDat0::run(void* self) { return WorkerEntry<CModbusDat0>(self); }

int CModbusDat0::run() {
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kModbusFrameMax]);
  if (!block) {
    trace_log("RtLog", "ERROR CModbusDat0::run: no memory for the receive buffer\n");
    return 0;
  }
  memset(block.get(), 0, kModbusFrameMax);
  while (m_running) {
    if (CheckClientConnect() == 0) continue;
    modbus_set_socket(m_ctx, m_socketClient);
    int ready = wait_readable(m_socketClient, kReceiveWaitUsec);
    if (ready > 0) {
      ServeReceives(block.get());
    } else if (ready < 0) {
      int err = errno;
      trace_log("RtLog", "[CModbusDat0::run] select error: %d\n", err);
      if (err == EAGAIN) trace_log("RtLog", "[CModbusDat0::run] select error: EAGAIN\n");
    }
  }
  return 0;
}

// One receive and, while it leaves a frame unfinished, the further receives of the
// same client that finish it. Each part must come within 0.5 s of the one before;
// a frame cut short is dropped. The client cannot change meanwhile: only the next
// pass checks it.
void CModbusDat0::ServeReceives(uint8_t* buffer) {
  PartFrame part;
  auto deadline = std::chrono::steady_clock::now();
  for (bool first = true;; first = false) {
    if (!first && !WaitForMore(deadline)) {
      if (part.skip > 0) {
        trace_log("RtLog", "[CModbusDat0::run] data req: Error! over-long frame cut short: %ld of its bytes "
                  "did not come within 0.5 s\n", part.skip);
      } else {
        trace_log("RtLog", "[CModbusDat0::run] data req: Error! frame cut short: %d bytes of it came, "
                  "no more within 0.5 s\n", part.kept);
      }
      return;
    }
    ssize_t n = ReceiveInto(buffer + part.kept, kModbusFrameMax - part.kept);  // kept < 20487
    if (n < 0 && !first && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) return;  // the client closed or failed: its part frame goes with it
    RetryCatalogue();
    SplitReceived(buffer, static_cast<int>(n), &part);
    if (part.kept == 0 && part.skip == 0) return;
    deadline = std::chrono::steady_clock::now() + kPartSilence;
  }
}

// One receive into `at` (room bytes, cleared first, so bytes past the block read as
// 0), logged. The result of recv, errno kept.
ssize_t CModbusDat0::ReceiveInto(uint8_t* at, int room) {
  memset(at, 0, static_cast<size_t>(room));
  ssize_t n = recv(modbus_get_socket(m_ctx), at, static_cast<size_t>(room), 0);
  int err = errno;
  if (n > 0) {
    trace_log("RtLog", "[CModbusDat0::run] recv data size: %d\n", static_cast<int>(n));
  } else if (n < 0 && err != EAGAIN && err != EWOULDBLOCK) {
    trace_log("RtLog", "[CModbusDat0::run] recv error: %d %s\n", err, strerror(err));
  }
  errno = err;
  return n;
}

// Waits for the client's next bytes until the deadline; false when none came, the
// wait failed or the channel stops.
bool CModbusDat0::WaitForMore(std::chrono::steady_clock::time_point deadline) {
  using std::chrono::microseconds;
  while (m_running) {
    auto left = std::chrono::duration_cast<microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (left > kStopCheck) left = kStopCheck;
    int ready = wait_readable(m_socketClient, static_cast<long>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

// Splits what the buffer holds after a receive of n bytes: first the part frame's
// kept bytes, then the bytes received. A frame left unfinished is kept at the
// buffer's start, or counted off when it does not fit the buffer; one that cannot
// be a request is dropped with the rest of the block, as a frame of one receive.
void CModbusDat0::SplitReceived(uint8_t* buffer, int n, PartFrame* part) {
  const uint8_t* block = buffer;
  int size = part->kept + n;  // <= kModbusFrameMax
  if (part->skip > 0) {       // nothing is kept meanwhile
    const int dropped = part->skip < n ? static_cast<int>(part->skip) : n;
    part->skip -= dropped;
    block += dropped;
    size -= dropped;
  } else if (part->kept > 0 && !may_be_request(buffer, size)) {
    block += part->kept;  // the kept bytes began no request: the receive is read afresh
    size = n;
  }
  part->kept = 0;
  const int end = SplitFrames(block, size);
  const int rest = size - end;
  if (rest == 0) return;
  const uint8_t* frame = block + end;
  const long frameSize = rest >= kFrameHeader ? kFrameHeader + word_at(frame, rest, 4) : 0;
  if (frameSize > kModbusFrameMax) {
    part->skip = frameSize - rest;  // > 0: rest <= size <= kModbusFrameMax < frameSize
    trace_log("RtLog", "[CModbusDat0::run] data req: Error! frame of %ld bytes, more than the %d-byte buffer: "
              "dropped\n", frameSize, kModbusFrameMax);
    return;
  }
  if (!may_be_request(frame, rest)) return;
  memmove(buffer, frame, static_cast<size_t>(rest));
  part->kept = rest;
}

int CModbusDat0::SplitFrames(const uint8_t* block, int n) {
  // i and the frame sizes stay below 20487 + 6 + 65535, far inside a long.
  long i = 0;
  for (;;) {
    int protocol = word_at(block, n, i + 2);
    int length = word_at(block, n, i + 4);
    int function = byte_at(block, n, i + 7);
    if (i + length + kFrameHeader > n) return static_cast<int>(i);  // a part frame, or nothing (i == n)
    trace_log("RtLog", "[CModbusDat0::run] data req: protocol=%d, idx=%d, size=%d, fc=%d\n", protocol,
              static_cast<int>(i), length + kFrameHeader, function);
    if (protocol != 0) {
      trace_log("RtLog", "[CModbusDat0::run] data req: Error! protocol is not modbus\n");
    } else if (function == 0) {
      trace_log("RtLog", "[CModbusDat0::run] data req: Error! func code must be greater than 0\n");
    } else {
      _sft sft;
      sft.slave = byte_at(block, n, i + 6);
      sft.function = function;
      sft.t_id = word_at(block, n, i);
      int address = word_at(block, n, i + 8);
      int quantity = word_at(block, n, i + 10);
      // A frame shorter than 12 bytes has no bytes of its own from offset 12 on.
      long restAt = i + 12 < n ? i + 12 : n;
      m_restAvail = static_cast<int>(n - restAt);
      OnModbusTcpMsg(sft, address, quantity, block + restAt);
    }
    i += length + kFrameHeader;
  }
}

int CModbusDat0::SendAnswer(_sft& sft, const uint8_t* data, int length) {
  if (length > kAnswerDataMax) length = kAnswerDataMax;
  put_word(m_reqTcp, sft.t_id);
  m_reqTcp[2] = 0;
  m_reqTcp[3] = 0;
  m_reqTcp[6] = static_cast<uint8_t>(sft.slave);
  m_reqTcp[7] = static_cast<uint8_t>(sft.function);
  int at = 8;
  if (sft.function == 0x41) {
    put_word(m_reqTcp + at, length);
    at += 2;
  } else if (sft.function != 6) {
    m_reqTcp[at++] = static_cast<uint8_t>(length & 0xFF);  // the low 8 bits of the data length
  }
  memcpy(m_reqTcp + at, data, static_cast<size_t>(length));  // at + length <= sizeof m_reqTcp
  return modbus_send(m_ctx, m_reqTcp, at + length);
}

int CModbusDat0::QueryDelayMs() {
  SimpleIni settings;
  settings.Load("zqSvr.ini");
  int delay = settings.GetValue<int>("ModbusDat0", "QryDelayMs", kDefaultDelayMs);
  // A negative delay is no pause; a pause is at most 10 s.
  if (delay < 0) return 0;
  return delay > kMaxDelayMs ? kMaxDelayMs : delay;
}

// Calls read up to three times until it returns more than 0; negative results are tried again just
// like 0. The pause follows each failed try, the last included, so at 300 ms a request without
// data holds the worker for about 900 ms.
int CModbusDat0::ReadWithRetries(const char* what, int delayMs, const std::function<int()>& read) {
  int len = 0;
  for (int attempt = 0; attempt < kReadTries; ++attempt) {
    len = read();
    if (len > 0) break;
    trace_log("RtLog", "[CModbusDat0::OnModbusTcpMsg] %s. Try again. Cnt:%d\n", what, attempt);
    usleep(static_cast<useconds_t>(delayMs) * 1000);
  }
  return len;
}

// The register map. Every request is answered once, before this returns.
void CModbusDat0::OnModbusTcpMsg(_sft& sft, int address, int quantity, const uint8_t* rest) {
  memset(m_reqTcp, 0, sizeof m_reqTcp);
  memset(m_data, 0, sizeof m_data);
  const int delayMs = QueryDelayMs();
  const uint16_t hi = static_cast<uint16_t>(address >> 8);
  const uint16_t lo = static_cast<uint16_t>(address & 0xFF);
  const uint16_t count = static_cast<uint16_t>(quantity);
  int len = 0;
  switch (sft.function) {
    case 3:
      trace_log("RtLog", "[CModbusDat0::OnModbusTcpMsg] fc3. m_msgid:%d reg:0x%04X nb:0x%04X\n", m_msgid, address,
                quantity);
      if (address == 0x8000) {
        put_word(m_data, static_cast<int>(m_sidList.size()));
        len = 2;
      } else if (address == 0x8002 && quantity == 2) {
        put_long(m_data, static_cast<uint32_t>(time(nullptr)));
        len = 4;
      } else {
        len = GetSensorIDList(sft, static_cast<uint16_t>(address), count, m_data);
      }
      break;
    case 4:
      len = ReadWithRetries("fc4", delayMs, [&] { return GetDataWithSID(sft, hi, lo, count, m_data); });
      break;
    case 0x41: {
      // The window is 8 bytes behind the quantity; a frame without them has none.
      const uint8_t* window = m_restAvail >= 8 ? rest : nullptr;
      len = ReadWithRetries("fc65", delayMs,
                            [&] { return GetHistDataWithSID(sft, window, hi, lo, count, m_data); });
      break;
    }
    case 6:
      trace_log("RtLog", "[CModbusDat0::OnModbusTcpMsg] fc6. m_msgid:%d reg:0x%04X nb:0x%04X\n", m_msgid, address,
                quantity);
      len = WriteSingle(address, quantity);
      break;
    case 16:
      len = WriteMultiple(address, quantity, rest);
      break;
    default:
      m_data[0] = 0x00;
      m_data[1] = 0x03;
      len = 2;
      break;
  }
  if (len <= 0) {
    sft.function |= 0x80;
    len = 2;
    m_data[0] = 0xFF;
    m_data[1] = 0xFF;
  }
  SendAnswer(sft, m_data, len);
}

// A catalogue that could not be loaded at start (the real-time database missing or
// unreadable then) is loaded again before a request, first after 2 s and then at
// growing intervals up to a minute, until it holds sensors.
void CModbusDat0::RetryCatalogue() {
  if (!m_catalogueMissing) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < m_catalogueRetryAt) return;
  if (LoadSMItems(kCatalogueQuery) > 0) {
    m_catalogueMissing = false;
    trace_log("RtLog", "[CModbusDat0::run] OK: sensor catalogue loaded, %d sensors\n",
              static_cast<int>(m_sidList.size()));
    return;
  }
  FreeSMItems();
  m_catalogueRetryPause = std::min<std::chrono::steady_clock::duration>(m_catalogueRetryPause * 2, kCatalogueRetryMax);
  m_catalogueRetryAt = now + m_catalogueRetryPause;
}

// The main service's queue, made when it is missing (never at start, or removed
// since). -1 when the system gives none.
int CModbusDat0::QueueId() {
  if (m_msgid < 0) {
    OpenQueue();
    if (m_msgid >= 0) trace_log("RtLog", "[CModbusDat0] message queue 0x%X made again: id %d\n", kQueueKey, m_msgid);
  }
  return m_msgid;
}

// The queue of the key: the main service's (or this process's) when it is there,
// else made here, which m_queueMade then says. -1 when the system gives none.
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

// Lets the queue go. It is removed only when this process made it and no message
// waits in it: the main service's queue, and messages it has not read yet, stay.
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
  // Never waits: with the queue full the message is lost and the client still gets
  // its answer. A queue removed since (the main service restarting) is looked up or
  // made again, and the message sent once more.
  if (msgsnd(m_msgid, &m_msg, kMessageText, IPC_NOWAIT) == 0) return;
  int err = errno;
  if (err == EIDRM || err == EINVAL) {
    trace_log("RtLog", "ERROR [CModbusDat0] message queue id %d is gone (%s)\n", m_msgid, strerror(err));
    m_msgid = -1;
    if (QueueId() >= 0 && msgsnd(m_msgid, &m_msg, kMessageText, IPC_NOWAIT) == 0) return;
    err = errno;
  }
  trace_log("RtLog", "ERROR [CModbusDat0] msgsnd: message 0x%lX (code %d, value %d) lost: %s\n", mtype, code, value,
            strerror(err));
}

int CModbusDat0::WriteSingle(int address, int value) {
  if (QueueId() < 0) return 0;
  int code;
  int sent;
  switch (address) {
    case 0x8003: code = 3; sent = value; break;
    case 0x8004: code = 1; sent = value; break;
    case 0x8005: code = 2; sent = value; break;
    case 0x8006: code = 4; sent = value; break;
    default: code = address; sent = ((value >> 8) & 0xFF) * 65536 + (value & 0xFF); break;
  }
  SendMessage(kMsgTypeWrite, code, sent);
  put_word(m_data, address);
  put_word(m_data + 2, value);
  return 4;
}

// Function 16. Its byte count and values are taken from the received block, and a
// request whose bytes reach past the block gets the error answer and sends nothing.
int CModbusDat0::WriteMultiple(int address, int quantity, const uint8_t* rest) {
  const int avail = m_restAvail;
  const int byteCount = avail >= 1 ? rest[0] : 0;
  const uint8_t* d = rest + 1;
  trace_log("RtLog", "[CModbusDat0::OnModbusTcpMsg] fc16. m_msgid:%d reg:0x%04X nb:0x%04X cnt:%d sid:%d\n", m_msgid,
            address, quantity, byteCount, avail >= 2 ? d[0] : 0);
  if (address != 0x8002 && address != 0x8003 && address != 0x8004) return 0;
  // The messages use 5 (0x8003) or 6 (0x8004) data bytes whatever the count says.
  const int used = address == 0x8002 ? 4 : (address == 0x8003 ? 5 : 6);
  const int needed = 1 + (byteCount > used ? byteCount : used);
  if (avail < needed) {
    trace_log("RtLog", "[CModbusDat0::OnModbusTcpMsg] fc16. Error! %d bytes of data needed, %d received\n",
              needed - 1, avail - 1 > 0 ? avail - 1 : 0);
    return 0;
  }
  if (address == 0x8002) {
    if (quantity != 2 || byteCount != 4) return 0;
    return SetClock(d);
  }
  if (address == 0x8003) {
    SendMessage(kMsgTypeBlock, d[0] * 65536 + d[1], d[2] * 65536 + d[3] * 256 + d[4]);
  } else {
    SendMessage(kMsgTypeWrite, d[1] * 65536 + d[2] * 256 + d[3], d[0] * 65536 + d[4] * 256 + d[5]);
  }
  memcpy(m_data, d, static_cast<size_t>(byteCount));  // at most 255 bytes
  return byteCount;
}

int CModbusDat0::SetClock(const uint8_t* d) {
  int32_t t = static_cast<int32_t>((static_cast<uint32_t>(d[0]) << 24) | (static_cast<uint32_t>(d[1]) << 16) |
                                   (static_cast<uint32_t>(d[2]) << 8) | d[3]);
  time_t when = t;
  struct tm lt;
  memset(&lt, 0, sizeof lt);
  localtime_r(&when, &lt);
  // Only numbers reach the shell: the command text is formatted here.
  char* command = reinterpret_cast<char*>(m_data);
  snprintf(command, 64, "date %d.%02d.%02d-%02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
           lt.tm_min, lt.tm_sec);
  int rc = system(command);
  (void)rc;
  rc = system("hwclock -w");
  (void)rc;
  trace_log("RtLog", "[CModbusDat0::OnModbusTcpMsg] sync time: %d, %d-%02d-%02d %02d:%02d:%02d  %s\n", t,
            lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, command);
  memset(m_data, 0, 64);
  put_long(m_data, static_cast<uint32_t>(time(nullptr)));
  return 4;
}

int CModbusDat0::GetSensorIDList(_sft&, uint16_t start, uint16_t quantity, uint8_t* out) {
  size_t end = static_cast<size_t>(start) + quantity;
  if (end > m_sidList.size()) end = m_sidList.size();
  // An answer holds at most 20478 data bytes: a longer list is cut after the last
  // whole SID that fits.
  size_t limit = static_cast<size_t>(start) + kAnswerDataMax / 2;
  if (end > limit) {
    trace_log("RtLog", "[CModbusDat0::GetSensorIDList] list cut to %d of %d sids\n", kAnswerDataMax / 2,
              static_cast<int>(end - start));
    end = limit;
  }
  int k = 0;
  for (size_t i = start; i < end; ++i, ++k) put_word(out + 2 * k, m_sidList[i]);
  return 2 * k;
}

const char* CModbusDat0::GetTableNameWithType(int type) {
  auto it = m_typeTable.find(type);
  return it == m_typeTable.end() ? nullptr : it->second.c_str();
}

void CModbusDat0::FreeSMItems() {
  m_sidList.clear();
  m_sidType.clear();
  m_typeTable.clear();
}

int CModbusDat0::LoadSMItems(const char* sql) {
  FreeSMItems();
  if (m_realtimeDb == nullptr || !m_realtimeDb->OpenDb(nullptr, 0)) return -1;
  try {
    int iqry = m_realtimeDb->ExecQuery(sql, -1);
    while (!m_realtimeDb->Eof(iqry)) {
      int type = m_realtimeDb->GetIntField(iqry, "Type");
      int sid = m_realtimeDb->GetIntField(iqry, "SID");
      // SIDs and types are kept as their low 16 bits; the type table keeps the type whole.
      m_sidList.push_back(static_cast<uint16_t>(sid));
      m_sidType[static_cast<uint16_t>(sid)] = static_cast<uint16_t>(type);
      const char* name = m_realtimeDb->GetTextField(iqry, "Name");
      trace_log("RtLog", "[CModbusDat0::LoadSMItems] sid=%d type=%d name=%s \n", sid, type, name);
      if (m_iniHandle != nullptr) {
        char key[kKeyBufferSize];
        snprintf(key, sizeof key, "%d", type);
        const char* table = m_iniHandle->GetValue("SMS", key, "");
        if (table != nullptr && table[0] != '\0') {
          m_typeTable[type] = table;
          trace_log("RtLog", "[CModbusDat0::LoadSMItems] sid=%d  table=%s \n", sid, table);
          LoadSubTables(sid, table);
        }
      }
      m_realtimeDb->NextRow(iqry);
    }
    m_realtimeDb->Finalize(iqry);
    m_realtimeDb->CloseDb();
  } catch (const CppSQLite3Exception& e) {
    trace_log("RtLog", "[CModbusDat0::UpdDat1] exception: %d %s\r\n", e.errorCode(), e.errorMessage());
    m_realtimeDb->CloseDb();
    return -1;
  }
  return static_cast<int>(m_sidList.size());
}

// Reads the [SMSubTables] entries of one table. An entry that is not a name and two
// integers, or whose name is empty, start negative or count below 1, is logged and
// left out; a missing number counts as invalid (start -1, count 0).
void CModbusDat0::LoadSubTables(int sid, const std::string& table) {
  char key[kKeyBufferSize];
  int keyLen = snprintf(key, sizeof key, "%s.n", table.c_str());
  // The longest key is "<table>.<index>"; a name that cannot make it is refused.
  if (keyLen < 0 || keyLen + 10 >= kKeyBufferSize) {
    trace_log("RtLog", "[CModbusDat0::LoadSMItems] Error! table name of %d characters too long for its keys, sid=%d\n",
              static_cast<int>(table.size()), sid);
    return;
  }
  long n = m_iniHandle->GetLongValue("SMSubTables", key, 0);
  // A mistyped count must not keep the channel reading keys for ever.
  if (n > kSubTablesMax) {
    trace_log("RtLog", "[CModbusDat0::LoadSMItems] Error! %s=%ld sub-tables, only the first %d are read\n", key, n,
              kSubTablesMax);
    n = kSubTablesMax;
  }
  SubTableTypeDef list;
  for (long i = 0; i < n; ++i) {
    snprintf(key, sizeof key, "%s.%ld", table.c_str(), i);
    const char* value = m_iniHandle->GetValue("SMSubTables", key, "");
    if (value == nullptr || value[0] == '\0') continue;
    // The name is taken whole, never cut into the numbers behind it.
    std::istringstream fields(value);
    std::string name;
    int start = 0;
    int count = 0;
    fields >> name;
    if (!(fields >> start)) start = -1;
    if (!(fields >> count)) count = 0;
    trace_log("RtLog", "[CModbusDat0::LoadSMItems] \t\ttable=%s SubTable: %s, %d, %d\n", table.c_str(), name.c_str(),
              start, count);
    if (!name.empty() && start >= 0 && count > 0) {
      list.push_back(name, start, count);
    } else {
      trace_log("RtLog", "[CModbusDat0::LoadSMItems] Error! sub-table entry %s=%s left out\n", key, value);
    }
  }
  if (list.size() > 0) m_subTables[table] = list;
}

namespace {

// Appends answer fields, high byte first, and never past its capacity: a field
// that does not fit whole is left out and the writer is marked cut.
struct AnswerWriter {
  uint8_t* out;
  int cap;
  int pos;
  bool cut;

  bool Word(int value) {
    if (pos + 2 > cap) return Cut();
    put_word(out + pos, value);
    pos += 2;
    return true;
  }
  bool Long(uint32_t value) {
    if (pos + 4 > cap) return Cut();
    put_long(out + pos, value);
    pos += 4;
    return true;
  }
  bool Cut() {
    cut = true;
    return false;
  }
};

int error_answer(_sft& sft, uint8_t* out, int code) {
  sft.function |= 0x80;
  put_word(out, code);
  return 2;
}

constexpr int kHeaderColumns = 8;
constexpr int kQueryBufferSize = 256;
constexpr int kHistoryRecordsMax = 1500;
const char kCardLogTable[] = "tbCardLog";
const char kDioTable[] = "tbDio";
constexpr int kCardLogTimeField = 4;

// Whole numbers of a time text, as doubles truncate toward zero, kept inside int.
int to_int(double d) {
  if (!(d == d)) return 0;  // not a number
  if (d >= 2147483647.0) return 2147483647;
  if (d <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(d);
}

int clamp_int(long long v) {
  if (v > 2147483647LL) return 2147483647;
  if (v < -2147483648LL) return -2147483647 - 1;
  return static_cast<int>(v);
}

// The number of a time text's field (its first characters, at most 9): the decimal
// digits read directly, anything else (signs, a fraction, an exponent) as atof
// reads it.
constexpr size_t kFieldCharsMax = 9;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int field_number(const char* chars, size_t used) {
  int value = 0;
  for (size_t i = 0; i < used; ++i) {
    if (!is_digit(chars[i])) {
      char text[kFieldCharsMax + 1];
      memcpy(text, chars, used);
      text[used] = '\0';
      return to_int(atof(text));
    }
    value = value * 10 + (chars[i] - '0');  // at most 9 digits: below 10^9
  }
  return value;
}

bool is_time_separator(char c) { return c == '-' || c == ' ' || c == ':'; }

// The numbers of a text written as the main service writes every time,
// "YYYY-MM-DD HH:MM:SS"; false for any other text.
bool canonical_time_numbers(const char* t, size_t length, int numbers[6]) {
  static const char kPattern[] = "dddd-dd-dd dd:dd:dd";
  if (length != sizeof kPattern - 1) return false;
  for (size_t i = 0; i < length; ++i) {
    if (kPattern[i] == 'd' ? !is_digit(t[i]) : t[i] != kPattern[i]) return false;
  }
  auto two = [t](int at) { return (t[at] - '0') * 10 + (t[at + 1] - '0'); };
  numbers[0] = two(0) * 100 + two(2);
  numbers[1] = two(5);
  numbers[2] = two(8);
  numbers[3] = two(11);
  numbers[4] = two(14);
  numbers[5] = two(17);
  return true;
}

// The six numbers of a time text, split at '-', ' ' and ':'; only the first 9
// characters of a number count. Missing numbers keep what numbers[] holds.
void time_text_numbers(const char* text, size_t length, int numbers[6]) {
  if (canonical_time_numbers(text, length, numbers)) return;
  int stored = 0;
  size_t fieldStart = 0;
  for (size_t i = 0; i < length && stored < 6; ++i) {
    if (!is_time_separator(text[i])) continue;
    numbers[stored++] = field_number(text + fieldStart, std::min(i - fieldStart, kFieldCharsMax));
    fieldStart = i + 1;
  }
  if (stored < 6 && length > fieldStart) {
    numbers[stored] = field_number(text + fieldStart, std::min(length - fieldStart, kFieldCharsMax));
  }
}

// No zone sets its clock back by more than this (in seconds).
constexpr long long kClockSetBackMax = 3 * 3600;

bool same_clock(const struct tm& a, const struct tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
         a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// The local time of the six numbers (year, month, day, hour, minute, second) as
// seconds since 1970; -1 when it cannot be converted or lies outside 32-bit seconds.
// A local time that repeats when the clock is set back is taken as the earlier of
// its two instants.
int local_to_utc(const int numbers[6]) {
  struct tm lt;
  memset(&lt, 0, sizeof lt);
  lt.tm_year = clamp_int(static_cast<long long>(numbers[0]) - 1900);
  lt.tm_mon = clamp_int(static_cast<long long>(numbers[1]) - 1);
  lt.tm_mday = numbers[2];
  lt.tm_hour = numbers[3];
  lt.tm_min = numbers[4];
  lt.tm_sec = numbers[5];

  struct tm any = lt;
  any.tm_isdst = -1;
  time_t result = mktime(&any);
  // A time outside the 32-bit seconds the answers carry fails as on the unit, whose
  // time_t has 32 bits (on a 64-bit machine it would otherwise wrap into another time).
  const long long wide = static_cast<long long>(result);
  if (result == -1 || wide > INT_MAX || wide < INT_MIN) return -1;
  // A wall-clock time that occurs twice (when the clock is set back at the end of
  // daylight saving: by an hour, or by half an hour in some zones) is taken as the
  // earlier of its two instants; the library returns either, depending on its own
  // earlier calls. Within a few hours before the instant found, a larger offset from
  // UTC means the clock was set back by the difference: the same clock then showed
  // that much earlier.
  if (wide - kClockSetBackMax >= INT_MIN) {
    const time_t before = result - kClockSetBackMax;
    struct tm then;
    memset(&then, 0, sizeof then);
    const long setBack = localtime_r(&before, &then) != nullptr ? then.tm_gmtoff - any.tm_gmtoff : 0;
    if (setBack > 0) {
      const time_t earlier = result - setBack;
      struct tm e;
      memset(&e, 0, sizeof e);
      if (localtime_r(&earlier, &e) != nullptr && same_clock(e, any)) result = earlier;
    }
  }
  return static_cast<int>(result);
}

}  // namespace

bool CModbusDat0::HourOfTimes::SameZone(const char* zone) const {
  // The environment's text of TZ stays where it is until TZ is set again.
  return valid && (zoneText == zone || this->zone == zone);
}

bool CModbusDat0::HourOfTimes::IsHour(int y, int mo, int d, int h) const {
  return year == y && month == mo && day == d && hour == h;
}

bool CModbusDat0::HourOfTimes::IsNextHour(int y, int mo, int d, int h) const {
  return year == y && month == mo && day == d && clamp_int(static_cast<long long>(hour) + 1) == h;
}

// Missing numbers of a short text take the values of 1970-01-01 00:00:00. A local
// time in the hour that repeats when daylight saving ends is taken as the earlier
// of its two instants.
//
// History records come minutes apart, so the hour of the last conversion is kept:
// in an hour whose local clock runs evenly (its start and the next hour's start an
// hour apart: no change of offset inside it), a time is the hour's start plus its
// minutes and seconds. Any other time is converted whole.
int CModbusDat0::TimeStr2UTC(std::string text) { return TimeTextToUtc(text.data(), text.size(), CurrentZone()); }

const char* CModbusDat0::CurrentZone() {
  const char* zone = getenv("TZ");
  return zone != nullptr ? zone : "";
}

// TimeStr2UTC on a text in place (a record's field, without a copy), in the zone
// that TZ named when the caller read it (once per answer: TZ does not change while
// an answer is made).
int CModbusDat0::TimeTextToUtc(const char* text, size_t length, const char* zone) {
  int numbers[6] = {1970, 1, 1, 0, 0, 0};
  time_text_numbers(text, length, numbers);

  const bool plain = numbers[4] >= 0 && numbers[4] <= 59 && numbers[5] >= 0 && numbers[5] <= 59;
  if (!plain) return local_to_utc(numbers);
  const int offset = numbers[4] * 60 + numbers[5];  // < 3600
  const int y = numbers[0], mo = numbers[1], d = numbers[2], h = numbers[3];
  const int h1 = clamp_int(static_cast<long long>(h) + 1);
  const bool sameZone = m_hourOfTimes.SameZone(zone);
  if (sameZone && m_hourOfTimes.IsHour(y, mo, d, h)) return m_hourOfTimes.start + offset;

  // Records come newest first or oldest first: the kept hour is often the next one
  // or the one before, whose start is already known.
  const int hourStart[6] = {y, mo, d, h, 0, 0};
  const int nextHour[6] = {y, mo, d, h1, 0, 0};
  const int start =
      sameZone && m_hourOfTimes.IsNextHour(y, mo, d, h) ? m_hourOfTimes.start + 3600 : local_to_utc(hourStart);
  const int next = sameZone && m_hourOfTimes.IsHour(y, mo, d, h1) ? m_hourOfTimes.start : local_to_utc(nextHour);
  if (start == -1 || next == -1 || static_cast<long long>(next) - start != 3600) return local_to_utc(numbers);
  m_hourOfTimes.valid = true;
  m_hourOfTimes.year = y;
  m_hourOfTimes.month = mo;
  m_hourOfTimes.day = d;
  m_hourOfTimes.hour = h;
  if (!sameZone) m_hourOfTimes.zone = zone;
  m_hourOfTimes.zoneText = zone;
  m_hourOfTimes.start = start;
  return start + offset;  // start + 3599 < next <= INT_MAX
}

int CModbusDat0::GetDataWithSID(_sft& sft, uint16_t sid, uint16_t start, uint16_t quantity, uint8_t* out) {
  // Every listed SID has its type: the map answers "listed?" and "which type?" at once.
  auto sensor = m_sidType.find(sid);
  if (sensor == m_sidType.end()) {
    trace_log("RtLog", "[CModbusDat0::GetDataWithSID] Error! Can't found the sensor. sid: %d\n", sid);
    return error_answer(sft, out, 1);
  }
  const int type = sensor->second;
  const char* table = GetTableNameWithType(type);
  if (table == nullptr) {
    trace_log("RtLog", "[CModbusDat0::GetDataWithSID] Error! Can't found the sensor table. sid: %d, type: %d\n", sid,
              type);
    return error_answer(sft, out, 5);
  }
  char sqry[kQueryBufferSize];
  int n = snprintf(sqry, sizeof sqry, "select * from %s where SID=%d", table, sid);
  if (n < 0 || n >= static_cast<int>(sizeof sqry)) {
    trace_log("RtLog", "[CModbusDat0::GetDataWithSID] Error! table name too long for the query. sid: %d, type: %d\n",
              sid, type);
    return error_answer(sft, out, 5);
  }
  if (m_realtimeDb == nullptr) {
    trace_log("RtLog", "[CModbusDat0::GetDataWithSID] Error! database instence is not initialize\n");
    return error_answer(sft, out, 6);
  }
  if (!m_realtimeDb->OpenDb(m_realtimeDbPath.c_str(), 0)) {
    trace_log("RtLog", "[CModbusDat0::GetDataWithSID] Error! database open error. path: %s\n",
              m_realtimeDbPath.c_str());
    return error_answer(sft, out, 8);
  }
  AnswerWriter w{out, kAnswerDataMax, 0, false};
  try {
    int iqry = m_realtimeDb->ExecQuery(sqry, -1);
    bool ok = false;
    if (m_realtimeDb->Eof(iqry)) {
      trace_log("RtLog", "[CModbusDat0::GetDataWithSID] Error! database query error. sid: %d, table: %s\n", sid, table);
      w.pos = error_answer(sft, out, 7);
    } else {
      int columns = m_realtimeDb->FieldCount(iqry);
      if (columns < kHeaderColumns) {
        trace_log("RtLog", "[CModbusDat0::GetDataWithSID] Error! read data error. sid: %d, table: %s\n", sid, table);
        w.pos = error_answer(sft, out, 4);
      } else {
        for (int c = 0; c < kHeaderColumns; ++c) {
          if (c == 5) {
            w.Long(static_cast<uint32_t>(TimeStr2UTC(m_realtimeDb->GetTextField(iqry, c))));
          } else {
            w.Word(m_realtimeDb->GetIntField(iqry, c));
          }
        }
        const bool cardLog = strcmp(table, kCardLogTable) == 0;
        int end = start + quantity;
        if (end > columns - kHeaderColumns) end = columns - kHeaderColumns;
        for (int j = start; j < end && !w.cut; ++j) {
          if (cardLog && j == kCardLogTimeField) {
            w.Long(static_cast<uint32_t>(TimeStr2UTC(m_realtimeDb->GetTextField(iqry, kHeaderColumns + j))));
          } else {
            w.Word(m_realtimeDb->GetIntField(iqry, kHeaderColumns + j));
          }
        }
        ok = true;
      }
    }
    m_realtimeDb->Finalize(iqry);
    if (ok && !w.cut && m_subTables.count(table) != 0) {
      int detail = GetDataInDetail(out + w.pos, m_realtimeDb, table, sid, kAnswerDataMax - w.pos);
      if (detail > 0) w.pos += detail;
    }
    m_realtimeDb->CloseDb();
  } catch (const CppSQLite3Exception& e) {
    trace_log("RtLog", "[CModbusDat0::GetDataWithSID] exception: %d %s\r\n", e.errorCode(), e.errorMessage());
    m_realtimeDb->CloseDb();
    return 0;
  }
  if (w.cut) trace_log("RtLog", "[CModbusDat0::GetDataWithSID] block of sid %d cut at %d bytes\n", sid, w.pos);
  return w.pos;
}

int CModbusDat0::GetDataInDetail(uint8_t* out, IDbBase* db, const std::string& table, int sid, int room) {
  SubTableTypeDef list = m_subTables[table];
  const int entries = list.size();
  trace_log("RtLog", "[CModbusDat0::GetDataInDetail] masterTable: %s, sid=%d, Size=%d\n", table.c_str(), sid,
            entries);
  AnswerWriter w{out, room, 0, false};
  for (int idx = 0; idx < entries && !w.cut; ++idx) {
    std::string name;
    int start = 0, count = 0;
    list.at(idx, name, start, count);
    trace_log("RtLog", "[CModbusDat0::GetDataInDetail] idx: %d subTables: %s, start: %d, cnt: %d\n", idx,
              name.c_str(), start, count);
    char text[kQueryBufferSize];
    int n = snprintf(text, sizeof text, "select * from %s where SID=%d", name.c_str(), sid);
    if (n < 0 || n >= static_cast<int>(sizeof text)) {
      trace_log("RtLog", "[CModbusDat0::GetDataInDetail] Error! sub-table name too long for the query: %d\n", idx);
      continue;
    }
    int end = start + count;  // start >= 0 and count > 0 were checked at load; both came from ints
    int iqry = db->ExecQuery(text, -1);
    while (!db->Eof(iqry) && !w.cut) {
      int fields = db->FieldCount(iqry);
      if (start >= fields) {
        // The third number is the sub-table's index in its list.
        trace_log("RtLog", "[CModbusDat0::GetDataInDetail] start(%d)>=iFieldCount(%d): %d\n", start, fields, idx);
        break;
      }
      if (fields < end) end = fields;
      for (int c = start; c < end && w.Word(db->GetIntField(iqry, c)); ++c) {
      }
      db->NextRow(iqry);
    }
    db->Finalize(iqry);
  }
  if (w.cut) trace_log("RtLog", "[CModbusDat0::GetDataInDetail] detail rows of sid %d cut at %d bytes\n", sid, w.pos);
  return w.pos;
}

int CModbusDat0::GetHistDataWithSID(_sft& sft, const uint8_t* req, uint16_t sid, uint16_t start, uint16_t quantity,
                                    uint8_t* out) {
  trace_log("RtLog", "[CModbusDat0::GetHistDataWithSID] sid: %d reg:%d\n", sid, start);
  auto sensor = m_sidType.find(sid);
  if (sensor == m_sidType.end()) {
    trace_log("RtLog", "[CModbusDat0::GetHistDataWithSID] Error! Can't found the sensor. sid: %d\n", sid);
    return error_answer(sft, out, 1);
  }
  if (req == nullptr) {
    trace_log("RtLog", "[CModbusDat0::GetHistDataWithSID] Error! the data buffer not define\n");
    return error_answer(sft, out, 9);
  }
  struct tm window[2];
  int seconds[2];
  static const char* const kWhich[2] = {"start", "end"};
  for (int k = 0; k < 2; ++k) {
    const uint8_t* p = req + 4 * k;
    seconds[k] = static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                                      (static_cast<uint32_t>(p[2]) << 8) | p[3]);
    time_t t = seconds[k];
    memset(&window[k], 0, sizeof window[k]);
    localtime_r(&t, &window[k]);
    trace_log("RtLog", "[CModbusDat0::GetHistDataWithSID] %s time: %d, %d-%02d-%02d %02d:%02d:%02d\n", kWhich[k],
              seconds[k], window[k].tm_year + 1900, window[k].tm_mon + 1, window[k].tm_mday, window[k].tm_hour,
              window[k].tm_min, window[k].tm_sec);
  }
  const int type = sensor->second;
  const char* table = GetTableNameWithType(type);
  trace_log("RtLog", "[CModbusDat0::GetHistDataWithSID] tablename: %s \n", table != nullptr ? table : "");
  if (table == nullptr) {
    trace_log("RtLog", "[CModbusDat0::GetHistDataWithSID] Error! Can't found the sensor table. sid: %d, type: %d\n",
              sid, type);
    return error_answer(sft, out, 5);
  }
  char sqry[kQueryBufferSize];
  const struct tm& a = window[0];
  const struct tm& b = window[1];
  int n = snprintf(sqry, sizeof sqry,
                   "select * from %s where SID=%d and DateUpd>='%d-%02d-%02d %02d:%02d:%02d' and "
                   "DateUpd<='%d-%02d-%02d %02d:%02d:%02d' order by DateUpd desc",
                   table, sid, a.tm_year + 1900, a.tm_mon + 1, a.tm_mday, a.tm_hour, a.tm_min, a.tm_sec,
                   b.tm_year + 1900, b.tm_mon + 1, b.tm_mday, b.tm_hour, b.tm_min, b.tm_sec);
  if (n < 0 || n >= static_cast<int>(sizeof sqry)) {
    trace_log("RtLog", "[CModbusDat0::GetHistDataWithSID] Error! table name too long for the query. sid: %d\n", sid);
    return error_answer(sft, out, 5);
  }
  if (m_histDb == nullptr) {
    trace_log("RtLog", "[CModbusDat0::GetHistDataWithSID] Error! database instence is not initialize\n");
    return error_answer(sft, out, 6);
  }
  if (!m_histDb->OpenDb(m_histDbPath.c_str(), 0)) {
    trace_log("RtLog", "[CModbusDat0::GetHistDataWithSID] Error! database open error. path: %s\n",
              m_histDbPath.c_str());
    return error_answer(sft, out, 8);
  }

  const bool cardLog = strcmp(table, kCardLogTable) == 0;
  const int base = strcmp(table, kDioTable) == 0 ? kHeaderColumns + 1 : kHeaderColumns;
  const int cutColumns = type == 0x900 ? 21 : (type > 0x900 && type <= 0x9FF ? 16 : 0);
  AnswerWriter w{out, kAnswerDataMax, 4, false};
  int icount = 0;
  int iFieldMax = 0;
  bool noFields = false;
  const char* zone = CurrentZone();
  try {
    int iqry = m_histDb->ExecQuery(sqry, -1);
    trace_log("RtLog", "[CModbusDat0::GetHistDataWithSID]sid=%d, type=%d, iqry=%d,table=%s\n", sid, type, iqry,
              table);
    trace_log("RtLog", "[CModbusDat0::GetHistDataWithSID]sql=%s\n", sqry);
    while (!m_histDb->Eof(iqry)) {
      const int recordStart = w.pos;
      int columns = m_histDb->FieldCount(iqry) - cutColumns;
      if (columns <= base) {
        noFields = true;
        break;
      }
      w.Long(static_cast<uint32_t>(TimeText(m_histDb->GetTextField(iqry, 5), zone)));
      iFieldMax = start + quantity;
      if (iFieldMax > columns - base) iFieldMax = columns - base;
      for (int k = start; k < iFieldMax && !w.cut; ++k) {
        if (cardLog && k == kCardLogTimeField) {
          w.Long(static_cast<uint32_t>(TimeText(m_histDb->GetTextField(iqry, base + k), zone)));
        } else {
          w.Word(m_histDb->GetIntField(iqry, base + k));
        }
      }
      if (w.cut) {
        w.pos = recordStart;  // the record that does not fit is left out whole
        break;
      }
      if (++icount >= kHistoryRecordsMax) break;
      m_histDb->NextRow(iqry);
    }
    m_histDb->Finalize(iqry);
    m_histDb->CloseDb();
  } catch (const CppSQLite3Exception& e) {
    trace_log("RtLog", "[CModbusDat0::GetHistDataWithSID] exception: %d %s\r\n", e.errorCode(), e.errorMessage());
    m_histDb->CloseDb();
    return 0;
  }
  // Registers per record: the time (2), the value fields sent, and one more when
  // the card log's time field is among them. Never less than the time's 2.
  int fieldsSent = iFieldMax > start ? iFieldMax - start : 0;
  bool widened = cardLog && start <= kCardLogTimeField && kCardLogTimeField < iFieldMax;
  int registers = icount == 0 ? 0 : fieldsSent + 2 + (widened ? 1 : 0);
  trace_log("RtLog", "[CModbusDat0::GetHistDataWithSID] icount:%d 0x%.2X, iFieldMax:%d 0x%.2X\n", icount, icount,
            iFieldMax, iFieldMax);
  if (noFields) return error_answer(sft, out, 4);
  put_word(out, icount);
  put_word(out + 2, registers);
  return w.pos;
}
