#ifndef GATEWAY_APPDUMMY_H
#define GATEWAY_APPDUMMY_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gateway/AppKeys.h"
#include "gateway/channel/ITransBase.h"

// The application object: owns the parsed Telvor.ini and the channels built
// from its sections [T0], [T1], ...
// Everything here runs on the main thread.
class CAppDummy {
public:
  static constexpr uint16_t kAllChannels = 0xFFFF;

  // What section [Tn] gives, as the start reads it (LoadTransItem fills it in while
  // it builds the channel): the keys read, the values the channel was given, and
  // whether the channel was made. Keys the start did not read keep -1 or "".
  struct Section {
    enum class Outcome {
      kLoads,            // the channel was made
      kNoDevice,         // "device" empty
      kPortTooLow,       // "port" not above 1024
      kNoDeviceNorPort,  // both
      kUnknownType,      // "type" names no channel class
      kRefusedAlone,     // single-channel request refused by CheckIniFile
      kDropped,          // made, then dropped by the data-server filter
      kTlsRefused,       // tls=1 and its files do not make a TLS context (tlsProblem)
    };
    uint16_t number = 0;
    bool present = false;  // the file has the section
    std::string type;
    int typeCode = -1;  // the channel's type() when made
    std::string ip;
    int port = 0;
    std::string device;
    int baud = 9600;
    char parity = 'N';
    int dataBits = 8;
    int stopBits = 1;
    std::string dbData;      // a data server's history database
    bool hasAllow = false;   // key "allow" given
    int allowEntries = 0;    // hosts and networks it admits
    int idle = -1;           // seconds; 0 is no limit
    int timeoutMs = -1;      // a gateway's waiting mode
    int retries = -1;
    int clients = -1;        // a gateway's masters or a data server's clients
    int gapUsec = -1;        // a gateway's inter-frame gap; 0: 3.5 character times
    int writes = -1;         // a data server's writes: 0 or 1
    int pace = -1;           // a data server's passes: 1 paced, 0 served as bytes come
    int tls = -1;            // 1: served over TLS only; 0 plain TCP
    std::string cert;        // TLS: the unit's certificate chain, its key, the clients' authorities
    std::string key;
    std::string ca;
    std::string roles;       // TLS: the roles that may write, as written
    int tlsDates = -1;       // TLS: 0 when certificates are taken without their dates
    std::string tlsProblem;  // why the TLS context was not made; "" when made or not asked for
    std::string tlsWarning;  // what is wrong with it but lets the channel run; ""
    int setTcp = 0;          // results of SetTcp and SetSerial: -1 for a text refused
    int setSerial = 0;
    Outcome outcome = Outcome::kLoads;
  };

  // What LoadTrans read: [App] count as written and as used, and every section of
  // the file that it looked at.
  struct Plan {
    long countKey = 0;
    uint16_t count = 0;
    std::vector<Section> sections;
  };

  CAppDummy();
  virtual ~CAppDummy();
  CAppDummy(const CAppDummy&) = delete;
  CAppDummy& operator=(const CAppDummy&) = delete;

  // The [App] keys of the start, read before the log was begun; the channels made
  // from now on take what concerns them (reuse). Before the channels are loaded.
  void SetAppKeys(const CAppKeys& keys) { m_appKeys = keys; }
  const CAppKeys& appKeys() const { return m_appKeys; }

  // Loads Telvor.ini from the working directory and builds the channel list;
  // returns the number of channels.
  virtual int init(uint16_t channelNo);
  virtual int deinit();
  virtual void start();
  virtual void stop();
  // Each channel's status line, in list order (SIGUSR1). Main thread, while the
  // channels run.
  void LogStatus();

  // Reads the settings file at path into the settings (missing or unreadable: left
  // empty, with a log line). 0 when it was read.
  int ReadSettings(const char* path);
  int LoadTrans(uint16_t channelNo);
  // The same, noting in plan what each section gave (plan may be null).
  int LoadTrans(uint16_t channelNo, Plan* plan);
  // Returns the new channel's type() code, or -1 when section [Tn] gives none.
  int LoadTransItem(uint16_t n);
  // The same, noting in section what [Tn] gave.
  int LoadTransItem(uint16_t n, Section* section);
  int FreeTrans();
  // 0 when channel n may run alone: a file that holds a data server runs only it.
  int CheckIniFile(uint16_t n, uint16_t count);
  const TelvorIni& ini() const { return m_ini; }

private:
  // [App] count, brought into 0 .. 65534; written gets the number as the file gives it.
  uint16_t ReadChannelCount(long* written);
  // The data-server filter: every channel of another type goes (and is noted so in plan).
  void DropAllButDataServers(Plan* plan);

  uint16_t m_channelNo = kAllChannels;
  CAppKeys m_appKeys;
  // The data server channels keep a pointer to it, so it lives as long as they do.
  TelvorIni m_ini;
  std::vector<std::unique_ptr<ITransBase>> m_transList;  // in creation order
};

#endif
