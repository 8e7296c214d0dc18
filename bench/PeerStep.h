#ifndef BENCH_PEERSTEP_H
#define BENCH_PEERSTEP_H

// One step of bench/PeerCompare.cpp: a number of requests of one kind sent to one
// server over its connection (plain TCP, or TLS: bench/TlsBenchLink.h), in one
// write (a block) or one at a time (write, read the answer, next), every answer
// checked byte for byte, and the server's CPU time (all its threads,
// bench/ProcessCpu.h) and the wall time per request.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/ProcessCpu.h"
#include "tests/support/Constants.h"
#include "tests/support/Descriptors.h"
#include "tests/support/Frames.h"
#include "tests/support/TcpClient.h"
#include "tests/support/Text.h"

namespace peerstep {

constexpr testsupport::Millis kAnswerWait{10000};
constexpr useconds_t kSettleUsec = 2000;  // lets a server finish its last answer before its CPU is read

// One request of the comparison and the answer data every server must send.
struct Kind {
  const char* key;
  int function;
  int address;
  int quantity;
  std::string data;
};

// The client's connection to a server: what a step sends and reads through.
class Link {
public:
  virtual ~Link() = default;
  virtual bool Send(const std::string& bytes) = 0;
  // Reads until `count` bytes came, the peer closed, or the deadline passed.
  virtual std::string Read(size_t count, testsupport::Millis deadline) = 0;
  // What has come and was not read, without waiting.
  virtual std::string Drain() = 0;
};

// Plain TCP.
class TcpLink : public Link {
public:
  bool Send(const std::string& bytes) override { return client.Send(bytes); }
  std::string Read(size_t count, testsupport::Millis deadline) override { return client.Read(count, deadline); }
  std::string Drain() override { return testsupport::Drain(client.fd()); }
  testsupport::TcpClient client;
};

// A server under comparison and the client's connection to it.
struct Peer {
  std::string name;
  pid_t pid = -1;
  std::unique_ptr<Link> link;
  int nextTid = 1;
};

// Per request, over one step.
struct Sample {
  double cpuUs = 0;
  double wallUs = 0;
};

inline std::string FigureKey(const Kind& k, bool block) { return std::string(k.key) + (block ? "_block" : "_single"); }

// Where `got` first differs from the expected answers, as a message.
inline std::string Mismatch(const std::vector<std::string>& answers, const std::string& got) {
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

// `frames` requests of kind k to the peer, in one write or one at a time; every
// answer checked. False, with why, when an answer is wrong or missing.
inline bool RunStep(Peer& p, const Kind& k, int frames, bool block, Sample* out, std::string* why) {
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
  const auto begin = std::chrono::steady_clock::now();
  if (block) {
    if (p.link->Send(all)) got = p.link->Read(expected.size(), kAnswerWait);
  } else {
    for (size_t n = 0; n < requests.size(); ++n) {
      if (!p.link->Send(requests[n])) break;
      const std::string one = p.link->Read(answers[n].size(), kAnswerWait);
      got += one;
      if (one != answers[n]) break;
    }
  }
  const auto end = std::chrono::steady_clock::now();
  usleep(kSettleUsec);
  const unsigned long long cpuAfter = processcpu::ProcessNanoseconds(p.pid);
  got += p.link->Drain();
  if (got != expected) {
    *why = p.name + ", " + FigureKey(k, block) + ": " + Mismatch(answers, got);
    return false;
  }
  if (cpuAfter < cpuBefore) {  // a thread of the server ended, or the server
    *why = p.name + ", " + FigureKey(k, block) + ": its CPU time went back";
    return false;
  }
  out->cpuUs = static_cast<double>(cpuAfter - cpuBefore) * 1e-3 / frames;
  out->wallUs = std::chrono::duration<double, std::micro>(end - begin).count() / frames;
  return true;
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

inline double Min(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

}  // namespace peerstep

#endif
