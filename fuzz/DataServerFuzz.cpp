// Fuzz target: the data server's frame splitter and request dispatcher.
//
// Input: one whole block as one receive from the client brings it (1 to 20487
// bytes). The block goes through CModbusDat0::SplitFrames; every frame it hands on
// is answered by the real dispatcher against a fixture unit (scripts/make_unit.py:
// sensor catalogue, real-time and history databases), and the answer is read back
// from the client socket and checked against the register map's framing rules:
// one answer per frame, with the request's identity, a length field and byte count
// that agree with its size, error answers of two bytes, writes echoed as received.
//
// Set-up, once: the unit is built in a scratch directory; the process takes a
// System V queue namespace of its own (unshare, needs root), so the queue key
// 0x8000 is private; `date` and `hwclock` are stub scripts first in PATH, so the
// clock-setting request never reaches the machine's clock; the query delay is 0.
// The channel is never started: no listening socket, no worker. Its answers go
// to one end of a socket pair; the target reads the other end after every frame.
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "gateway/dataserver/ModbusDat0.h"
#include "protocol/ByteOrder.h"
#include "protocol/RegisterMap.h"

const char* filename = nullptr;  // the trace log; set to the scratch directory below

namespace {

using byteorder::get16;
using fuzzsupport::Hex;

constexpr int kFixtureSensors = 13;  // what make_unit.py lists by default
constexpr size_t kAnswerMax = 8 + 2 + regmap::kAnswerDataMax;

class FuzzedServer : public CModbusDat0 {
public:
  // Attaches the unit's databases and loads the catalogue as start() would, with
  // answers going to a socket pair instead of a client. False when it failed.
  bool SetUp(const std::string& dir, bool privateQueue) {
    setHistDataPath(dir + "/flash/dbData.db3");
    if (m_ini.LoadFile((dir + "/Telvor.ini").c_str()) < 0) return false;
    setIniFileHandle(&m_ini);
    m_dbManager = CDbManager::GetInstance();
    m_dbManager->AttachDb(0, m_realtimeDbPath.c_str(), 0);
    m_dbManager->AttachDb(1, m_histDbPath.c_str(), 0);
    m_realtimeDb = m_dbManager->GetDb(0, 0);
    m_histDb = m_dbManager->GetDb(1, 0);
    if (LoadSMItems(kCatalogueQuery) != kFixtureSensors) return false;
    if (privateQueue) m_msgid = msgget(regmap::kQueueKey, IPC_CREAT | 0666);
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_pair) != 0) return false;
    // Room for the largest answer, so that sending one never waits.
    int room = 1 << 20;
    setsockopt(m_pair[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    setsockopt(m_pair[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    m_ctx = modbus_new_tcp("127.0.0.1", 1502);
    if (m_ctx == nullptr) return false;
    modbus_set_socket(m_ctx, m_pair[0]);
    return true;
  }

  void Split(const uint8_t* block, int n) {
    m_block = block;
    m_n = n;
    m_frames = 0;
    SplitFrames(block, n);
  }

  void OnModbusTcpMsg(_sft& sft, int address, int quantity, const uint8_t* rest) override {
    const _sft request = sft;
    ++m_frames;
    FUZZ_CHECK(6L * m_frames <= m_n, "frame %d of a %d-byte block: frames are at least 6 bytes", m_frames, m_n);
    FUZZ_CHECK(rest >= m_block && m_restAvail >= 0 && rest + m_restAvail <= m_block + m_n,
               "the rest of frame %d (offset %ld, %d bytes) is not inside the block", m_frames,
               static_cast<long>(rest - m_block), m_restAvail);
    FUZZ_CHECK(request.function >= 1 && request.function <= 0xFF && request.slave >= 0 && request.slave <= 0xFF &&
                   request.t_id >= 0 && request.t_id <= 0xFFFF && address >= 0 && address <= 0xFFFF && quantity >= 0 &&
                   quantity <= 0xFFFF,
               "fields out of range: unit %d fc %d tid %d address %d quantity %d", request.slave, request.function,
               request.t_id, address, quantity);
    // The fields of the request frame as the dispatcher reads them (byte count
    // and data of function 16 come from the frame's own bytes).
    std::string restBytes(reinterpret_cast<const char*>(rest), static_cast<size_t>(m_restAvail));

    CModbusDat0::OnModbusTcpMsg(sft, address, quantity, rest);

    CheckAnswer(request, address, quantity, restBytes, TakeAnswer());
    CheckMessages(request.function);
  }

private:
  std::string TakeAnswer() {
    std::string got;
    char buf[65536];
    for (;;) {
      ssize_t r = recv(m_pair[1], buf, sizeof buf, MSG_DONTWAIT);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }

  void CheckAnswer(const _sft& req, int address, int quantity, const std::string& rest, const std::string& answer) {
    const uint8_t* a = reinterpret_cast<const uint8_t*>(answer.data());
    const size_t size = answer.size();
    const int f = req.function;
    FUZZ_CHECK(size >= 8 && size <= kAnswerMax, "fc %d: answer of %zu bytes", f, size);
    FUZZ_CHECK(get16(a + 4) == size - 6, "fc %d: length field %u in an answer of %zu bytes (one answer per frame)", f,
               get16(a + 4), size);
    FUZZ_CHECK(get16(a) == req.t_id && get16(a + 2) == 0 && a[6] == req.slave,
               "fc %d: answer header %s does not carry tid %d, protocol 0, unit %d", f, Hex(a, 7).c_str(), req.t_id,
               req.slave);
    const int fn = a[7];
    const bool marked = (f & regmap::kExceptionBit) == 0 && fn == (f | regmap::kExceptionBit);
    FUZZ_CHECK(fn == f || marked, "request fc %d answered with fc %d", f, fn);

    size_t dataAt;
    if (fn == regmap::kFcHistory) {
      FUZZ_CHECK(size >= 10, "fc 0x41 answer of %zu bytes has no 2-byte count", size);
      dataAt = 10;
      FUZZ_CHECK(get16(a + 8) == size - dataAt, "fc 0x41: count %u for %zu data bytes", get16(a + 8), size - dataAt);
    } else if (fn == regmap::kFcWriteSingle) {
      dataAt = 8;
    } else {
      FUZZ_CHECK(size >= 9, "fc %d answer of %zu bytes has no count", fn, size);
      dataAt = 9;
      FUZZ_CHECK(a[8] == ((size - dataAt) & 0xFF), "fc %d: count %u for %zu data bytes", fn, a[8], size - dataAt);
    }
    const uint8_t* data = a + dataAt;
    const size_t len = size - dataAt;
    FUZZ_CHECK(len >= 1 && len <= static_cast<size_t>(regmap::kAnswerDataMax), "fc %d: %zu data bytes", fn, len);
    if (marked) FUZZ_CHECK(len == 2, "error answer fc %d with %zu data bytes", fn, len);

    switch (f) {
      case regmap::kFcReadHolding:
      case regmap::kFcReadInput:
      case regmap::kFcHistory: break;
      case regmap::kFcWriteSingle:
        if (m_msgid < 0) {
          FUZZ_CHECK(marked && get16(data) == regmap::kDispatcherError, "fc 6 without a queue: not the error answer");
        } else {
          FUZZ_CHECK(!marked && len == 4 && get16(data) == address && get16(data + 2) == quantity,
                     "fc 6 to 0x%04X value 0x%04X answered %s", address, quantity, Hex(data, len).c_str());
        }
        break;
      case regmap::kFcWriteMultiple:
        if (marked) break;
        if (address == regmap::kRegClock) {
          FUZZ_CHECK(len == regmap::kClockBytes, "fc 16 clock answer of %zu bytes", len);
        } else {
          FUZZ_CHECK(!rest.empty() && len == static_cast<uint8_t>(rest[0]) && rest.size() >= 1 + len &&
                         memcmp(data, rest.data() + 1, len) == 0,
                     "fc 16 to 0x%04X: answer data %s is not the request's byte count and bytes", address,
                     Hex(data, len).c_str());
        }
        break;
      default:
        FUZZ_CHECK(fn == f && len == 2 && get16(data) == regmap::kUnknownFunctionCode,
                   "fc %d (not served) answered fc %d with %s", f, fn, Hex(data, len).c_str());
        break;
    }
  }

  // Only writes send messages, at most one per frame, each of the one layout.
  void CheckMessages(int f) {
    if (m_msgid < 0) return;
    struct {
      long mtype;
      char text[512];
    } m;
    int count = 0;
    for (;;) {
      ssize_t n = msgrcv(m_msgid, &m, sizeof m.text, 0, IPC_NOWAIT | MSG_NOERROR);
      if (n < 0) break;
      ++count;
      FUZZ_CHECK(n == regmap::kMessageText && (m.mtype == regmap::kMsgTypeWrite || m.mtype == regmap::kMsgTypeBlock),
                 "fc %d: message type 0x%lX of %zd bytes", f, m.mtype, n);
      for (int i = 8; i < regmap::kMessageText; ++i) {
        FUZZ_CHECK(m.text[i] == 0, "fc %d: message fill byte %d is not zero", f, i);
      }
    }
    if (f == regmap::kFcWriteSingle) {
      FUZZ_CHECK(count == 1, "fc 6 sent %d messages", count);
    } else {
      FUZZ_CHECK(count <= (f == regmap::kFcWriteMultiple ? 1 : 0), "fc %d sent %d messages", f, count);
    }
  }

  TelvorIni m_ini{false, false, false};
  int m_pair[2] = {-1, -1};
  const uint8_t* m_block = nullptr;
  int m_n = 0;
  int m_frames = 0;
};

FuzzedServer* g_server = nullptr;
fuzzsupport::TraceLog* g_log = nullptr;
int g_unitDir = -1;

void MakeClockStubs(const std::string& dir) {
  const std::string stubs = dir + "/stubs";
  if (mkdir(stubs.c_str(), 0755) != 0) fuzzsupport::Fail("mkdir %s", stubs.c_str());
  for (const char* name : {"date", "hwclock"}) {
    fuzzsupport::WriteText(stubs + "/" + name, "#!/bin/sh\nexit 0\n", 0755);
  }
  const char* path = getenv("PATH");
  setenv("PATH", (stubs + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
  // The shell must find the stubs, never the real commands.
  FILE* p = popen("command -v date; command -v hwclock", "r");
  char line[2][4096] = {{0}, {0}};
  if (p == nullptr || fgets(line[0], sizeof line[0], p) == nullptr || fgets(line[1], sizeof line[1], p) == nullptr) {
    fuzzsupport::Fail("cannot ask the shell where date and hwclock are");
  }
  pclose(p);
  if (std::string(line[0]) != stubs + "/date\n" || std::string(line[1]) != stubs + "/hwclock\n") {
    fuzzsupport::Fail("the shell finds %s and %s, not the stubs", line[0], line[1]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string dir = fuzzsupport::MakeUnit("data-server");
  MakeClockStubs(dir);
  g_log = new fuzzsupport::TraceLog(dir);

  const bool privateQueue = unshare(CLONE_NEWIPC) == 0;
  if (!privateQueue) {
    fprintf(stderr,
            "data server fuzz: no queue namespace of its own (not root?): register writes run without a queue\n");
  }
  g_unitDir = fuzzsupport::OpenDir(dir);
  fuzzsupport::InDir in(g_unitDir);
  g_server = new FuzzedServer();  // lives as long as the process
  if (!g_server->SetUp(dir, privateQueue)) fuzzsupport::Fail("the fixture unit could not be attached");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > static_cast<size_t>(kModbusFrameMax)) return 0;  // no receive brings that
  fuzzsupport::InDir in(g_unitDir);
  g_log->Reset();
  g_server->Split(data, static_cast<int>(size));
  return 0;
}
