// The data server beside what a user might run instead to serve the same registers,
// all child processes asked by the same client in the same run:
//
//   telvor_pace1_all     the real daemon on a fixture unit (scripts/make_unit.py,
//   telvor_pace1_events  System V queues of its own): pace=1 (the paced pass, as
//   telvor_pace0_all     without the key) or pace=0 (event-driven), each at
//   telvor_pace0_events  [App] trace=all (as without the key) and trace=events
//   telvor_tls_pace1_all     the same units served over TLS (tls=1, ECDSA P-256
//   telvor_tls_pace0_events  test certificates, the client with role Operator), to
//                            set the cost of a kept TLS connection beside plain TCP
//   libmodbus            libmodbus's TCP server, registers in a modbus_mapping_t
//                        (bench/LibmodbusRival.h)
//   pymodbus             pymodbus's TCP server, the same registers in sparse blocks
//                        (bench/PymodbusRival.h)
//
// The peers hold the values the daemon answers, so that all get the same requests
// and give the same answers:
//
//   count   function 3 of the sensor count register (0x8000, 1 register)
//   rt4     function 4 of sensor 4's real-time block (address 0x0400, 13 registers:
//           the 9 header words and the 4 value fields of its tbDigital row)
//   s1      function 4 of sensor 1's whole block (address 0x0100, 26 registers): the
//           header, the 6 value fields and the 11 words of its detail rows
//
// Each server answers, in rounds whose steps run in random order so that a load of
// the machine weighs on all alike: a block of 100 requests of each kind in one
// write, and 8 requests of each kind one at a time. Every answer is checked byte
// for byte against the frame built from tests/support/UnitValues.h; a wrong, cut or
// missing answer, or a server that ended, stops the run with exit status 1.
//
// The client runs on one processor and every server on another (by default the
// last two this program may use; --cpus CLIENT,SERVER, or none for the scheduler).
//
// Figures, per request, median and minimum over the rounds: the server's CPU time
// (all its threads, /proc/PID/task/*/schedstat, over the step) and the wall time;
// one at a time, the wall time gives the requests a second one client gets. With
// pace=1 the daemon's pass waits up to 100 ms on its listening socket before it
// looks at the client: that wait is in its wall time, and the wake-ups of the
// passes are in its CPU time.
//
//   build-bench/bin/PeerCompare [--rounds N] [--json PATH] [--only WHAT] [--cpus C,S|none]
//
// --only runs some steps alone, to profile a server under them (perf record -g -p
// <a pid it prints>): "block", "single" or one figure (say rt4_block).
// --json writes {"rounds": N, "figures": {FIGURE: {PEER: {"cpu_us", "cpu_min_us",
// "wall_us"}}}} with FIGURE count_block ... s1_single.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/LibmodbusRival.h"
#include "bench/PeerStep.h"
#include "bench/PymodbusRival.h"
#include "bench/TlsBenchLink.h"
#include "protocol/ByteOrder.h"
#include "protocol/RegisterMap.h"
#include "tests/support/ChannelKeys.h"
#include "tests/support/ChildSetup.h"
#include "tests/support/Files.h"
#include "tests/support/FixtureUnit.h"
#include "tests/support/Ports.h"
#include "tests/support/TestCerts.h"
#include "tests/support/UnitValues.h"

namespace {

using peerstep::Kind;
using peerstep::Peer;
using peerstep::Sample;
using testsupport::Millis;

constexpr int kBlockFrames = 100;
constexpr int kSingles = 8;  // requests one at a time per step
constexpr int kDefaultRounds = 20;

// The daemon's settings of one telvor peer.
struct Variant {
  const char* name;
  const char* pace;
  const char* trace;
  bool tls;
};
const Variant kVariants[] = {{"telvor_pace1_all", "1", "all", false},
                             {"telvor_pace1_events", "1", "events", false},
                             {"telvor_pace0_all", "0", "all", false},
                             {"telvor_pace0_events", "0", "events", false},
                             {"telvor_tls_pace1_all", "1", "all", true},
                             {"telvor_tls_pace0_events", "0", "events", true}};

struct Figures {
  std::vector<double> cpu, wall;
};
using Results = std::map<std::string, std::map<std::string, Figures>>;  // figure key -> peer name -> figures

struct Step {
  size_t peer;
  size_t kind;
  bool block;
};

struct Options {
  int rounds = kDefaultRounds;
  std::string json;
  std::string only;  // "block", "single", a figure key, or "" for every step
  int clientCpu = -1;  // -1: not pinned
  int serverCpu = -1;
};

std::vector<uint16_t> WordsOf(const std::string& bytes) {
  std::vector<uint16_t> words;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) words.push_back(static_cast<uint16_t>(byteorder::get16(bytes, i)));
  return words;
}

