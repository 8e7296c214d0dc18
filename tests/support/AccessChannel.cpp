/*
 * Starts one daemon on a port of its own and checks, over a client's connection, that the daemon
 * answers it. The constructor takes one of two paths: the data server kinds add keys to the
 * settings of a fixture unit, while the bridge and gateway kinds get fresh settings around a
 * pseudo-terminal. Whether m_unit is set then decides which daemon, request and failure text the
 * other methods use. The free functions build the exact texts and test names that belong to a
 * channel kind or a client's address.
 */
#include "tests/support/AccessChannel.h"

#include "tests/support/Constants.h"
#include "tests/support/Files.h"
#include "tests/support/Frames.h"
#include "tests/support/GatewayFixture.h"
#include "tests/support/Ports.h"
#include "tests/support/Text.h"

namespace testsupport {

const char* KindName(ChannelKind kind) {
  switch (kind) {
    case ChannelKind::kBridge: return "Bridge";
    case ChannelKind::kGateway: return "Gateway";
    case ChannelKind::kGatewayWaiting: return "GatewayWaiting";
    case ChannelKind::kGatewayMasters: return "GatewayMasters";
    case ChannelKind::kDataServer: return "DataServer";
    case ChannelKind::kDataServerClients: return "DataServerClients";
  }
  return "?";
}

// These are the two kinds to which KindKeys gives clients=3; the waiting gateway gets clients=1
// and the others no limit key.
bool ServesSeveral(ChannelKind kind) {
  return kind == ChannelKind::kGatewayMasters || kind == ChannelKind::kDataServerClients;
}

// googletest takes only letters, digits and underscores in a parameter's name and wants each name
// once, which binds the strings of KindName.
std::string KindParamName(const ::testing::TestParamInfo<ChannelKind>& info) { return KindName(info.param); }

std::string AcceptedLine(const std::string& from) { return kAccepted + from + ".\n"; }

std::string RefusedLine(const std::string& from, int port) {
  // The newline closes the port number, so a search for port 502 does not match a line about port
  // 5020.
  return "refused " + from + ": not in the allow list of port " + std::to_string(port) + "\n";
}

std::string RefusedSummary(long count, const std::string& from, int port) {
  return "refused " + std::to_string(count) + " more connections to port " + std::to_string(port) +
         " in the last second, the last from " + from + "\n";
}

std::string LetGoLine(const std::string& from, int seconds) {
  return "client " + from + " sent nothing for " + std::to_string(seconds) + " s: let go\n";
}

namespace {

// The waiting mode's keys of each gateway kind, the client limit of the data servers.
std::string KindKeys(ChannelKind kind) {
  switch (kind) {
    case ChannelKind::kGatewayWaiting: return "timeout=500\nclients=1\n";
    case ChannelKind::kGatewayMasters: return "timeout=500\nclients=3\n";
    case ChannelKind::kDataServerClients: return "clients=3\n";
    default: return "";
  }
}

std::string Strip(const std::string& bytes, char drop) {
  std::string out;
  for (char c : bytes) {
    if (c != drop) out += c;
  }
  return out;
}

}  // namespace

AccessChannel::AccessChannel(ChannelKind kind, const std::string& keys) : m_kind(kind) {
  // The kind's keys end in a newline, so the caller's start on a line of their own. They must end
  // in one too: in the data server's settings the rest of the section follows directly.
  const std::string extra = KindKeys(kind) + keys;
  if (kind == ChannelKind::kDataServer || kind == ChannelKind::kDataServerClients) {
    m_unit.reset(new FixtureUnit());
    m_port = m_unit->port();
    if (!m_unit->built()) return;
    const std::string ini = ReadFile(m_unit->path("Telvor.ini"));
    const size_t at = ini.find("[T0]\n");
    if (at == std::string::npos) return;
    // The header with its newline is 5 characters, so the keys land right behind it, ahead of the
    // section's own: a header at 12 puts them at 17.
    WriteFile(m_unit->path("Telvor.ini"), ini.substr(0, at + 5) + extra + ini.substr(at + 5));
    m_started = m_unit->Start();
    return;
  }
  m_port = FreePort();
  const bool bridge = kind == ChannelKind::kBridge;
  // The bridge gets no device, since BridgeServed itself reads and writes the master end and a
  // second reader would take bytes from it.
  if (!bridge) m_device.reset(new RtuDevice(m_pty.master()));
  WriteFile(m_dir / "Telvor.ini", "[App]\ncount=1\n[T0]\ntype=" + std::string(bridge ? "SeriaNet" : "ModbusNet") +
                                      "\nip=127.0.0.1\nport=" + std::to_string(m_port) +
                                      "\ndevice=" + m_pty.slavePath() + "\n" + extra);
  m_daemon.reset(new Daemon(m_dir.path()));
  m_started = m_daemon->WaitForLog(kStartEnd, kDeadline);
}

AccessChannel::~AccessChannel() = default;

Daemon& AccessChannel::daemon() { return m_unit ? m_unit->daemon() : *m_daemon; }

std::string AccessChannel::Why() {
  // The checks follow the order of the start, so the first step that failed is the one named.
  if (m_unit && !m_unit->built()) return "the fixture unit was not built";
  if (m_unit && !m_unit->started()) return "the data server's settings could not be written";
  return daemon().Log() + daemon().Ending();
}

::testing::AssertionResult AccessChannel::Served(SourceClient& c, int tag) {
  if (m_kind == ChannelKind::kBridge) return BridgeServed(c, tag);
  const bool gateway = !m_unit;
  // The gateway reads holding register 0 of unit 1 (0x1100); the data server its
  // register 0x8000 (the number of sensors).
  const std::string request = gateway ? Mbap(tag, 1, Pdu(3, 0, 1)) : Req(tag, 3, 0x8000, 1);
  if (!c.Send(request)) return ::testing::AssertionFailure() << "the request could not be sent from " << c.from();
  const std::string answer = c.ReadFrame();
  const std::string head = W(tag) + W(0);
  if (gateway && answer == Mbap(tag, 1, B("03 02 11 00"))) return ::testing::AssertionSuccess();
  // The sensor count is not known here, so only the echoed tag, the zero protocol id and the
  // function code behind the 7-byte header are compared. A refusal carries 0x83 at that place and
  // fails.
  if (!gateway && answer.size() > 8 && answer.compare(0, 4, head) == 0 && answer[7] == 3) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the client from " << c.from() << " got [" << Hex(answer)
                                       << "] for request " << tag;
}

::testing::AssertionResult AccessChannel::BridgeServed(SourceClient& c, int tag) {
  // The tag and the closing semicolon keep exchanges apart: ping1; is not found inside ping12;
  // left from another one.
  const std::string ping = "ping" + std::to_string(tag) + ";";
  const std::string pong = "pong" + std::to_string(tag) + ";";
  if (!c.Send(ping)) return ::testing::AssertionFailure() << "the bytes could not be sent from " << c.from();
  const std::string onLine = m_pty.ReadUntil(ping, kDeadline);
  if (onLine.find(ping) == std::string::npos) {
    return ::testing::AssertionFailure() << "the line got [" << onLine << "], not " << ping << " from " << c.from();
  }
  m_pty.Write(pong);
  // Keeps the raw bytes and is stripped as a whole on each pass, so a mark that splits the answer,
  // as in po, zero, ng1;, does not hide it.
  std::string back;
  const auto end = Clock::now() + kDeadline;
  // The chunk marks (zero bytes) fall where the line's reads ended.
  while (Strip(back, '\0').find(pong) == std::string::npos && Clock::now() < end) back += c.Read(1, Millis(100));
  // Searched again because the loop also ends at the deadline, and its last read may still have
  // completed the answer.
  if (Strip(back, '\0').find(pong) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the client from " << c.from() << " got [" << Strip(back, '\0')
                                       << "], not " << pong;
}

}  // namespace testsupport
