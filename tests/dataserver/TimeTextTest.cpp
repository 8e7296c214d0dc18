// TimeStr2UTC, the data server's reading of a database time text (local time) as
// seconds since 1970 UTC, in the test process: the channel touches nothing until
// it starts. Texts of every shape, the 32-bit range, times in a row across the
// changes of daylight saving time, and the repeated hour and half hour.

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/dataserver/ModbusDat0.h"
#include "tests/support/UnitValues.h"

namespace testsupport {
namespace {

class TimeTextTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    m_hadTz = tz != nullptr;
    if (m_hadTz) m_tz = tz;
    m_channel.reset(new CModbusDat0());
  }
  void TearDown() override {
    if (m_hadTz) {
      setenv("TZ", m_tz.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  int Convert(const std::string& text) { return m_channel->TimeStr2UTC(text); }

  std::unique_ptr<CModbusDat0> m_channel;
  bool m_hadTz = false;
  std::string m_tz;
};

TEST_F(TimeTextTest, TextsAsLocalTime) {
  struct Case {
    const char* text;
    long expected;
  } cases[] = {
      {"2016-05-12 13:45:00", Local(2016, 5, 12, 13, 45, 0)},
      {"2024-06-10 12:00:07", Local(2024, 6, 10, 12, 0, 7)},
      {"2016-05-12  13:45", Local(2016, 5, 12, 0, 13, 45)},      // two separators: hour 0
      {"2016--12 13:45:00", Local(2016, 0, 12, 13, 45, 0)},      // month 0: December before
      {"2016-05-12", Local(2016, 5, 12, 0, 0, 0)},
      {"2016-05", Local(2016, 5, 1, 0, 0, 0)},
      {"2016", Local(2016, 1, 1, 0, 0, 0)},
      {"", Local(1970, 1, 1, 0, 0, 0)},
      {"2016-05-12 13:45:30.9", Local(2016, 5, 12, 13, 45, 30)},  // truncated toward zero
      {"2016-05-12 13:45:1234567890", Local(2016, 5, 12, 13, 45, 123456789)},  // first 9 digits
      {"2016-05-12 13:45:00 trailing text", Local(2016, 5, 12, 13, 45, 0)},    // after six numbers
      {"2016-05-12T13:45:00", Local(2016, 5, 12, 45, 0, 0)},    // "12T13" reads as 12
      {"2016-13-40 25:61:61", Local(2016, 13, 40, 25, 61, 61)},  // normalised
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(static_cast<int>(c.expected), Convert(c.text));
  }
  EXPECT_EQ(Convert("2016-05-12 13:45:00") + 1, Convert("2016-05-12 13:45:01"));
}

// Times are 32-bit seconds on the wire and on the unit: past that range a text
// fails (-1) on every machine, as mktime does on the unit.
TEST_F(TimeTextTest, TimesPastThe32BitRangeFail) {
  setenv("TZ", "UTC0", 1);
  tzset();
  struct Case {
    const char* text;
    long long expected;
  } cases[] = {
      {"2038-01-19 03:14:07", 2147483647LL},
      {"2038-01-19 03:14:08", -1},
      {"2100-01-01 00:00:00", -1},
      {"1901-12-13 20:45:52", -2147483648LL},
      {"1901-12-13 20:45:51", -1},
      {"1970-01-01 00:00:00", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.expected, static_cast<long long>(Convert(c.text)));
  }
}

// Times in a row (as history records come) give what each gives alone, across the
// hours where daylight saving starts and ends and across a change of the zone.
TEST_F(TimeTextTest, TimesInARowGiveWhatEachGivesAlone) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  auto alone = [](const std::string& text) { return CModbusDat0().TimeStr2UTC(text); };
  // Berlin changes on the hour; Lord Howe Island by half an hour at 02:00, so an
  // hour there can hold a change.
  // Each day from the evening before: times oldest first and newest first (as a
  // history answer reads them), with texts in other spellings among them.
  struct Day {
    const char* zone;
    const char* before;
    const char* day;
  } const days[] = {{"Europe/Berlin", "2023-03-25", "2023-03-26"},
                    {"Europe/Berlin", "2023-10-28", "2023-10-29"},
                    {"Europe/Berlin", "2024-06-09", "2024-06-10"},
                    {"Europe/Berlin", "2024-12-31", "2025-01-01"},
                    {"Australia/Lord_Howe", "2023-04-01", "2023-04-02"},
                    {"Australia/Lord_Howe", "2023-09-30", "2023-10-01"}};
  for (const Day& d : days) {
    setenv("TZ", d.zone, 1);
    tzset();
    std::vector<std::string> texts;
    for (int minute = 22 * 60; minute < 29 * 60; minute += 7) {
      const char* day = minute < 24 * 60 ? d.before : d.day;
      const int m = minute % (24 * 60);
      for (int second : {0, 59}) {
        char text[40];
        snprintf(text, sizeof text, "%s %02d:%02d:%02d", day, m / 60, m % 60, second);
        texts.push_back(text);
      }
      if (minute % 5 == 0) texts.push_back(std::string(d.day) + " " + std::to_string(m / 60) + ":" + std::to_string(m % 60));
      if (minute % 11 == 0) texts.push_back(std::string(d.day) + " " + std::to_string(m / 60) + ":00:0.5");
    }
    for (bool newestFirst : {false, true}) {
      CModbusDat0 channel;
      for (size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = texts[newestFirst ? texts.size() - 1 - i : i];
        SCOPED_TRACE(std::string(d.zone) + " " + text + (newestFirst ? " (newest first)" : " (oldest first)"));
        ASSERT_EQ(alone(text), channel.TimeStr2UTC(text));
      }
    }
  }
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const int berlin = Convert("2024-06-10 12:00:00");
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(berlin + 2 * 3600, Convert("2024-06-10 12:00:00"));
  EXPECT_EQ(alone("2024-06-10 12:30:00"), Convert("2024-06-10 12:30:00"));
}

TEST_F(TimeTextTest, RepeatedHourTakesEarlierInstant) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  struct tm utc;
  memset(&utc, 0, sizeof utc);
  utc.tm_year = 2023 - 1900;
  utc.tm_mon = 9;
  utc.tm_mday = 29;
  utc.tm_hour = 0;
  utc.tm_min = 30;
  const long earlier = static_cast<long>(timegm(&utc));  // 02:30 CEST
  if (Local(2023, 10, 29, 12, 0, 0) != earlier + 10 * 3600 + 1800) {
    GTEST_SKIP() << "no Europe/Berlin zone (package tzdata)";
  }
  EXPECT_EQ(static_cast<int>(earlier), Convert("2023-10-29 02:30:00"));
  EXPECT_EQ(static_cast<int>(earlier - 3600), Convert("2023-10-29 01:30:00"));
  EXPECT_EQ(static_cast<int>(earlier + 2 * 3600), Convert("2023-10-29 03:30:00"));
  // Summer and winter times away from the change.
  EXPECT_EQ(static_cast<int>(earlier - 86400L * 10), Convert("2023-10-19 02:30:00"));
  EXPECT_EQ(static_cast<int>(earlier + 86400L * 10 + 3600), Convert("2023-11-08 02:30:00"));
}

// Lord Howe Island sets its clock back by half an hour (02:00 to 01:30): a time in
// the repeated half hour is its earlier instant, whatever was converted before it.
TEST_F(TimeTextTest, RepeatedHalfHourTakesEarlierInstantAfterAnyOtherTime) {
  setenv("TZ", "Australia/Lord_Howe", 1);
  tzset();
  const int earlier = 1680360300;  // 2023-04-01 14:45:00 UTC, 01:45 at +11:00
  if (Local(2023, 4, 2, 12, 0, 0) != earlier + 10 * 3600 + 900 + 1800) GTEST_SKIP() << "no Australia/Lord_Howe (package tzdata)";
  for (const char* before : {"2023-04-02 00:00:00", "2023-04-02 05:00:00", "2023-01-01 00:00:00",
                             "2023-07-01 00:00:00", "2023-04-02 01:45:00"}) {
    SCOPED_TRACE(before);
    CModbusDat0().TimeStr2UTC(before);
    EXPECT_EQ(earlier, CModbusDat0().TimeStr2UTC("2023-04-02 01:45:00"));
    EXPECT_EQ(earlier - 900, CModbusDat0().TimeStr2UTC("2023-04-02 01:30:00"));
    EXPECT_EQ(earlier + 2700, CModbusDat0().TimeStr2UTC("2023-04-02 02:00:00"));
  }
}

}  // namespace
}  // namespace testsupport