// The requests and the answers' data, from the unit's values.
std::vector<Kind> Kinds(const testsupport::FixtureUnit& unit) {
  using namespace testsupport;
  std::vector<Kind> kinds = {
      {"count", regmap::kFcReadHolding, regmap::kRegSensorCount, 1, W(static_cast<long>(unit.Sids().size()))},
      {"rt4", regmap::kFcReadInput, 4 << regmap::kSidShift, 0, RtHeader(4, 2) + RtValues(4, 0, 4)},
      {"s1", regmap::kFcReadInput, 1 << regmap::kSidShift, 0, RtHeader(1, 1) + RtValues(1, 0, 6) + DetailSid1()}};
  // Asked for all their registers: the daemon sends the value fields the row has
  // and the detail words after them, the peers the registers asked for.
  for (Kind& k : kinds) k.quantity = static_cast<int>(k.data.size() / 2);
  return kinds;
}

// The input registers of every kind of function 4, as one block from the lowest
// address to the highest (libmodbus's mapping is one block; zeros between).
RegisterBlock InputSpan(const std::vector<Kind>& kinds) {
  RegisterBlock span;
  int end = 0;
  span.start = 0x10000;
  for (const Kind& k : kinds) {
    if (k.function != regmap::kFcReadInput) continue;
    span.start = std::min(span.start, k.address);
    end = std::max(end, k.address + k.quantity);
  }
  span.values.assign(static_cast<size_t>(end - span.start), 0);
  for (const Kind& k : kinds) {
    if (k.function != regmap::kFcReadInput) continue;
    const std::vector<uint16_t> words = WordsOf(k.data);
    std::copy(words.begin(), words.end(), span.values.begin() + (k.address - span.start));
  }
  return span;
}

// The last two processors this program may use, as client and server.
void DefaultCpus(Options* o) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return;
  std::vector<int> allowed;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) allowed.push_back(c);
  }
  if (allowed.size() < 2) return;
  o->clientCpu = allowed[allowed.size() - 2];
  o->serverCpu = allowed.back();
}

// Makes only the system call, so that it may run between fork and exec.
bool PinToCpu(int cpu) {
  if (cpu < 0) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

bool Wanted(const std::string& only, const std::string& key, bool block) {
  return only.empty() || only == key || only == (block ? "block" : "single");
}

bool RunRounds(std::vector<Peer>& peers, const std::vector<Kind>& kinds, const Options& o, Results* results,
               std::string* why) {
  std::vector<Step> steps;
  for (size_t p = 0; p < peers.size(); ++p) {
    for (size_t k = 0; k < kinds.size(); ++k) {
      for (bool block : {true, false}) {
        if (Wanted(o.only, peerstep::FigureKey(kinds[k], block), block)) steps.push_back({p, k, block});
      }
    }
  }
  std::mt19937 shuffle(20270104);
  for (int round = 0; round <= o.rounds; ++round) {  // round 0 warms up and is not counted
    std::shuffle(steps.begin(), steps.end(), shuffle);
    for (const Step& s : steps) {
      Sample sample;
      if (!peerstep::RunStep(peers[s.peer], kinds[s.kind], s.block ? kBlockFrames : kSingles, s.block, &sample,
                             why)) {
        return false;
      }
      if (round == 0) continue;
      Figures& f = (*results)[peerstep::FigureKey(kinds[s.kind], s.block)][peers[s.peer].name];
      f.cpu.push_back(sample.cpuUs);
      f.wall.push_back(sample.wallUs);
    }
  }
  return true;
}

void PrintTable(const Results& r, int rounds) {
  printf("PeerCompare: %d rounds; per request, the server's CPU and wall time, median (min)\n", rounds);
  printf("%-13s %-20s %20s %22s %12s\n", "figure", "server", "CPU us/request", "wall us/request", "requests/s");
  for (const auto& figure : r) {
    for (const auto& peer : figure.second) {
      const Figures& f = peer.second;
      char cpu[40], wall[40];
      snprintf(cpu, sizeof cpu, "%.1f (%.1f)", peerstep::Median(f.cpu), peerstep::Min(f.cpu));
      snprintf(wall, sizeof wall, "%.1f (%.1f)", peerstep::Median(f.wall), peerstep::Min(f.wall));
      const double wallUs = peerstep::Median(f.wall);
      printf("%-13s %-20s %20s %22s %12.0f\n", figure.first.c_str(), peer.first.c_str(), cpu, wall,
             wallUs > 0 ? 1e6 / wallUs : 0.0);
    }
  }
  fflush(stdout);
}

bool WriteJson(const std::string& path, const Results& r, int rounds) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  fprintf(f, "{\"rounds\":%d,\"figures\":{", rounds);
  const char* comma = "";
  for (const auto& figure : r) {
    fprintf(f, "%s\n\"%s\":{", comma, figure.first.c_str());
    const char* inner = "";
    for (const auto& peer : figure.second) {
      fprintf(f, "%s\"%s\":{\"cpu_us\":%.3f,\"cpu_min_us\":%.3f,\"wall_us\":%.3f}", inner, peer.first.c_str(),
              peerstep::Median(peer.second.cpu), peerstep::Min(peer.second.cpu), peerstep::Median(peer.second.wall));
      inner = ",";
    }
    fprintf(f, "}");
    comma = ",";
  }
  fprintf(f, "}}\n");
  return fclose(f) == 0;
}

