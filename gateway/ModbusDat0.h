#ifndef GATEWAY_MODBUSDAT0_H
#define GATEWAY_MODBUSDAT0_H

#include <modbus.h>
#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "database/DbManager.h"
#include "database/IDbBase.h"
#include "gateway/ModbusIo.h"
#include "gateway/Sft.h"
#include "gateway/SubTableTypeDef.h"
#include "gateway/TransBase.h"

// Channel "ModbusDat0": a Modbus TCP server that answers from the unit's sensor
// databases and passes register writes to the unit's main service over a System V
// message queue. One worker receives blocks from the client, splits them into
// frames and answers each before looking at the next.
class CModbusDat0 : public CTransBase {
public:
  static constexpr int kQueueKey = 0x8000;
  static constexpr int kAnswerDataMax = 20478;  // data bytes of one answer
  static const char kCatalogueQuery[];

  CModbusDat0();
  ~CModbusDat0() override;

  int SetTcp(const char* ip, int port) override;
  int SetSerial(const char* device, int baud, char parity, int dataBits, int stopBits) override;
  int Connect() override;
  // Ends the worker first, then frees the Modbus context.
  void Close() override;
  int start() override;
  void stop() override;
  int type() override;
  void setHistDataPath(std::string path) override;
  int TcpConnect() override;
  int SerConnect() override;
  int ClientConnect() override;
  int CheckClientConnect() override;

  // Answers one request frame on the client connection before it returns.
  virtual void OnModbusTcpMsg(_sft& sft, int address, int quantity, const uint8_t* rest);
  // The sensor's real-time block (header, value fields start .. start + quantity - 1,
  // detail rows) at out; a 2-byte error code with bit 0x80 set in sft.function; or
  // 0 after a database error. Never writes more than 20478 bytes.
  virtual int GetDataWithSID(_sft& sft, uint16_t sid, uint16_t start, uint16_t quantity, uint8_t* out);
  // The sensor's history records in the window at req (two 32-bit times), newest
  // first, as for GetDataWithSID. req is null when the request carries no window.
  virtual int GetHistDataWithSID(_sft& sft, const uint8_t* req, uint16_t sid, uint16_t start, uint16_t quantity,
                                 uint8_t* out);
  // Writes SIDs start .. start + quantity - 1 of the catalogue (as far as it goes)
  // at out, two bytes each, high byte first; returns the bytes written.
  virtual int GetSensorIDList(_sft& sft, uint16_t start, uint16_t quantity, uint8_t* out);
  // The table of a sensor type, or null; valid until the catalogue changes.
  virtual const char* GetTableNameWithType(int type);
  // Rebuilds the catalogue from the query and the settings file. Returns the
  // number of SIDs listed, or -1 when the real-time database is not available or
  // a database error occurred.
  virtual int LoadSMItems(const char* sql);
  virtual void FreeSMItems();
  // A database time text "YYYY-MM-DD hh:mm:ss" (local time) as seconds since 1970 UTC.
  virtual int TimeStr2UTC(std::string text);
  // Appends the detail rows of table's sub-tables for sid at out (at most `room`
  // bytes) through the open handle db; returns the bytes written.
  virtual int GetDataInDetail(uint8_t* out, IDbBase* db, const std::string& table, int sid, int room);

  static void* run(void* self);
  int run();
  // Splits one received block of n bytes into request frames and answers each.
  // Returns the offset of a frame that the block holds only in part, n when none.
  int SplitFrames(const uint8_t* block, int n);

protected:
  // Bytes of the received block from `rest` (frame offset 12) to the block's end,
  // for the frame now being answered; bytes beyond them are not part of the request.
  int m_restAvail = 0;

  modbus_t* m_ctx = nullptr;  // owned; frames answers on the client socket
  std::vector<uint16_t> m_sidList;
  std::map<uint16_t, uint16_t> m_sidType;
  std::map<int, std::string> m_typeTable;
  std::map<std::string, SubTableTypeDef> m_subTables;
  std::string m_realtimeDbPath;  // database 0, fixed
  std::string m_histDbPath;      // database 1, from the channel's "dbData"
  CDbManager* m_dbManager = nullptr;  // the process's manager, not owned
  IDbBase* m_realtimeDb = nullptr;    // owned by the manager
  IDbBase* m_histDb = nullptr;        // owned by the manager
  int m_msgid = -1;  // worker only once started
  // This process made the queue m_msgid names (no queue of the key was there), so
  // it may remove it again when it leaves it empty; as m_msgid.
  bool m_queueMade = false;
  // The local hour of the last time text converted, when its clock runs evenly;
  // used by TimeStr2UTC only (the worker, or a test's own thread).
  struct HourOfTimes {
    bool valid = false;
    int year = 0, month = 0, day = 0, hour = 0;
    std::string zone;                // TZ as it was then
    const char* zoneText = nullptr;  // where the environment held it
    int start = 0;  // seconds since 1970 of the hour's start; the next starts 3600 s later
    bool SameZone(const char* zone) const;
    bool IsHour(int y, int mo, int d, int h) const;      // this hour
    bool IsNextHour(int y, int mo, int d, int h) const;  // the one after (hour + 1)
  };
  HourOfTimes m_hourOfTimes;
  // A catalogue that failed at start is tried again; worker only.
  bool m_catalogueMissing = false;
  std::chrono::steady_clock::duration m_catalogueRetryPause{};
  std::chrono::steady_clock::time_point m_catalogueRetryAt{};

private:
  // A frame of the client's stream that its receive did not finish; worker only.
  struct PartFrame {
    int kept = 0;   // its bytes at the start of the receive buffer
    long skip = 0;  // bytes still to come of a frame too long for the buffer, dropped
  };
  void ServeReceives(uint8_t* buffer);
  ssize_t ReceiveInto(uint8_t* at, int room);
  bool WaitForMore(std::chrono::steady_clock::time_point deadline);
  void SplitReceived(uint8_t* buffer, int n, PartFrame* part);
  void OpenQueue();
  void LeaveQueue();

  void LoadSubTables(int sid, const std::string& table);
  int SendAnswer(_sft& sft, const uint8_t* data, int length);
  void RetryCatalogue();
  static const char* CurrentZone();  // TZ's text, "" when unset
  int TimeTextToUtc(const char* text, size_t length, const char* zone);
  int TimeText(const char* text, const char* zone) { return TimeTextToUtc(text, strlen(text), zone); }
  int QueueId();
  int QueryDelayMs();
  int ReadWithRetries(const char* what, int delayMs, const std::function<int()>& read);
  int WriteSingle(int address, int value);
  int WriteMultiple(int address, int quantity, const uint8_t* rest);
  int SetClock(const uint8_t* d);
  void SendMessage(long mtype, int code, int value);

  // The message to the main service: a long type, then 76 bytes of text in the
  // unit's byte order.
  struct QueueMsg {
    long mtype;
    int32_t code;
    int32_t value;
    char fill[68];
  };

  // Answer records of the dispatcher, reused for every request; worker only.
  uint8_t m_reqTcp[8 + 2 + kAnswerDataMax];
  uint8_t m_data[kModbusFrameMax];
  QueueMsg m_msg;
};

#endif
