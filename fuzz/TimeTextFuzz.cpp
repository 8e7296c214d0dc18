// Fuzz target: CModbusDat0::TimeStr2UTC, the database's time texts as seconds.
//
// The input (at most 4 KiB) is converted as a text, any bytes included. Its first
// four bytes, when there are four, are also taken as a time T (signed 32 bits, high
// byte first): T written as the database writes times ("YYYY-MM-DD hh:mm:ss", local
// time) must come back as T, or, when that wall-clock time occurs twice (the hour
// repeated when daylight saving ends), as the earlier of its two instants.
//
// The program runs in a zone with daylight saving (Central European rules as a
// POSIX TZ text, which needs no zone files), so the repeated and the skipped hour
// are both within reach.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "gateway/dataserver/ModbusDat0.h"
#include "protocol/ByteOrder.h"

const char* filename = nullptr;

namespace {

constexpr size_t kInputMax = 4096;

CModbusDat0* g_channel = nullptr;
fuzzsupport::TraceLog* g_log = nullptr;

std::string LocalText(time_t t) {
  struct tm lt;
  memset(&lt, 0, sizeof lt);
  if (localtime_r(&t, &lt) == nullptr) fuzzsupport::Fail("localtime of %ld", static_cast<long>(t));
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &lt);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  g_log = new fuzzsupport::TraceLog(fuzzsupport::MakeScratchDir("time-text"));
  g_channel = new CModbusDat0();  // never started; lives as long as the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kInputMax) return 0;
  g_log->Reset();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int first = g_channel->TimeStr2UTC(text);
  FUZZ_CHECK(g_channel->TimeStr2UTC(text) == first, "two conversions of one text differ");

  if (size >= 4) {
    const int32_t t = byteorder::get32s(data);
    const std::string written = LocalText(t);
    const int back = g_channel->TimeStr2UTC(written);
    // -1 is also a time (1969-12-31 23:59:59 UTC): it is checked like any other.
    FUZZ_CHECK(LocalText(back) == written && back <= t && static_cast<long>(t) - back <= 3600,
               "time %d written as \"%s\" came back as %d (\"%s\")", t, written.c_str(), back, LocalText(back).c_str());
    if (back != t) {
      // Only the earlier reading of a repeated wall-clock time may replace T.
      struct tm at;
      time_t tt = t;
      localtime_r(&tt, &at);
      FUZZ_CHECK(at.tm_isdst == 0 && back == t - 3600, "time %d (\"%s\") came back as %d", t, written.c_str(), back);
    }
  }
  return 0;
}
