#include "gateway/SerialTrans.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "gateway/IoWait.h"
#include "gateway/SerialBurst.h"

namespace {
constexpr long kClientWaitUsec = 50;
}

CSerialTrans::~CSerialTrans() { Close(); }

int CSerialTrans::SetTcp(const char* ip, int port) { return CTransBase::SetTcp(ip, port); }

int CSerialTrans::SetSerial(const char* device, int baud, char parity, int dataBits, int stopBits) {
  return CTransBase::SetSerial(device, baud, parity, dataBits, stopBits);
}

int CSerialTrans::Connect() { return CTransBase::Connect(); }

void CSerialTrans::Close() { CTransBase::Close(); }

int CSerialTrans::TcpConnect() { return CTransBase::TcpConnect(); }

int CSerialTrans::SerConnect() { return CTransBase::SerConnect(); }

int CSerialTrans::ClientConnect() { return CTransBase::ClientConnect(); }

int CSerialTrans::CheckClientConnect() { return CTransBase::CheckClientConnect(); }

int CSerialTrans::type() { return 1; }

void CSerialTrans::stop() { m_running = false; }

int CSerialTrans::start() {
  if (Connect() == -1) return -1;
  if (StartWorker(&CSerialTrans::run) != 0) {
    perror("Thread creation failed!");
    return -1;
  }
  return 0;
}

void* CSerialTrans::run(void* self) { return WorkerEntry<CSerialTrans>(self); }

int CSerialTrans::run() {
  unsigned char toPort[kChunk];
  unsigned char toClient[kChunk + 1];  // the last byte stays zero: the chunk's end mark
  memset(toPort, 0, sizeof toPort);
  memset(toClient, 0, sizeof toClient);

  while (m_running) {
    if (CheckClientConnect() == 0) continue;
    ClientToPort(toPort);
    PortToClient(toClient);
  }
  return 0;
}

void CSerialTrans::ClientToPort(unsigned char* buf) {
  if (wait_readable(m_socketClient, kClientWaitUsec) == -1) return;
  // Non-blocking socket: returns at once when nothing came. A closed client
  // (0 bytes) is found by the next cycle's client check.
  ssize_t n = recv(m_socketClient, buf, kChunk, 0);
  if (n > 0) {
    ssize_t w = write(m_serialFd, buf, static_cast<size_t>(n));
    (void)w;  // a port that takes fewer bytes loses the rest of this receive
  }
}

void CSerialTrans::PortToClient(unsigned char* buf) {
  memset(buf, 0, kChunk);
  int n = SerRead(buf, kChunk);
  if (n > 0) {
    // n <= kChunk, so n + 1 stays inside the kChunk + 1 bytes of the buffer.
    send(m_socketClient, buf, static_cast<size_t>(n) + 1, MSG_NOSIGNAL);
  }
}

int CSerialTrans::SerRead(unsigned char* buffer, int capacity) {
  return ser_burst_read(m_serialFd, buffer, capacity, 0, capacity);
}
