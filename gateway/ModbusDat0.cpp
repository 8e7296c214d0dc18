#include "gateway/ModbusDat0.h"

#include "zqPub/FlashRoot.h"
#include "zqPub/zqLog.h"

CModbusDat0::CModbusDat0()
    : m_realtimeDbPath(flash_path("/NandFlash/tmp/dbDat0.db3")),
      m_histDbPath(flash_path("/NandFlash/dbData.db3")) {}

CModbusDat0::~CModbusDat0() { Close(); }

int CModbusDat0::SetSerial(const char*, int, char, int, int) { return 0; }

int CModbusDat0::SerConnect() { return 0; }

int CModbusDat0::start() {
  trace_log("RtLog", "ERROR CModbusDat0::start: the data server does not run in this build\n");
  return -1;
}

void CModbusDat0::stop() { m_running = false; }

int CModbusDat0::type() { return 3; }

void CModbusDat0::setHistDataPath(std::string path) {
  m_histDbPath = path;
  trace_log("RtLog", "HistDataPath=%s\n", m_histDbPath.c_str());
}
