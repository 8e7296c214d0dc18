#include "query/QueryRun.h"

#include <cstdio>

#include "query/QueryErrors.h"
#include "query/QueryInterrupt.h"

namespace query {

Run::Run(const Options& o) : opt(o), client(o.host, o.port, o.unit, o.timeoutMs) {
  // Frames are printed from this hook, which is why Print writes nothing in raw mode.
  if (opt.mode == OutputMode::Raw) {
    client.onFrame = [](const std::string& frame) { printf("%s\n", HexBytes(frame).c_str()); };
  }
}

int Run::Ask(int function, const std::string& body, Answer& a) {
  std::string error;
  if (!connected) {
    int rc = client.Connect(error);
    if (rc != kExitOk && Interrupted()) return kExitInterrupted;
    if (rc != kExitOk) {
      Complain(error);
      return rc;
    }
    connected = true;
  }
  int rc = client.Ask(function, body, a, error);
  if (rc == kExitInterrupted) return rc;  // the command says what it kept
  if (rc != kExitOk) {
    Complain(error);
    return rc;
  }
  if (a.error) {
    Complain(ErrorAnswerText(function, a));
    return kExitErrorAnswer;
  }
  return kExitOk;
}

int Run::Malformed(const std::string& text) {
  Complain(text);
  return kExitMalformed;
}

int Run::ExpectData(const Answer& a, size_t bytes, const std::string& what) {
  if (a.data.size() == bytes) return kExitOk;
  return Malformed(what + " has " + std::to_string(a.data.size()) + " bytes, not " + std::to_string(bytes));
}

void Run::Print(const CTable& t, const std::string& title) {
  if (raw()) return;
  if (table() && !title.empty()) printf("%s\n", title.c_str());
  fputs(table() ? t.Aligned().c_str() : t.Csv().c_str(), stdout);
}

}  // namespace query
