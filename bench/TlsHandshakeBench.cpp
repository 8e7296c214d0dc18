// The server side's CPU of a TLS channel's handshake, full and resumed with the
// session ticket of an earlier one, with ECDSA P-256 and with RSA-2048 certificates
// (the authority, the unit and the client all of the kind). The client is OpenSSL in
// the same thread over a socket pair (tests/tls/TlsPair.h); only the thread CPU of
// the server's CTlsLink::Handshake steps is timed, so the client's work is not in
// the figure. Each run of the resumed handshake gets the counter "resumed/full":
// its CPU as a percentage of the full handshake's of the same kind (goals: at most
// 50 with ECDSA, 25 with RSA).
//
//   TlsHandshakeBench [--benchmark_repetitions=N] [--benchmark_out=FILE]
#include <openssl/ssl.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/BenchReport.h"
#include "gateway/tls/TlsContext.h"
#include "tests/support/TestCerts.h"
#include "tests/tls/TlsPair.h"

namespace {

using testsupport::CertKind;

// The server's context and a client's of one kind, made once per kind.
struct Side {
  std::unique_ptr<CTlsContext> server;
  std::unique_ptr<testsupport::TlsTestClient> client;
};

Side* MakeSide(CertKind kind) {
  const testsupport::TestCerts& certs = testsupport::test_certs(kind);
  auto side = std::make_unique<Side>();
  TlsSettings settings;
  settings.on = true;
  settings.cert = certs.unit.cert;
  settings.key = certs.unit.key;
  settings.ca = certs.ca;
  std::string why;
  side->server = CTlsContext::Make(settings, &why, nullptr);
  if (!side->server) return nullptr;
  side->client = std::make_unique<testsupport::TlsTestClient>(certs.ca, &certs.operatorRole);
  return side.release();
}

Side* SideOf(CertKind kind) {
  static Side* sides[2] = {MakeSide(CertKind::kEcdsa), MakeSide(CertKind::kRsa)};
  return sides[kind == CertKind::kRsa ? 1 : 0];
}

using SessionPtr = std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)>;

// A handshake (resuming `session` when given) whose server steps' CPU is added to
// *nanos; the client's next session (its ticket read) in *next. False when it failed
// or did not resume as asked.
bool Handshake(const Side& side, SSL_SESSION* session, long long* nanos, SessionPtr* next) {
  testsupport::TlsPair pair(*side.server, *side.client, session);
  if (!pair.Handshake(nanos) || pair.server().Resumed() != (session != nullptr)) return false;
  // The ticket comes after the handshake: the client reads it before taking the session.
  if (!pair.ClientRead()) return false;
  next->reset(pair.TakeSession());
  return *next != nullptr;
}

void Handshakes(benchmark::State& state, bool resumed) {
  const CertKind kind = state.range(0) == 0 ? CertKind::kEcdsa : CertKind::kRsa;
  Side* side = SideOf(kind);
  SessionPtr session(nullptr, SSL_SESSION_free);
  long long ignored = 0;
  if (side == nullptr || !Handshake(*side, nullptr, &ignored, &session)) {
    state.SkipWithError("no handshake to begin with");
    return;
  }
  for (auto _ : state) {
    long long nanos = 0;
    // A TLS 1.3 client uses a ticket once: each resumption takes the one the last gave.
    SessionPtr next(nullptr, SSL_SESSION_free);
    if (!Handshake(*side, resumed ? session.get() : nullptr, &nanos, &next)) {
      state.SkipWithError(resumed ? "not resumed" : "handshake failed");
      return;
    }
    session = std::move(next);
    state.SetIterationTime(static_cast<double>(nanos) / 1e9);
  }
  state.SetLabel(kind == CertKind::kEcdsa ? "ECDSA P-256" : "RSA-2048");
}

void BM_TlsHandshakeFull(benchmark::State& state) { Handshakes(state, false); }
void BM_TlsHandshakeResumed(benchmark::State& state) { Handshakes(state, true); }

BENCHMARK(BM_TlsHandshakeFull)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_TlsHandshakeResumed)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  return benchreport::Main(
      argc, argv, {{"BM_TlsHandshakeResumed", "BM_TlsHandshakeFull", "resumed/full", benchreport::Compare::kTime}});
}
