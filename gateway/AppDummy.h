#ifndef GATEWAY_APPDUMMY_H
#define GATEWAY_APPDUMMY_H

#include <cstdint>
#include <memory>
#include <vector>

#include "gateway/ITransBase.h"

// The application object: owns the parsed Telvor.ini and the channels built
// from its sections [T0], [T1], ...
// Everything here runs on the main thread.
class CAppDummy {
public:
  static constexpr uint16_t kAllChannels = 0xFFFF;

  CAppDummy();
  virtual ~CAppDummy();
  CAppDummy(const CAppDummy&) = delete;
  CAppDummy& operator=(const CAppDummy&) = delete;

  // Loads Telvor.ini from the working directory and builds the channel list;
  // returns the number of channels.
  virtual int init(uint16_t channelNo);
  virtual int deinit();
  virtual void start();
  virtual void stop();

  int LoadTrans(uint16_t channelNo);
  // Returns the new channel's type() code, or -1 when section [Tn] gives none.
  int LoadTransItem(uint16_t n);
  int FreeTrans();
  // 0 when channel n may run alone: a file that holds a data server runs only it.
  int CheckIniFile(uint16_t n, uint16_t count);

private:
  uint16_t ReadChannelCount();

  uint16_t m_channelNo = kAllChannels;
  // The data server channels keep a pointer to it, so it lives as long as they do.
  TelvorIni m_ini;
  std::vector<std::unique_ptr<ITransBase>> m_transList;  // in creation order
};

#endif