bool Connect(Peer& p, int port, bool tls, std::string* why) {
  int fd = -1;
  if (tls) {
    const testsupport::TestCerts& certs = testsupport::test_certs();
    std::unique_ptr<peerstep::TlsBenchLink> link(new peerstep::TlsBenchLink());
    if (!link->Connect(port, certs.ca, certs.operatorRole, why)) {
      *why = p.name + ": " + *why;
      return false;
    }
    fd = link->fd();
    p.link = std::move(link);
  } else {
    std::unique_ptr<peerstep::TcpLink> link(new peerstep::TcpLink());
    if (!link->client.Connect(port, Millis(10000))) {
      *why = "cannot connect to " + p.name + " on port " + std::to_string(port);
      return false;
    }
    fd = link->client.fd();
    p.link = std::move(link);
  }
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return true;
}

int Fail(const std::string& why) {
  fprintf(stderr, "PeerCompare: %s\n", why.c_str());
  return 1;
}

bool ParseOptions(int argc, char** argv, Options* o) {
  DefaultCpus(o);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--json" && i + 1 < argc) {
      o->json = argv[++i];
    } else if (a == "--only" && i + 1 < argc) {
      o->only = argv[++i];
    } else if (a == "--cpus" && i + 1 < argc) {
      const std::string cpus = argv[++i];
      o->clientCpu = o->serverCpu = -1;
      if (cpus != "none" && (sscanf(cpus.c_str(), "%d,%d", &o->clientCpu, &o->serverCpu) != 2 || o->clientCpu < 0 ||
                             o->serverCpu < 0 || o->clientCpu >= CPU_SETSIZE || o->serverCpu >= CPU_SETSIZE)) {
        return false;
      }
    } else if (a == "--rounds" && i + 1 < argc) {
      o->rounds = atoi(argv[++i]);
      if (o->rounds < 1) return false;
    } else {
      return false;
    }
  }
  return o->only.empty() || o->json.empty();  // the file holds every figure
}

// A daemon's end of the run: still running, no sanitizer report.
std::string DaemonTrouble(const std::string& name, testsupport::Daemon& d) {
  if (!d.Running()) return name + " ended during the run: " + d.Ending();
  if (testsupport::HasSanitizerReport(d.Stderr())) return name + "'s standard error holds a sanitizer report:\n" + d.Stderr();
  return "";
}

// A fixture unit whose daemon runs with the variant's keys, pinned to `cpu`.
bool StartVariant(testsupport::FixtureUnit& unit, const Variant& v, int cpu) {
  std::string keys = std::string("pace=") + v.pace + "\n";
  if (v.tls) {
    const testsupport::TestCerts& certs = testsupport::test_certs();
    keys += "tls=1\ncert=" + certs.unit.cert + "\nkey=" + certs.unit.key + "\nca=" + certs.ca + "\n";
  }
  testsupport::AddChannelKeys(unit, keys);
  const std::string path = unit.path("Telvor.ini");
  std::string ini = testsupport::ReadFile(path);
  const size_t at = ini.find("[App]\n");
  if (at == std::string::npos) return false;
  ini.insert(at + 6, std::string("trace=") + v.trace + "\n");
  testsupport::WriteFile(path, ini);
  return unit.Start([cpu] {
    if (!PinToCpu(cpu)) testsupport::RefusedInChild("the processor asked for");
    testsupport::EnterPrivateQueues();
  });
}

// Every server of the comparison and the client's peers, one per server.
struct Servers {
  std::vector<std::unique_ptr<testsupport::FixtureUnit>> units;  // the telvor peers' units, first in peers
  std::unique_ptr<LibmodbusRival> libmodbus;
  std::unique_ptr<PymodbusRival> pymodbus;
  std::vector<int> rivalPorts;
  std::vector<Peer> peers;
};

