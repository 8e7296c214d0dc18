// The data server's life cycle, its worker, the dispatcher and the answer.
#include "gateway/dataserver/ModbusDat0.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "gateway/io/IoWait.h"
#include "protocol/ByteOrder.h"
#include "zqPub/FlashRoot.h"
#include "zqPub/SimpleIni.h"
#include "zqPub/zqLog.h"

namespace {

constexpr int kDefaultDelayMs = 300;
// The pause follows each failed try, so with 3 tries a read that keeps failing holds its caller
// for up to 30 s at this limit.
constexpr int kMaxDelayMs = 10000;
constexpr int kReadTries = 3;
constexpr int kRegisterBytes = 2;

}  // namespace

CModbusDat0::CModbusDat0()
    : m_realtimeDbPath(RealtimeDbPath()),
      m_histDbPath(DefaultHistoryDbPath()) {
  // Both buffers are zeroed whole just this once. From then on OnModbusTcpMsg clears only the part
  // that the recorded used lengths cover.
  memset(m_reqTcp, 0, sizeof m_reqTcp);
  memset(m_data, 0, sizeof m_data);
  memset(&m_msg, 0, sizeof m_msg);
}

CModbusDat0::~CModbusDat0() {
  Close();  // the worker has ended: nothing sends on the queue while it is looked at
  LeaveQueue();
}

std::string CModbusDat0::RealtimeDbPath() { return flash_path("/NandFlash/tmp/dbDat0.db3"); }

std::string CModbusDat0::DefaultHistoryDbPath() { return flash_path("/NandFlash/dbData.db3"); }

int CModbusDat0::SetTcp(const char* ip, int port) { return CTransBase::SetTcp(ip, port); }

int CModbusDat0::SetSerial(const char*, int, char, int, int) { return 0; }

int CModbusDat0::Connect() { return CTransBase::Connect(); }

int CModbusDat0::SerConnect() { return 0; }

int CModbusDat0::ClientConnect() { return CTransBase::ClientConnect(); }

int CModbusDat0::CheckClientConnect() { return CTransBase::CheckClientConnect(); }

int CModbusDat0::type() { return regmap::kTypeModbusDat0; }

void CModbusDat0::stop() { m_running = false; }

// start() attaches the databases only while m_dbManager is null, so a path set after the first
// start is stored and logged but not attached there.
void CModbusDat0::setHistDataPath(std::string path) {
  m_histDbPath = path;
  trace_log_as(TraceKind::kEvent, "RtLog", "HistDataPath=%s\n", m_histDbPath.c_str());
}

int CModbusDat0::TcpConnect() {
  telvor_release(m_ctx);
  // Without a context the channel cannot answer, so it does not start.
  m_ctx = telvor_new_tcp_framer("CModbusDat0", m_ip.get(), m_port, 0);
  if (m_ctx == nullptr) return -1;
  return CTransBase::TcpConnect();
}

void CModbusDat0::Close() {
  // The base ends the worker (waking it if it waits for a client) before anything
  // it uses goes, so the context is never freed under it.
  CTransBase::Close();
  stop();
  telvor_release(m_ctx);
}

// The worker is started last because it uses what the steps before it prepare: the listening
// socket and context, the queue, the database handles and the catalogue.
int CModbusDat0::start() {
  if (Connect() == -1) return -1;
  LeaveQueue();  // a queue of an earlier start
  OpenQueue();

  // Done on the first start only; a later start keeps the manager and both handles. Index 0 is the
  // realtime database, index 1 the history.
  if (m_dbManager == nullptr) {
    m_dbManager = CDbManager::GetInstance();
    m_dbManager->AttachDb(0, m_realtimeDbPath.c_str(), 0);
    m_dbManager->AttachDb(1, m_histDbPath.c_str(), 0);
    m_realtimeDb = m_dbManager->GetDb(0, 0);
    m_histDb = m_dbManager->GetDb(1, 0);
  }
  LoadCatalogueAtStart();

  if (StartWorker(&CModbusDat0::run) != 0) {
    ReportFault("Thread creation failed!");
    return -1;
  }
  return 0;
}

