// The data server against what a user might run instead to serve the same
// registers from memory: a libmodbus TCP server (bench/LibmodbusRival.h) holding the
// values the daemon answers for two requests, and the real daemon on a fixture unit
// (scripts/make_unit.py, System V queues of its own), both child processes, asked
// by the same client in the same run:
//
//   fc3  function 3 of the sensor count register (0x8000, 1 register)
//   fc4  function 4 of sensor 1's whole real-time block (address 0x0100, 26
//        registers): the 9 header words, the row's 6 value fields and the 11 words
//        of its detail rows. Asked for 26 fields, the daemon sends the 6 the row
//        has, so its answer holds exactly the 26 registers asked for: a plain
//        register read, the same request and the same answer for both servers
//        (PipelineBench's quantity 6 gets 26 registers: no register read).
//
// Each server answers, in rounds whose steps run in random order so that a load of
// the machine weighs on both alike: a block of 100 requests of each kind in one
// write, and 8 requests of each kind one at a time (write, read the answer, next).
// Every answer is checked byte for byte against the frame built from
// tests/support/UnitValues.h; a wrong, cut or missing answer, or a server that
// ended, stops the run with a message and exit status 1.
//
// The client runs on one processor and both servers on another (by default the
// last two this program may use; --cpus CLIENT,SERVER to choose, --cpus none to
// leave it to the scheduler): how much of its answer's delivery over loopback a
// server pays (waking the client on another processor or not) otherwise depends
// on where the scheduler puts the three, and that changes from run to run.
//
// Figures: the server's CPU time per request (all its threads, from
// /proc/PID/task/*/schedstat, over the step), median and minimum over the rounds;
// the ratios are the daemon's median over libmodbus's. The wall time per request is
// shown for information: in a block it holds the wait that paces the data server's
// cycle (up to 100 ms before it reads), and one request at a time waits for the
// next cycle (about 100 ms) each.
//
//   build-bench/bin/LibmodbusCompare [--rounds N] [--json PATH] [--only WHAT] [--cpus C,S|none]
//
// --only runs some steps alone, to profile the daemon under them (perf record -g -p
// <the telvor pid it prints>): "block", "single" or one figure (say fc4_block).
// --json writes {"fc3_block":{"telvor_us":..,"libmodbus_us":..,"ratio":..},
// "fc4_block":{...},"fc3_single":{...},"fc4_single":{...}} (CPU µs per request).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/LibmodbusRival.h"
#include "bench/ProcessCpu.h"
#include "protocol/ByteOrder.h"
#include "protocol/RegisterMap.h"
#include "tests/support/ChildSetup.h"
#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Descriptors.h"
#include "tests/support/FixtureUnit.h"
#include "tests/support/Frames.h"
#include "tests/support/Ports.h"
#include "tests/support/TcpClient.h"
#include "tests/support/Text.h"
#include "tests/support/UnitValues.h"

namespace {

using testsupport::Millis;
using WallClock = std::chrono::steady_clock;

constexpr int kBlockFrames = 100;
constexpr int kSingles = 8;  // requests one at a time per step
constexpr int kDefaultRounds = 30;
constexpr int kSensor1 = 1;
constexpr int kAnalogType = 1;
constexpr int kAnalogFields = 6;  // value fields of a tbAnalog row
constexpr Millis kAnswerWait{10000};
constexpr useconds_t kSettleUsec = 2000;  // lets a server finish its last answer before its CPU is read

// One request of the comparison and the answer data both servers must send.
struct Kind {
  const char* key;
  int function;
  int address;
  int quantity;
  std::string data;
};

struct Peer {
  const char* name;
  pid_t pid;
  testsupport::TcpClient client;
  int nextTid = 1;
};

// Per request, over one step.
struct Sample {
  double cpuUs;
  double wallUs;
};

struct Step {
  size_t peer;
  size_t kind;
  bool block;
};

std::string FigureKey(const Kind& k, bool block) { return std::string(k.key) + (block ? "_block" : "_single"); }

std::vector<uint16_t> WordsOf(const std::string& bytes) {
  std::vector<uint16_t> words;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) words.push_back(static_cast<uint16_t>(byteorder::get16(bytes, i)));
  return words;
}

// Where `got` first differs from the expected answers, as a message.
std::string Mismatch(const std::vector<std::string>& answers, const std::string& got) {
  size_t at = 0;
  for (size_t i = 0; i < answers.size(); ++i) {
    const std::string part = got.substr(std::min(at, got.size()), answers[i].size());
    if (part != answers[i]) {
      return "answer " + std::to_string(i + 1) + " of " + std::to_string(answers.size()) + ": got [" +
             testsupport::Hex(part) + "], expected [" + testsupport::Hex(answers[i]) + "]" +
             (got.size() < at + answers[i].size() ? " (the answers stopped there)" : "");
    }
    at += answers[i].size();
  }
  return "bytes beyond the last answer: [" + testsupport::Hex(got.substr(std::min(at, got.size()))) + "]";
}