// Forks the two rivals (while this program has no other thread) and starts the
// daemons, every one pinned to the server's processor.
bool StartServers(const std::vector<Kind>& kinds, int cpu, Servers* s, std::string* why) {
  const RegisterBlock holding{kinds[0].address, WordsOf(kinds[0].data)};
  const RegisterBlock input = InputSpan(kinds);
  auto pin = [cpu] {
    if (!PinToCpu(cpu)) testsupport::RefusedInChild("the processor asked for");
  };
  s->rivalPorts = testsupport::FreePorts(2);
  s->libmodbus.reset(new LibmodbusRival(s->rivalPorts[0], holding, input, pin));
  s->pymodbus.reset(new PymodbusRival(s->rivalPorts[1], {holding}, {input}, pin));
  if (s->libmodbus->pid() <= 0 || s->pymodbus->pid() <= 0) {
    *why = "the libmodbus or the pymodbus server did not start";
    return false;
  }
  std::vector<Peer>(s->units.size() + 2).swap(s->peers);
  for (size_t i = 0; i < s->units.size(); ++i) {
    if (!StartVariant(*s->units[i], kVariants[i], cpu)) {
      *why = std::string(kVariants[i].name) + " did not start: " + s->units[i]->daemon().Ending();
      return false;
    }
    s->peers[i].name = kVariants[i].name;
    s->peers[i].pid = s->units[i]->daemon().pid();
  }
  s->peers[s->units.size()].name = "libmodbus";
  s->peers[s->units.size()].pid = s->libmodbus->pid();
  s->peers[s->units.size() + 1].name = "pymodbus";
  s->peers[s->units.size() + 1].pid = s->pymodbus->pid();
  return true;
}

bool ConnectAll(Servers* s, std::string* why) {
  for (size_t i = 0; i < s->units.size(); ++i) {
    if (!Connect(s->peers[i], s->units[i]->port(), kVariants[i].tls, why)) return false;
    if (!s->units[i]->daemon().WaitForLog(testsupport::kAccepted, testsupport::kDeadline)) {
      *why = s->peers[i].name + " did not take the connection";
      return false;
    }
  }
  if (!Connect(s->peers[s->units.size()], s->rivalPorts[0], false, why)) return false;
  if (Connect(s->peers[s->units.size() + 1], s->rivalPorts[1], false, why)) return true;
  if (!s->pymodbus->Running()) *why = "the pymodbus server ended before it listened (python3-pymodbus missing?)";
  return false;
}

// What went wrong with a server during the run; "" when every one still runs.
std::string Trouble(Servers& s) {
  if (!s.libmodbus->Running()) return "the libmodbus server ended during the run";
  if (!s.pymodbus->Running()) return "the pymodbus server ended during the run";
  for (size_t i = 0; i < s.units.size(); ++i) {
    const std::string why = DaemonTrouble(s.peers[i].name, s.units[i]->daemon());
    if (!why.empty()) return why;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    fprintf(stderr, "usage: PeerCompare [--rounds N] [--json PATH] [--only block|single|FIGURE] [--cpus C,S|none]\n");
    return 2;
  }
  Servers servers;
  for (size_t i = 0; i < sizeof kVariants / sizeof kVariants[0]; ++i) {
    servers.units.emplace_back(new testsupport::FixtureUnit());
    if (!servers.units.back()->built()) return Fail("make_unit.py failed");
  }
  const std::vector<Kind> kinds = Kinds(*servers.units[0]);
  std::string why;
  if (!StartServers(kinds, options.serverCpu, &servers, &why)) return Fail(why);
  if (!PinToCpu(options.clientCpu)) return Fail("cannot run on processor " + std::to_string(options.clientCpu));
  if (!ConnectAll(&servers, &why)) return Fail(why);
  for (const Peer& p : servers.peers) fprintf(stderr, "PeerCompare: %s pid %d\n", p.name.c_str(), static_cast<int>(p.pid));
  fprintf(stderr, "PeerCompare: servers on processor %d, client on processor %d\n", options.serverCpu,
          options.clientCpu);
  Results results;
  if (!RunRounds(servers.peers, kinds, options, &results, &why)) return Fail(why);
  why = Trouble(servers);
  if (!why.empty()) return Fail(why);
  PrintTable(results, options.rounds);
  if (!options.json.empty() && !WriteJson(options.json, results, options.rounds)) return Fail("cannot write " + options.json);
  return 0;
}
