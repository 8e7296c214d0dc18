#ifndef GATEWAY_DATASERVER_MODBUSDAT0_H
#define GATEWAY_DATASERVER_MODBUSDAT0_H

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
#include "gateway/channel/ClientSlots.h"
#include "gateway/channel/TransBase.h"
#include "gateway/dataserver/ServiceSettings.h"
#include "gateway/dataserver/SubTableTypeDef.h"
#include "gateway/dataserver/TimeText.h"
#include "gateway/io/ModbusIo.h"
#include "protocol/RegisterMap.h"
#include "protocol/Sft.h"

namespace sensorread {
struct AnswerWriter;
}

// Channel "ModbusDat0": a Modbus TCP server that answers from the unit's sensor
// databases and passes register writes to the unit's main service over a System V
// message queue. One worker receives blocks from the client, splits them into
// frames and answers each before looking at the next.
//
// Its definitions are kept by concern: the life cycle, the worker and the
// dispatcher in ModbusDat0.cpp; the client's stream cut into frames in
// ModbusDat0Frames.cpp; the sensor catalogue in ModbusDat0Catalogue.cpp; the
// real-time block and the checks it shares with the history read in
// ModbusDat0Realtime.cpp; the history read in ModbusDat0History.cpp; the queue,
// the writes and the clock in ModbusDat0Writes.cpp. Time texts: CTimeText.
class CModbusDat0 : public CTransBase {
public:
  // "QryDelayMs" of the settings file (zqSvr.ini in the working folder for the
  // channel), parsed afresh at each call: 300 ms when it is not set, no pause
  // when negative, at most 10 s. `set` tells whether the file gives it, `refused`
  // whether something other than a regular file (or one too long) stands there,
  // which is read as no file.
  static int QueryDelayMs(const char* settings = "zqSvr.ini", bool* set = nullptr, bool* refused = nullptr);
  // The real-time database every data server answers from, under the flash root.
  static std::string RealtimeDbPath();
  // The history database of a channel without the key "dbData", under the flash root.
  static std::string DefaultHistoryDbPath();
  static constexpr int kQueueKey = regmap::kQueueKey;
  static constexpr int kAnswerDataMax = regmap::kAnswerDataMax;  // data bytes of one answer
  // The catalogue's rows in the real-time database: the sensors in use, by type.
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

  // Key "writes": false answers functions 6 and 16 (the clock's too) with the
  // error answer, sending nothing to the main service and setting no clock.
  // Default true. Before start only.
  void SetWritesAllowed(bool allowed) { m_writesAllowed = allowed; }
  // Key "clients": the clients served at once by the one worker, 1 to kClientsMax
  // (values outside are brought inside). Default 1. Before start only.
  void SetClientLimit(int clients) {
    m_clientLimit = clients < 1 ? 1 : (clients > kClientsMax ? kClientsMax : clients);
    SetListenBacklog(m_clientLimit);
  }
  static constexpr int kClientsMax = CClientSlots::kMax;
  // Key "pace": 1, the default, serves one client in passes that each begin with a
  // wait of up to 100 ms on the listening socket. 0 serves through the wait set
  // (the several-clients loop, with one slot for clients=1): a client's bytes are
  // answered as soon as they come. Before start only.
  void SetPace(int pace) { m_paced = pace != 0; }

  // The register map: answers one request frame on the client connection before it
  // returns, with the error answer (function | 0x80, data FF FF) when a read gives
  // nothing after its tries. `rest` holds the frame's bytes from offset 12 to its
  // end by its MBAP length (m_restAvail bytes).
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
  // a database error occurred. m_subTables keeps what earlier loads put there: a
  // table listed again with sub-table entries gets its new list.
  virtual int LoadSMItems(const char* sql);
  // Empties the sensor list, the sensors' types and the type table.
  virtual void FreeSMItems();
  // A database time text "YYYY-MM-DD hh:mm:ss" (local time, the zone TZ names now)
  // as seconds since 1970 UTC, by the channel's CTimeText (see CTimeText::ToUtc).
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
  // Requests, answers, error answers and frames not answered.
  void StatusCounters(char* text, size_t size) const override;
  int ClientSlots() const override { return m_clientLimit; }

  // Bytes of the frame now being answered from `rest` (frame offset 12) to the
  // frame's end by its MBAP length; bytes beyond them are not part of the request.
  int m_restAvail = 0;