void* CModbusDat0::run(void* self) { return WorkerEntry<CModbusDat0>(self); }

int CModbusDat0::run() {
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kModbusFrameMax]);
  if (!block) {
    trace_log_as(TraceKind::kError, "RtLog", "ERROR CModbusDat0::run: no memory for the receive buffer\n");
    return 0;
  }
  memset(block.get(), 0, kModbusFrameMax);
  m_blockUsed = 0;
  // Several clients, or a channel without pacing, are served by RunClients until it returns. The
  // loop below handles one paced client at a time.
  if (m_clientLimit > 1 || !m_paced) {
    RunClients(block.get());
    return 0;
  }
  while (m_running) {
    // 0 means the client was dropped and a new one waited for, which may have failed. Starting
    // over checks m_running and the new socket before anything is read.
    if (CheckClientConnect() == 0) continue;
    // Set on every pass, because CheckClientConnect may have accepted a different client even when
    // it returns 1.
    modbus_set_socket(m_ctx, m_socketClient);
    int ready = WaitClientReadable(std::chrono::duration_cast<std::chrono::microseconds>(kPassWait).count());
    if (ready > 0) {
      ServeReceives(block.get());
    } else if (ready < 0) {
      int err = errno;
      trace_log_as(TraceKind::kError, "RtLog", "[CModbusDat0::run] select error: %d\n", err);
      if (err == EAGAIN) trace_log_as(TraceKind::kError, "RtLog", "[CModbusDat0::run] select error: EAGAIN\n");
    }
  }
  return 0;
}

// Builds the answer in m_reqTcp and returns what the send reported. The cut to kAnswerDataMax
// comes first because the copy below relies on it to stay inside the buffer.
int CModbusDat0::SendAnswer(_sft& sft, const uint8_t* data, int length) {
  if (length > kAnswerDataMax) length = kAnswerDataMax;
  byteorder::put16(m_reqTcp + regmap::kTransactionAt, static_cast<uint32_t>(sft.t_id));
  byteorder::put16(m_reqTcp + regmap::kProtocolAt, 0);
  m_reqTcp[regmap::kUnitAt] = static_cast<uint8_t>(sft.slave);
  m_reqTcp[regmap::kFunctionAt] = static_cast<uint8_t>(sft.function);
  int at = regmap::kByteCountAt;
  // History data carries a two-byte count, a single write none, and the rest one byte: 300 bytes
  // would show there as 300 & 0xFF = 44. A function with the exception bit set equals neither
  // constant, so it takes the one-byte form.
  if (sft.function == regmap::kFcHistory) {
    byteorder::put16(m_reqTcp + at, static_cast<uint32_t>(length));
    at += 2;
  } else if (sft.function != regmap::kFcWriteSingle) {
    m_reqTcp[at++] = static_cast<uint8_t>(length & 0xFF);  // the low 8 bits of the data length
  }
  memcpy(m_reqTcp + at, data, static_cast<size_t>(length));  // at + length <= sizeof m_reqTcp
  // Recorded before the send, so the next request clears these bytes even if the send fails.
  m_reqTcpUsed = at + length;
  // Several clients: kept for the client when its socket is full, never waiting.
  const int sent = m_answerSlots != nullptr ? m_answerSlots->Send(m_answerSlot, m_ctx, m_reqTcp, at + length)
                                            : modbus_send(m_ctx, m_reqTcp, at + length, ClientLink());
  // Only an answer sent in full is counted, and errors are counted among the answers, not beside
  // them.
  if (sent == at + length) {
    ChannelCounters::Add(m_counters.answers);
    if (sft.function & regmap::kExceptionBit) ChannelCounters::Add(m_counters.errors);
  }
  return sent;
}

