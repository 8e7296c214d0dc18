#include "gateway/ModbusDat0.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "database/CppSQLite3Exception.h"
#include "gateway/IoWait.h"
#include "zqPub/FlashRoot.h"
#include "zqPub/zqLog.h"

const char CModbusDat0::kCatalogueQuery[] =
    "select * from tbSM where State=0 and DataMode=1 and (Kind<3584 or Type>4095) order by Type,SID";

namespace {

constexpr int kCatalogueTries = 3;
constexpr useconds_t kCataloguePauseUsec = 500000;
constexpr long kReceiveWaitUsec = 100000;
constexpr int kFrameHeader = 6;  // transaction id, protocol id, length
constexpr int kKeyBufferSize = 256;
constexpr int kSubNameMax = 127;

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

}  // namespace

CModbusDat0::CModbusDat0()
    : m_realtimeDbPath(flash_path("/NandFlash/tmp/dbDat0.db3")),
      m_histDbPath(flash_path("/NandFlash/dbData.db3")) {
  memset(m_reqTcp, 0, sizeof m_reqTcp);
  memset(m_data, 0, sizeof m_data);
}

CModbusDat0::~CModbusDat0() {
  if (m_msgid >= 0) msgctl(m_msgid, IPC_RMID, nullptr);
  Close();
}

int CModbusDat0::SetTcp(const char* ip, int port) { return CTransBase::SetTcp(ip, port); }

int CModbusDat0::SetSerial(const char*, int, char, int, int) { return 0; }

int CModbusDat0::Connect() { return CTransBase::Connect(); }

int CModbusDat0::SerConnect() { return 0; }

int CModbusDat0::ClientConnect() { return CTransBase::ClientConnect(); }

int CModbusDat0::CheckClientConnect() { return CTransBase::CheckClientConnect(); }

int CModbusDat0::type() { return 3; }

void CModbusDat0::stop() { m_running = false; }

void CModbusDat0::setHistDataPath(std::string path) {
  m_histDbPath = path;
  trace_log("RtLog", "HistDataPath=%s\n", m_histDbPath.c_str());
}

int CModbusDat0::TcpConnect() {
  modbus_release(m_ctx);
  // The library keeps the address in 16 bytes and refuses an empty or longer text;
  // without a context the channel cannot answer, so it does not start.
  m_ctx = modbus_new_tcp(m_ip.get(), m_port);
  if (m_ctx == nullptr) {
    int err = errno;
    trace_log("RtLog", "ERROR CModbusDat0::TcpConnect: no Modbus TCP context for ip=%s (%s)\n",
              m_ip ? m_ip.get() : "", modbus_strerror(err));
    return -1;
  }
  modbus_set_trace(m_ctx, 0);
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
  if (m_msgid >= 0) msgctl(m_msgid, IPC_RMID, nullptr);
  m_msgid = msgget(kQueueKey, IPC_CREAT | IPC_NOWAIT | 0666);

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
  }

  if (StartWorker(&CModbusDat0::run) != 0) {
    trace_log("RtLog", "Thread creation failed!");
    return -1;
  }
  return 0;
}

void* CModbusDat0::run(void* self) {
  if (self != nullptr) {
    CModbusDat0* channel = static_cast<CModbusDat0*>(self);
    channel->run();
    channel->WorkerEnded();
  }
  return self;
}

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
      memset(block.get(), 0, kModbusFrameMax);
      ssize_t n = recv(modbus_get_socket(m_ctx), block.get(), kModbusFrameMax, 0);
      if (n > 0) {
        trace_log("RtLog", "[CModbusDat0::run] recv data size: %d\n", static_cast<int>(n));
        SplitFrames(block.get(), static_cast<int>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        int err = errno;
        trace_log("RtLog", "[CModbusDat0::run] recv error: %d %s\n", err, strerror(err));
      }
    } else if (ready < 0) {
      int err = errno;
      trace_log("RtLog", "[CModbusDat0::run] select error: %d\n", err);
      if (err == EAGAIN) trace_log("RtLog", "[CModbusDat0::run] select error: EAGAIN\n");
    }
  }
  return 0;
}

void CModbusDat0::SplitFrames(const uint8_t* block, int n) {
  // i and the frame sizes stay below 20487 + 6 + 65535, far inside a long.
  long i = 0;
  for (;;) {
    int protocol = word_at(block, n, i + 2);
    int length = word_at(block, n, i + 4);
    int function = byte_at(block, n, i + 7);
    if (i + length + kFrameHeader > n) return;  // a partial frame or stray bytes: dropped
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

// The register map; for now only the catalogue reads of function 3 are answered,
// every other request gets the error answer.
void CModbusDat0::OnModbusTcpMsg(_sft& sft, int address, int quantity, const uint8_t*) {
  memset(m_reqTcp, 0, sizeof m_reqTcp);
  memset(m_data, 0, sizeof m_data);
  int len = 0;
  if (sft.function == 3) {
    trace_log("RtLog", "[CModbusDat0::OnModbusTcpMsg] fc3. m_msgid:%d reg:0x%04X nb:0x%04X\n", m_msgid, address,
              quantity);
    if (address == 0x8000) {
      put_word(m_data, static_cast<int>(m_sidList.size()));
      len = 2;
    } else if (address == 0x8002 && quantity == 2) {
      uint32_t now = static_cast<uint32_t>(time(nullptr));
      put_word(m_data, static_cast<int>(now >> 16));
      put_word(m_data + 2, static_cast<int>(now & 0xFFFF));
      len = 4;
    } else {
      len = GetSensorIDList(sft, static_cast<uint16_t>(address), static_cast<uint16_t>(quantity), m_data);
    }
  }
  if (len <= 0) {
    sft.function |= 0x80;
    len = 2;
    m_data[0] = 0xFF;
    m_data[1] = 0xFF;
  }
  SendAnswer(sft, m_data, len);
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
  SubTableTypeDef list;
  for (long i = 0; i < n; ++i) {
    snprintf(key, sizeof key, "%s.%ld", table.c_str(), i);
    const char* value = m_iniHandle->GetValue("SMSubTables", key, "");
    if (value == nullptr || value[0] == '\0') continue;
    char name[kSubNameMax + 1] = {0};
    int start = -1;
    int count = 0;
    sscanf(value, "%127s %d %d", name, &start, &count);
    trace_log("RtLog", "[CModbusDat0::LoadSMItems] \t\ttable=%s SubTable: %s, %d, %d\n", table.c_str(), name, start,
              count);
    if (name[0] != '\0' && start >= 0 && count > 0) {
      list.push_back(name, start, count);
    } else {
      trace_log("RtLog", "[CModbusDat0::LoadSMItems] Error! sub-table entry %s=%s left out\n", key, value);
    }
  }
  if (list.size() > 0) m_subTables[table] = list;
}
