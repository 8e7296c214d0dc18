#ifndef TESTS_SUPPORT_ACCESSCHANNEL_H
#define TESTS_SUPPORT_ACCESSCHANNEL_H

// One channel of each type in the real daemon, for the cases of who may use a
// channel and for how long (AccessPolicyTest, IdleLimitTest): a serial bridge on a
// pseudo-terminal, the gateway with an RTU device on its line (with the fixed
// pauses, or in waiting mode for one master or three), a data server on a fixture
// unit (one client, or three at once). Each kind answers a probe that tells whether
// a client is served. The daemon runs in the program's own network
// (tests/support/PrivateNetwork.h), so clients can come from several addresses.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/Daemon.h"
#include "tests/support/FixtureUnit.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/Pty.h"
#include "tests/support/RtuDevice.h"
#include "tests/support/TempDir.h"

namespace testsupport {

enum class ChannelKind { kBridge, kGateway, kGatewayWaiting, kGatewayMasters, kDataServer, kDataServerClients };

// "bridge", "gateway", ... for case names.
const char* KindName(ChannelKind kind);
// True for the kinds that serve several clients at once (three).
bool ServesSeveral(ChannelKind kind);
// The printer of test parameters.
std::string KindParamName(const ::testing::TestParamInfo<ChannelKind>& info);

// The line a channel logs when it takes a client from `from`.
std::string AcceptedLine(const std::string& from);
// The line a channel logs when it refuses a client from `from` on `port`.
std::string RefusedLine(const std::string& from, int port);
// The line that tells, once their second is over, of `count` refusals on `port`
// past the one logged in that second, the last of them from `from`.
std::string RefusedSummary(long count, const std::string& from, int port);
// The line a channel logs when it lets a silent client go.
std::string LetGoLine(const std::string& from, int seconds);

class AccessChannel {
public:
  // The channel of `kind` with `keys` (whole lines, "allow=...\n") added to its
  // section, and the daemon started on it; started() tells whether it came up.
  AccessChannel(ChannelKind kind, const std::string& keys);
  ~AccessChannel();
  AccessChannel(const AccessChannel&) = delete;
  AccessChannel& operator=(const AccessChannel&) = delete;

  bool started() const { return m_started; }
  // What went wrong when it did not start.
  std::string Why();
  int port() const { return m_port; }
  Daemon& daemon();
  Pty& line() { return m_pty; }

  // One exchange on c, its bytes marked by `tag` (1 to 65535): the request reaches
  // the far end and its answer comes back.
  ::testing::AssertionResult Served(SourceClient& c, int tag);

private:
  ::testing::AssertionResult BridgeServed(SourceClient& c, int tag);

  const ChannelKind m_kind;
  TempDir m_dir;
  Pty m_pty;
  std::unique_ptr<RtuDevice> m_device;  // the gateways' line
  std::unique_ptr<FixtureUnit> m_unit;  // the data servers' unit, which runs its daemon
  std::unique_ptr<Daemon> m_daemon;     // the bridge's and the gateways'
  int m_port = 0;
  bool m_started = false;
};

}  // namespace testsupport

#endif