// One step: `frames` requests of kind k to the peer, in one write or one at a time;
// every answer checked. False, with why, when an answer is wrong or missing.
bool RunStep(Peer& p, const Kind& k, int frames, bool block, Sample* out, std::string* why) {
  std::vector<std::string> requests, answers;
  std::string all, expected;
  for (int i = 0; i < frames; ++i) {
    requests.push_back(testsupport::Req(p.nextTid, k.function, k.address, k.quantity));
    answers.push_back(testsupport::Answer(p.nextTid, k.function, k.data));
    all += requests.back();
    expected += answers.back();
    p.nextTid = p.nextTid == 0xFFFF ? 1 : p.nextTid + 1;
  }
  std::string got;
  const unsigned long long cpuBefore = processcpu::ProcessNanoseconds(p.pid);
  const auto begin = WallClock::now();
  if (block) {
    if (p.client.Send(all)) got = p.client.Read(expected.size(), kAnswerWait);
  } else {
    for (int i = 0; i < frames; ++i) {
      const size_t n = static_cast<size_t>(i);
      if (!p.client.Send(requests[n])) break;
      const std::string one = p.client.Read(answers[n].size(), kAnswerWait);
      got += one;
      if (one != answers[n]) break;
    }
  }
  const auto end = WallClock::now();
  usleep(kSettleUsec);
  const unsigned long long cpuAfter = processcpu::ProcessNanoseconds(p.pid);
  got += testsupport::Drain(p.client.fd());
  if (got != expected) {
    *why = std::string(p.name) + ", " + FigureKey(k, block) + ": " + Mismatch(answers, got);
    return false;
  }
  if (cpuAfter < cpuBefore) {  // a thread of the server ended, or the server
    *why = std::string(p.name) + ", " + FigureKey(k, block) + ": its CPU time went back";
    return false;
  }
  out->cpuUs = static_cast<double>(cpuAfter - cpuBefore) * 1e-3 / frames;
  out->wallUs = std::chrono::duration<double, std::micro>(end - begin).count() / frames;
  return true;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double Min(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

struct Figures {
  std::vector<double> cpu, wall;
};

using Results = std::map<std::string, Figures>;  // key: figure key + "/" + peer name

struct Options {
  int rounds = kDefaultRounds;
  std::string json;
  std::string only;  // "block", "single", a figure key, or "" for every step
  int clientCpu = -1;  // -1: not pinned
  int serverCpu = -1;
};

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
        if (Wanted(o.only, FigureKey(kinds[k], block), block)) steps.push_back({p, k, block});
      }
    }
  }
  std::mt19937 shuffle(20261225);
  for (int round = 0; round <= o.rounds; ++round) {  // round 0 warms up and is not counted
    std::shuffle(steps.begin(), steps.end(), shuffle);
    for (const Step& s : steps) {
      Sample sample{0, 0};
      if (!RunStep(peers[s.peer], kinds[s.kind], s.block ? kBlockFrames : kSingles, s.block, &sample, why)) {
        return false;
      }
      if (round == 0) continue;
      Figures& f = (*results)[FigureKey(kinds[s.kind], s.block) + "/" + peers[s.peer].name];
      f.cpu.push_back(sample.cpuUs);
      f.wall.push_back(sample.wallUs);
    }
  }
  return true;
}

const char* const kFigureKeys[] = {"fc3_block", "fc4_block", "fc3_single", "fc4_single"};

const char* Goal(const std::string& key) {
  if (key == "fc3_block") return "<= 2";
  if (key == "fc4_block") return "<= 3";
  return "-";
}

void PrintTable(const Results& r, const std::vector<Peer>& peers, int rounds) {
  printf("LibmodbusCompare: %d rounds; per request, CPU of the server's threads and wall time, median (min)\n",
         rounds);
  printf("%-11s %-10s %22s %24s %12s %6s\n", "figure", "server", "CPU us/request", "wall us/request",
         "CPU ratio", "goal");
  for (const char* key : kFigureKeys) {
    if (r.count(std::string(key) + "/" + peers[0].name) == 0) continue;
    const Figures& t = r.at(std::string(key) + "/" + peers[0].name);
    const Figures& l = r.at(std::string(key) + "/" + peers[1].name);
    const double ratio = Median(t.cpu) / Median(l.cpu);
    for (const Peer& p : peers) {
      const Figures& f = &p == &peers[0] ? t : l;
      char cpu[40], wall[40], ratioText[16] = "";
      snprintf(cpu, sizeof cpu, "%.1f (%.1f)", Median(f.cpu), Min(f.cpu));
      snprintf(wall, sizeof wall, "%.1f (%.1f)", Median(f.wall), Min(f.wall));
      if (&p == &peers[0]) snprintf(ratioText, sizeof ratioText, "%.2f", ratio);
      printf("%-11s %-10s %22s %24s %12s %6s\n", key, p.name, cpu, wall, ratioText, &p == &peers[0] ? Goal(key) : "");
    }
  }
}