void CModbusDat0::StatusCounters(char* text, size_t size) const {
  snprintf(text, size, " requests=%llu answers=%llu errors=%llu bad_frames=%llu",
           ChannelCounters::Get(m_counters.requests), ChannelCounters::Get(m_counters.answers),
           ChannelCounters::Get(m_counters.errors), ChannelCounters::Get(m_counters.badFrames));
}

// The result is held within 0 to 10000 ms: -5 gives 0 and 20000 gives 10000. For set, a file that
// says 300 returns 300 for both fallbacks and counts as given, while a missing entry returns 300
// and then 0.
int CModbusDat0::QueryDelayMs(const char* settings, bool* set, bool* refused) {
  SimpleIni::FileKind kind = SimpleIni::FileKind::kRead;
  int delay = SimpleIni::LookupInt(settings, "ModbusDat0", "QryDelayMs", kDefaultDelayMs, &kind);
  if (refused != nullptr) *refused = kind == SimpleIni::FileKind::kRefused;
  // Two different fallbacks both coming back means the file does not give it.
  if (set != nullptr) *set = delay != kDefaultDelayMs || SimpleIni::LookupInt(settings, "ModbusDat0", "QryDelayMs", 0) != 0;
  if (delay < 0) return 0;
  return delay > kMaxDelayMs ? kMaxDelayMs : delay;
}

// m_settingsRefused remembers the last state, so a refused file is logged when the refusal begins
// and not on every request. It is logged again only after a read in between was not refused.
int CModbusDat0::RequestDelayMs() {
  bool refused = false;
  const int delayMs = m_serviceSettings.Read(&refused);
  if (refused && !m_settingsRefused) {
    trace_log_as(TraceKind::kError, "RtLog",
                 "[CModbusDat0::OnModbusTcpMsg] zqSvr.ini is not a regular file (or over %zu bytes): "
                 "read as missing, QryDelayMs %d\n",
                 SimpleIni::kLoadFileMax, delayMs);
  }
  m_settingsRefused = refused;
  return delayMs;
}

// The first positive length ends the tries. After three failures the last result, 0 or negative,
// is returned, and the dispatcher turns it into an exception answer. The third failure pauses too,
// so 300 ms makes 900 ms in all.
int CModbusDat0::ReadWithRetries(const char* what, int delayMs, const std::function<int()>& read) {
  int len = 0;
  for (int attempt = 0; attempt < kReadTries; ++attempt) {
    len = read();
    if (len > 0) break;
    trace_log_as(TraceKind::kError, "RtLog", "[CModbusDat0::OnModbusTcpMsg] %s. Try again. Cnt:%d\n", what, attempt);
    // Answers held back for clients are offered to their sockets before the sleep, so they need
    // not wait out the pause as well.
    SendHeldAnswers();
    usleep(static_cast<useconds_t>(delayMs) * 1000);
  }
  return len;
}

// Two registers are answered without GetSensorIDList. The sensor count ignores the quantity and
// gives one register; the clock needs exactly its own quantity, and any other quantity at that
// address goes on to the list.
int CModbusDat0::ReadHolding(_sft& sft, int address, int quantity) {
  trace_log("RtLog", "[CModbusDat0::OnModbusTcpMsg] fc3. m_msgid:%d reg:0x%04X nb:0x%04X\n", m_msgid, address,
            quantity);
  if (address == regmap::kRegSensorCount) {
    byteorder::put16(m_data, static_cast<uint32_t>(m_sidList.size()));
    return kRegisterBytes;
  }
  if (address == regmap::kRegClock && quantity == regmap::kClockRegisters) {
    byteorder::put32(m_data, static_cast<uint32_t>(time(nullptr)));
    return regmap::kClockBytes;
  }
  return GetSensorIDList(sft, static_cast<uint16_t>(address), static_cast<uint16_t>(quantity), m_data);
}