  // ---- The client's stream (ModbusDat0Frames.cpp); worker only.
  // A frame of the client's stream that its receive did not finish.
  struct PartFrame {
    int kept = 0;   // its bytes at the start of the receive buffer
    long skip = 0;  // bytes still to come of a frame too long for the buffer, dropped
  };
  // Splits what the buffer holds after a receive of n bytes: first the part
  // frame's kept bytes, then the bytes received (kept + n <= kModbusFrameMax).
  // Every frame is taken by its MBAP length, whatever its fields say: the frames
  // it finishes are answered, one left unfinished is kept at the buffer's start,
  // or counted off when it does not fit the buffer. The same bytes give the same
  // frames however the receives cut them.
  void SplitReceived(uint8_t* buffer, int n, PartFrame* part);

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
  // The record times' converter and its kept hour; the worker only (or a test's
  // own thread).
  CTimeText m_timeText;
  // A catalogue that failed at start is tried again; worker only.
  bool m_catalogueMissing = false;
  std::chrono::steady_clock::duration m_catalogueRetryPause{};
  std::chrono::steady_clock::time_point m_catalogueRetryAt{};
  bool m_writesAllowed = true;  // key "writes"; set before start
  int m_clientLimit = 1;        // key "clients"; set before start
  bool m_paced = true;          // key "pace"; set before start
  // zqSvr.ini was refused at the request before, and that was logged; worker only.
  bool m_settingsRefused = false;
  // QueryDelayMs of zqSvr.ini for every request, parsed again only when the file
  // changed; worker only.
  CServiceSettings m_serviceSettings{
      "zqSvr.ini", [](const char* path, bool* refused) { return QueryDelayMs(path, nullptr, refused); }};

private:
  // The query delay of a request, as zqSvr.ini gives it now (m_serviceSettings); a
  // refused zqSvr.ini is logged when it begins to be.
  int RequestDelayMs();
  // The wait on the client (or clients) that paces every pass of the worker.
  static constexpr std::chrono::milliseconds kPassWait{100};

  // ---- The client's stream, the receives (ModbusDat0Frames.cpp); worker only.
  // One receive and, while it leaves a frame unfinished, the further receives of
  // the same client that finish it. Each part must come within 0.5 s of the one
  // before; a frame cut short is dropped.
  void ServeReceives(uint8_t* buffer);
  // One receive behind the part frame's kept bytes and, when bytes came, the
  // frames they finish answered and what is left of one kept in *part: the step
  // of both the one-client pass and the several-clients loop. The result of recv
  // (errno kept); *heard is when the bytes came, before they were answered.
  ssize_t ReceiveStep(uint8_t* buffer, PartFrame* part, std::chrono::steady_clock::time_point* heard);
  // One receive into the receive buffer from offset `from` on (the bytes before
  // it kept), logged. The buffer is all zero past what it holds: only the part an
  // earlier receive wrote from `from` on is cleared first. The result of recv,
  // errno kept.
  ssize_t ReceiveInto(uint8_t* buffer, int from);
  // Waits for the client's next bytes until the deadline; false when none came,
  // the wait failed or the channel stops.
  bool WaitForMore(std::chrono::steady_clock::time_point deadline);
  // The log line of a part frame whose next bytes did not come within 0.5 s.
  static void LogCutShort(const PartFrame& part);
  // Bytes of the receive buffer that the receives wrote since it was last all
  // zero; worker only.
  int m_blockUsed = 0;

  // ---- Several clients at once (ModbusDat0Clients.cpp, key "clients" above 1, or
  // "pace" 0); worker only. Each pass waits up to 100 ms for any client, or for a
  // new one while there is room (CClientSlots), then gives every client that sent
  // something one receive, in turn.
  class ClientsReader;  // each client's part frame while the others are served
  void RunClients(uint8_t* buffer);
  // The wait in milliseconds from now until `at`, rounded up, within 0 .. kPassWait.
  static int PassWaitMs(std::chrono::steady_clock::time_point at);
  // While a client's receive is answered: its slots, through which SendAnswer
  // sends (CClientSlots::Send), and its slot. Null with one client.
  CClientSlots* m_answerSlots = nullptr;
  int m_answerSlot = -1;
  // Writes the answers the slots hold for the client now served, before a pause
  // of the dispatcher (a read's retry, the clock commands).
  void SendHeldAnswers() {
    if (m_answerSlots != nullptr) m_answerSlots->SendHeld(m_answerSlot);
  }

  // ---- The writes refused (key "writes" 0, or a TLS client whose role may not
  // write): the error answer, logged.
  bool WritesRefused(const _sft& sft, int address);
  // The client whose receive is being handled: the slot's while the several-clients
  // loop reads one, else the one client on the context's socket.
  ClientIo Served() const {
    if (m_answerSlots != nullptr) return m_answerSlots->Io(m_answerSlot);
    ClientIo io;
    io.fd = modbus_get_socket(m_ctx);
    io.link = ClientLink();
    return io;
  }