bool WriteJson(const std::string& path, const Results& r, const std::vector<Peer>& peers) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  fprintf(f, "{");
  const char* comma = "";
  for (const char* key : kFigureKeys) {
    const double t = Median(r.at(std::string(key) + "/" + peers[0].name).cpu);
    const double l = Median(r.at(std::string(key) + "/" + peers[1].name).cpu);
    fprintf(f, "%s\"%s\":{\"telvor_us\":%.3f,\"libmodbus_us\":%.3f,\"ratio\":%.3f}", comma, key, t, l,
            l > 0 ? t / l : 0.0);
    comma = ",";
  }
  fprintf(f, "}\n");
  return fclose(f) == 0;
}

bool Connect(Peer& p, int port, std::string* why) {
  if (!p.client.Connect(port, Millis(5000))) {
    *why = std::string("cannot connect to ") + p.name + " on port " + std::to_string(port);
    return false;
  }
  int on = 1;
  setsockopt(p.client.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return true;
}

int Fail(const std::string& why) {
  fprintf(stderr, "LibmodbusCompare: %s\n", why.c_str());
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
  const bool known = std::any_of(std::begin(kFigureKeys), std::end(kFigureKeys), [&](const char* key) {
    return Wanted(o->only, key, testsupport::Contains(key, "block"));
  });
  return known && (o->only.empty() || o->json.empty());  // the file holds every figure
}

// The daemon's end of the run: still running, no sanitizer report.
std::string DaemonTrouble(testsupport::Daemon& d) {
  if (!d.Running()) return "the daemon ended during the run: " + d.Ending();
  if (testsupport::HasSanitizerReport(d.Stderr())) return "the daemon's standard error holds a sanitizer report:\n" + d.Stderr();
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    fprintf(stderr, "usage: LibmodbusCompare [--rounds N] [--json PATH] [--only block|single|FIGURE] [--cpus C,S|none]\n");
    return 2;
  }
  testsupport::FixtureUnit unit;
  if (!unit.built()) return Fail("make_unit.py failed");
  std::vector<Kind> kinds = {
      {"fc3", regmap::kFcReadHolding, regmap::kRegSensorCount, 1, testsupport::W(static_cast<long>(unit.Sids().size()))},
      {"fc4", regmap::kFcReadInput, kSensor1 << regmap::kSidShift, 0,
       testsupport::RtHeader(kSensor1, kAnalogType) + testsupport::RtValues(kSensor1, 0, kAnalogFields) +
           testsupport::DetailSid1()}};
  kinds[1].quantity = static_cast<int>(kinds[1].data.size() / 2);  // the whole block: 26 registers

  // Forked first, while this program has no other thread.
  const int rivalPort = testsupport::FreePort();
  const int serverCpu = options.serverCpu;
  LibmodbusRival rival(rivalPort, {kinds[0].address, WordsOf(kinds[0].data)}, {kinds[1].address, WordsOf(kinds[1].data)},
                       [serverCpu] {
                         if (!PinToCpu(serverCpu)) testsupport::RefusedInChild("the processor asked for");
                       });
  if (rival.pid() <= 0) return Fail("the libmodbus server could not listen on port " + std::to_string(rivalPort));
  if (!unit.Start([serverCpu] {
        if (!PinToCpu(serverCpu)) testsupport::RefusedInChild("the processor asked for");
        testsupport::EnterPrivateQueues();
      })) {
    return Fail("the daemon did not start: " + unit.daemon().Ending());
  }
  if (!PinToCpu(options.clientCpu)) return Fail("cannot run on processor " + std::to_string(options.clientCpu));

  std::vector<Peer> peers(2);
  peers[0].name = "telvor";
  peers[0].pid = unit.daemon().pid();
  peers[1].name = "libmodbus";
  peers[1].pid = rival.pid();
  std::string why;
  if (!Connect(peers[0], unit.port(), &why) || !Connect(peers[1], rivalPort, &why)) return Fail(why);
  if (!unit.daemon().WaitForLog(testsupport::kAccepted, testsupport::kDeadline)) {
    return Fail("the daemon did not take the connection");
  }
  fprintf(stderr, "LibmodbusCompare: telvor pid %d, libmodbus server pid %d (processor %d), client on processor %d\n",
          static_cast<int>(peers[0].pid), static_cast<int>(peers[1].pid), options.serverCpu, options.clientCpu);

  Results results;
  if (!RunRounds(peers, kinds, options, &results, &why)) return Fail(why);
  if (!rival.Running()) return Fail("the libmodbus server ended during the run");
  why = DaemonTrouble(unit.daemon());
  if (!why.empty()) return Fail(why);
  PrintTable(results, peers, options.rounds);
  if (!options.json.empty() && !WriteJson(options.json, results, peers)) return Fail("cannot write " + options.json);
  return 0;
}
