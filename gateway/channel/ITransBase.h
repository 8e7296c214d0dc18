#ifndef GATEWAY_CHANNEL_ITRANSBASE_H
#define GATEWAY_CHANNEL_ITRANSBASE_H

#include <string>

#include <SimpleIni.h>

// The parsed Telvor.ini: section and key names compare without regard to case.
typedef CSimpleIniTempl<char, SI_GenericNoCase<char>, SI_ConvertA<char> > TelvorIni;

// A channel of the process, as the application object sees it. Channels are heap
// objects destroyed through this interface.
class ITransBase {
public:
  virtual int SetTcp(const char* ip, int port) = 0;
  virtual int SetSerial(const char* device, int baud, char parity, int dataBits, int stopBits) = 0;
  virtual int Connect() = 0;
  virtual void Close() = 0;
  virtual int start() = 0;
  virtual void stop() = 0;
  virtual int type() = 0;
  virtual void setHistDataPath(std::string path) = 0;
  // The settings object stays owned by the caller and must outlive the channel.
  virtual void setIniFileHandle(TelvorIni* ini) = 0;
  // Writes the channel's one status line to the trace log: its type, port, the
  // clients it serves now and its counters since start. Called on the main thread
  // while the worker runs; reads only what the worker publishes as atomics.
  virtual void LogStatus() = 0;
  virtual ~ITransBase() {}
};

#endif