// Keeps the furthest byte of m_data written, for the next request's clearing. A read that put 4
// bytes at m_data + 10 raises the mark to 14; a smaller reach leaves it alone, and a buffer
// outside m_data is ignored.
void CModbusDat0::NoteWritten(const uint8_t* out, int end) {
  // Compared as addresses: out may be any buffer a test gives a read.
  const uintptr_t at = reinterpret_cast<uintptr_t>(out);
  const uintptr_t begin = reinterpret_cast<uintptr_t>(m_data);
  if (at < begin || at >= begin + sizeof m_data || end <= 0) return;
  const size_t reach = static_cast<size_t>(at - begin) + static_cast<size_t>(end);
  const int used = static_cast<int>(reach < sizeof m_data ? reach : sizeof m_data);
  if (used > m_dataUsed) m_dataUsed = used;
}

// True means refused. The channel's own switch is looked at first, so a role that may write does
// not help while writes are off.
bool CModbusDat0::WritesRefused(const _sft& sft, int address) {
  if (m_writesAllowed) return !ClientMayAsk(Served(), sft.function);  // a TLS client's role: logged there
  trace_log_as(TraceKind::kError, "RtLog",
               "[CModbusDat0::OnModbusTcpMsg] fc%d refused: writes are off on this channel (reg:0x%04X)\n",
               sft.function, address);
  return true;
}

// Answers one request: clears the old bytes, lets the function's handler fill m_data, and sends
// the result. A handler reports failure only through a length of 0 or less, and sft.function is
// changed in that case.
void CModbusDat0::OnModbusTcpMsg(_sft& sft, int address, int quantity, const uint8_t* rest) {
  // Everything past what the request before wrote is 0 already.
  memset(m_reqTcp, 0, static_cast<size_t>(m_reqTcpUsed));
  memset(m_data, 0, static_cast<size_t>(m_dataUsed));
  m_reqTcpUsed = 0;
  m_dataUsed = 0;
  const int delayMs = RequestDelayMs();
  const uint16_t sid = static_cast<uint16_t>(address >> regmap::kSidShift);
  const uint16_t field = static_cast<uint16_t>(address & regmap::kFieldMask);
  const uint16_t count = static_cast<uint16_t>(quantity);
  int len = 0;
  switch (sft.function) {
    case regmap::kFcReadHolding:
      len = ReadHolding(sft, address, quantity);
      break;
    case regmap::kFcReadInput:
      len = ReadWithRetries("fc4", delayMs, [&] { return GetDataWithSID(sft, sid, field, count, m_data); });
      break;
    case regmap::kFcHistory: {
      // The window is 8 bytes behind the quantity; a frame without them has none.
      const uint8_t* window = m_restAvail >= regmap::kHistoryWindowBytes ? rest : nullptr;
      len = ReadWithRetries("fc65", delayMs,
                            [&] { return GetHistDataWithSID(sft, window, sid, field, count, m_data); });
      break;
    }
    case regmap::kFcWriteSingle:
      // Leaving here keeps len at 0, so a refused write gets the same exception answer as a failed
      // one.
      if (WritesRefused(sft, address)) break;
      trace_log("RtLog", "[CModbusDat0::OnModbusTcpMsg] fc6. m_msgid:%d reg:0x%04X nb:0x%04X\n", m_msgid, address,
                quantity);
      len = WriteSingle(address, quantity);
      break;
    case regmap::kFcWriteMultiple:
      if (WritesRefused(sft, address)) break;
      len = WriteMultiple(address, quantity, rest);
      break;
    default:
      // The length is positive, so this answer skips the error branch below and returns the
      // function code without the exception bit.
      byteorder::put16(m_data, regmap::kUnknownFunctionCode);
      len = kRegisterBytes;
      break;
  }
  NoteWritten(m_data, len);
  // NoteWritten is called again because the error code may reach further into m_data than the
  // failed handler's length showed.
  if (len <= 0) {
    sft.function |= regmap::kExceptionBit;
    byteorder::put16(m_data, regmap::kDispatcherError);
    len = kRegisterBytes;
    NoteWritten(m_data, len);
  }
  SendAnswer(sft, m_data, len);
}