  // ---- The dispatcher (ModbusDat0.cpp).
  // Function 3: the sensor count, the clock or the sensor list; the data length.
  int ReadHolding(_sft& sft, int address, int quantity);
  // Frames data (cut to 20478 bytes) as the answer to sft and sends it.
  int SendAnswer(_sft& sft, const uint8_t* data, int length);
  // Up to three calls of read until one gives data (a length above 0), pausing
  // delayMs after each that does not; the last result.
  int ReadWithRetries(const char* what, int delayMs, const std::function<int()>& read);

  // ---- The catalogue (ModbusDat0Catalogue.cpp).
  // Three loads half a second apart; when none gives sensors, the channel starts
  // without and RetryCatalogue takes over.
  void LoadCatalogueAtStart();
  // A catalogue that could not be loaded at start (the real-time database missing
  // or unreadable then) is loaded again before a request, first after 2 s and then
  // at growing intervals up to a minute, until it holds sensors; worker only.
  void RetryCatalogue();
  // Reads the [SMSubTables] entries of one table into m_subTables. An entry that is
  // not a name and two integers, or whose name is empty, start negative or count
  // below 1, is logged and left out; a missing number counts as invalid (start -1,
  // count 0). At most 1024 entries are read.
  void LoadSubTables(int sid, const std::string& table);

  // ---- The checks that open a sensor read (ModbusDat0Realtime.cpp), each failure
  // logged under `who` (the read's operation name). 0, or the read's error code.
  int FindSensorType(const char* who, uint16_t sid, int* type);  // kErrUnknownSensor
  int CheckSensorTable(const char* who, const char* table, uint16_t sid, int type);  // kErrNoTable
  // Begins a use of db at path: kErrNoHandle without a handle, kErrOpenFailed.
  int OpenForRead(const char* who, IDbBase* db, const std::string& path);
  // The sensor's row of the real-time query iqry: the header and the value fields
  // asked for through w, or the error answer (kErrNoRow, kErrNoFields) in its
  // place. True when the row was read.
  bool ReadRealtimeRow(_sft& sft, int iqry, const char* table, uint16_t sid, uint16_t start, uint16_t quantity,
                       sensorread::AnswerWriter* w);
  // The detail rows of every sub-table in list for sid, through w.
  void DetailRows(IDbBase* db, SubTableTypeDef& list, int sid, sensorread::AnswerWriter* w);

  // ---- The main service's queue and the writes (ModbusDat0Writes.cpp); worker only.
  // The main service's queue, made when it is missing (never at start, or removed
  // since). -1 when the system gives none.
  int QueueId();
  // The queue of the key: the main service's (or this process's) when it is there,
  // else made here, which m_queueMade then says. -1 in m_msgid when the system
  // gives none.
  void OpenQueue();
  // Lets the queue go. It is removed only when this process made it and no message
  // waits in it: the main service's queue, and messages it has not read yet, stay.
  void LeaveQueue();
  // Never waits: with the queue full the message is lost (and logged) and the client
  // still gets its answer. A queue removed since (the main service restarting) is
  // looked up or made again, and the message sent once more.
  void SendMessage(long mtype, int code, int value);
  // Function 6: the message of the register, the echo of address and value in
  // m_data; 0 without a queue.
  int WriteSingle(int address, int value);
  // Function 16. Its byte count and values are taken from the received block, and a
  // request whose bytes reach past the block gets the error answer and sends nothing.
  int WriteMultiple(int address, int quantity, const uint8_t* rest);
  // Sets the system clock to the 32-bit time at d with `date YYYY.MM.DD-hh:mm:ss`
  // (BusyBox), or `date -s "YYYY-MM-DD hh:mm:ss"` when that form is refused
  // (coreutils), then the hardware clock with `hwclock -w`. When both forms fail the
  // hardware clock is left alone and the failure logged. The time after the attempt
  // in m_data.
  int SetClock(const uint8_t* d);
  // The time now in m_data, as the clock write answers it.
  int AnswerClock();

  // The message to the main service: a long type, then 76 bytes of text in the
  // unit's byte order.
  struct QueueMsg {
    long mtype;
    int32_t code;
    int32_t value;
    char fill[68];
  };

  // Answer records of the dispatcher, reused for every request; worker only.
  // m_reqTcp holds the largest answer: header, function, 2-byte count, data.
  // Both are all zero when a request begins: each request clears only what the
  // one before wrote (m_reqTcpUsed, m_dataUsed bytes from the start).
  uint8_t m_reqTcp[regmap::kByteCountAt + 2 + kAnswerDataMax];
  uint8_t m_data[kModbusFrameMax];
  QueueMsg m_msg;
  int m_reqTcpUsed = 0;
  int m_dataUsed = 0;

protected:
  // For the reads: out + end is as far as a read wrote at out (bytes past its
  // result included); when out lies in the answer data, the next request clears
  // that far. Worker only.
  void NoteWritten(const uint8_t* out, int end);
};

#endif
