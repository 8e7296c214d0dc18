#include "tests/support/MainService.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstring>
#include <sstream>

#include "protocol/RegisterMap.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {

namespace {

struct RawMessage {
  long mtype;
  char text[512];
};

}  // namespace

int QueueId() { return msgget(regmap::kQueueKey, 0); }

bool QueueExists() { return QueueId() >= 0; }

void DrainQueue() {
  QueueMessage m;
  while (TakeMessage(&m)) {
  }
}

void RemoveQueue() {
  int id = QueueId();
  if (id >= 0) msgctl(id, IPC_RMID, nullptr);
}

bool TakeMessage(QueueMessage* out) {
  int id = QueueId();
  if (id < 0) return false;
  RawMessage m;
  ssize_t n = msgrcv(id, &m, sizeof m.text, 0, IPC_NOWAIT | MSG_NOERROR);
  if (n < 0) return false;
  out->mtype = m.mtype;
  out->size = n;
  out->code = 0;
  out->value = 0;
  if (n >= 4) memcpy(&out->code, m.text, 4);
  if (n >= 8) memcpy(&out->value, m.text + 4, 4);
  out->fillZero = true;
  for (ssize_t i = 8; i < n; ++i) out->fillZero = out->fillZero && m.text[i] == 0;
  return true;
}

QueueMessage NextMessage(Millis deadline) {
  QueueMessage r;
  if (!WaitUntil([&] { return TakeMessage(&r); }, deadline)) r.size = -1;
  return r;
}

std::vector<QueueMessage> TakeMessages() {
  std::vector<QueueMessage> out;
  for (QueueMessage m; TakeMessage(&m);) out.push_back(m);
  return out;
}

std::vector<QueueMessage> TakeMessages(size_t n, Millis deadline) {
  std::vector<QueueMessage> out;
  WaitUntil(
      [&] {
        std::vector<QueueMessage> more = TakeMessages();
        out.insert(out.end(), more.begin(), more.end());
        return out.size() >= n;
      },
      deadline);
  return out;
}

int FillQueue(long mtype) {
  int id = QueueId();
  if (id < 0) return 0;
  RawMessage m;
  memset(&m, 0, sizeof m);
  m.mtype = mtype;
  int filled = 0;
  while (filled < 100000 && msgsnd(id, &m, regmap::kMessageText, IPC_NOWAIT) == 0) ++filled;
  return filled;
}

bool QueueEmpty() {
  QueueMessage m;
  return !TakeMessage(&m);
}

std::string Show(const std::vector<QueueMessage>& msgs) {
  std::ostringstream out;
  for (const QueueMessage& m : msgs) {
    out << "{0x" << std::hex << m.mtype << std::dec << ", " << m.code << ", " << m.value << "} ";
  }
  return out.str();
}

bool PutMessage(int id, int code) {
  struct {
    long mtype;
    int32_t words[regmap::kMessageText / 4];
  } m;
  memset(&m, 0, sizeof m);
  m.mtype = regmap::kMsgTypeWrite;
  m.words[0] = code;
  return msgsnd(id, &m, sizeof m.words, IPC_NOWAIT) == 0;
}

int OnlyMessage() {
  std::vector<QueueMessage> msgs = TakeMessages();
  return msgs.size() == 1 ? msgs[0].code : -1;
}

}  // namespace testsupport
