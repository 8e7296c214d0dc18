#include "gateway/ModbusTrans.h"

#include "zqPub/zqLog.h"

CModbusTrans::~CModbusTrans() { Close(); }

void CModbusTrans::Close() {
  CTransBase::Close();
  if (m_tcpCtx != nullptr) {
    modbus_free(m_tcpCtx);
    m_tcpCtx = nullptr;
  }
  if (m_rtuCtx != nullptr) {
    modbus_free(m_rtuCtx);
    m_rtuCtx = nullptr;
  }
}

int CModbusTrans::start() {
  trace_log("RtLog", "ERROR CModbusTrans::start: the Modbus gateway does not run in this build\n");
  return -1;
}

void CModbusTrans::stop() { m_running = false; }

int CModbusTrans::type() { return 2; }
