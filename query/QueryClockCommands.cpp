// time and set-time: the unit's clock, registers 0x8002 and 0x8003.

#include "protocol/RegisterMap.h"
#include "query/QueryCommands.h"
#include "query/QueryText.h"

namespace query {

namespace {

// Seconds the unit's answered time may differ from the time sent: the request's
// way there, the clock commands, and the whole seconds of both.
constexpr int64_t kClockSlack = 2;

// The unit's time in a clock answer.
int TakeClock(Run& r, const Answer& a, int64_t& unit) {
  // The size check has to come before UnitTime, which reads the time from the start of the data.
  // On failure `unit` stays as it was.
  int rc = r.ExpectData(a, regmap::kClockBytes, "the clock answer");
  if (rc != kExitOk) return rc;
  unit = UnitTime(a.data, 0);
  return kExitOk;
}

}  // namespace

int Time(Run& r) {
  Answer a;
  int rc = r.Ask(regmap::kFcReadHolding, Registers(regmap::kRegClock, regmap::kClockRegisters), a);
  if (rc != kExitOk) return rc;
  // Taken as soon as the answer is in, so parsing and printing don't add to the difference.
  const int64_t here = NowSeconds();
  int64_t unit = 0;
  rc = TakeClock(r, a, unit);
  if (rc != kExitOk) return rc;
  const int64_t diff = unit - here;
  CTable t({"seconds", "local time", "unit - this computer"});
  // Dec supplies the minus sign itself, so only a positive difference needs a "+": unit 1003
  // against 1000 here prints "+3 s", a unit that is ahead.
  t.Add({Dec(unit), TimeText(unit), (diff > 0 ? "+" : "") + Dec(diff) + " s"});
  r.Print(t);
  return kExitOk;
}

int SetTime(Run& r) {
  const std::vector<std::string>& args = r.opt.args;
  if (args.size() > 1) return Usage("set-time takes one TIME at most");
  int64_t when = 0;
  std::string e = ParseTime(args.empty() ? "now" : args[0], when);
  if (!e.empty()) return Usage("set-time: " + e);
  // ParseTime keeps `when` within the unit's signed 32-bit times.
  const std::string body = Registers(regmap::kRegClock, regmap::kClockRegisters) +
                           static_cast<char>(regmap::kClockBytes) + byteorder::str32(static_cast<uint32_t>(when));
  Answer a;
  int rc = r.Ask(regmap::kFcWriteMultiple, body, a);
  if (rc != kExitOk) return rc;
  int64_t unit = 0;
  rc = TakeClock(r, a, unit);
  if (rc != kExitOk) return rc;
  CTable t({"sent", "sent local time", "unit now", "unit local time"});
  t.Add({Dec(when), TimeText(when), Dec(unit), TimeText(unit)});
  r.Print(t);
  // The unit answers its time after the attempt: one that did not move to the time
  // sent means the unit could not set its clock.
  const int64_t off = unit - when;
  if (off > kClockSlack || off < -kClockSlack) {
    Complain("set-time: the unit's clock was not set: it answers " + TimeText(unit) + ", " + (off > 0 ? "+" : "") +
             Dec(off) + " s from the time sent");
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace query
