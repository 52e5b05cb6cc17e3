/*
 * Checks date values, which count seconds from 1970-01-01 00:00:00 on a clock without a zone, as
 * they are built from calendar fields, split back, stamped on files and carried through ZIP
 * entries. The tables hold plain Date rows; Make turns a row into a DateValue and Describe turns
 * it into failure text. The file tests share a fixture that owns a temporary folder with one file:
 * they set its time in UTC and read it back as a local date, or go the other way. The zone tests
 * must set the process's time zone in SetUp, before any conversion takes place. The last tests use
 * minizip's field structs, and finally a real archive on disk.
 */
#include "dates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "file_extractor.h"
#include "file_writer.h"
#include "internal_steps.h"
#include "temp_dir.h"
#include "test_platform.h"

namespace fs = std::filesystem;
using quilvar::DateValue;
using quilvar::kNoDate;
using quilvar::MakeDate;
using quilvar::test::TempDir;

namespace {

struct Date {
    int32_t year, month, day, hour, minute, second;
};

// The fields go on unchecked, so a row that forms no date reaches MakeDate exactly as it is
// written in its table.
DateValue Make(const Date &d) { return MakeDate(d.year, d.month, d.day, d.hour, d.minute, d.second); }

// Works on the raw fields and not on the DateValue, so a refused row can still be named. Nothing
// is padded: 2009, 8, 17, 8, 5, 3 reads "2009-8-17 8:5:3".
std::string Describe(const Date &d) {
    return std::to_string(d.year) + "-" + std::to_string(d.month) + "-" + std::to_string(d.day) + " " +
           std::to_string(d.hour) + ":" + std::to_string(d.minute) + ":" + std::to_string(d.second);
}

// ---- MakeDate and SplitDate ------------------------------------------------------------

TEST(MakeDate, SecondsSince1970OnAClockWithoutZone) {
    // The values can be worked out as days times 86400. 1970-03-01 is 31 + 28 = 59 days on;
    // 1980-01-01 is ten years of 365 days plus the leap days of 1972 and 1976, and 3652 * 86400 =
    // 315532800. 2147483647 is the highest int32_t, so the row one second later fails if a step of
    // the sum is kept in 32 bits.
    const struct {
        Date date;
        DateValue value;
    } cases[] = {
        {{1970, 1, 1, 0, 0, 0}, 0},
        {{1970, 1, 1, 0, 0, 1}, 1},
        {{1970, 1, 1, 1, 0, 0}, 3600},
        {{1970, 1, 1, 23, 59, 59}, 86399},
        {{1970, 3, 1, 0, 0, 0}, 59 * 86400},
        {{1980, 1, 1, 0, 0, 0}, 315532800},
        {{2000, 2, 29, 0, 0, 0}, 951782400},
        {{2009, 8, 17, 8, 57, 30}, 1250499450},
        {{2038, 1, 19, 3, 14, 7}, 2147483647},
        // Past the 32-bit range.
        {{2038, 1, 19, 3, 14, 8}, 2147483648},
        {{2040, 2, 29, 12, 0, 0}, 2214129600},
        {{2100, 3, 1, 0, 0, 0}, 4107542400},
        {{2107, 12, 31, 23, 59, 58}, 4354819198},
        {{2400, 2, 29, 0, 0, 0}, 13574563200},
    };
    for (const auto &c : cases) EXPECT_EQ(Make(c.date), c.value) << Describe(c.date);
}

TEST(MakeDate, FieldsThatFormNoDateAreRefused) {
    // With fields at the ends of int32_t, arithmetic done before the range check would overflow:
    // kMin hours times 3600 does not fit in 32 bits.
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    // One bad field refuses the whole date. Nothing is carried into the next unit: 30 February
    // does not become a day in March, and hour 24 does not become the next morning.
    const Date refused[] = {
        {1900, 2, 29, 0, 0, 0},  // divisible by 100, not by 400
        {2100, 2, 29, 0, 0, 0},
        {2009, 2, 29, 0, 0, 0},
        {2009, 2, 30, 0, 0, 0},
        {2000, 2, 30, 0, 0, 0},
        {2009, 2, 31, 0, 0, 0},
        {2009, 4, 31, 0, 0, 0},
        {2009, 6, 31, 0, 0, 0},
        {2009, 9, 31, 0, 0, 0},
        {2009, 11, 31, 0, 0, 0},
        {2009, 1, 1, 24, 0, 0},
        {2009, 1, 1, 0, 60, 0},
        {2009, 1, 1, 0, 0, 60},
        {2009, 1, 1, -1, 0, 0},  // negative fields are refused, not carried
        {2009, 1, 1, 0, -1, 0},
        {2009, 1, 1, 0, 0, -1},
        {2009, 1, 1, kMin, kMin, kMin},
        {2009, 0, 1, 0, 0, 0},
        {2009, 13, 1, 0, 0, 0},
        {2009, -1, 1, 0, 0, 0},
        {2009, 1, 0, 0, 0, 0},
        {2009, 1, 32, 0, 0, 0},
        {2009, 12, kMax, 0, 0, 0},
        {0, 1, 1, 0, 0, 0},
        {-2009, 1, 1, 0, 0, 0},
        {kMin, 2, 29, 0, 0, 0},
        {1969, 12, 31, 23, 59, 59},  // before 1970
        {1, 1, 1, 0, 0, 0},
        // Several faults at once: refused whichever is looked at first.
        {2009, 4, 31, 99, 0, 0},
        {2009, 2, 30, 0, 0, 99},
        {0, 13, 32, 24, 60, 60},
    };
    for (const auto &d : refused) EXPECT_EQ(Make(d), kNoDate) << Describe(d);
}

TEST(MakeDate, OnlyFebruaryCaresAboutLeapYears) {
    // Each of the seven months with 31 days appears with its 31st, and 29 January 2009 shows that
    // the leap year rule is not applied outside February.
    const Date valid[] = {
        {2000, 2, 29, 0, 0, 0}, {2004, 2, 29, 0, 0, 0}, {2400, 2, 29, 0, 0, 0},  {2009, 1, 29, 0, 0, 0},
        {2100, 3, 29, 0, 0, 0}, {2009, 1, 31, 0, 0, 0}, {2009, 3, 31, 0, 0, 0},  {2009, 5, 31, 0, 0, 0},
        {2009, 7, 31, 0, 0, 0}, {2009, 8, 31, 0, 0, 0}, {2009, 10, 31, 0, 0, 0}, {2009, 12, 31, 23, 59, 59},
        {2009, 4, 30, 0, 0, 0}, {2009, 2, 28, 0, 0, 0},
    };
    for (const auto &d : valid) EXPECT_NE(Make(d), kNoDate) << Describe(d);
    // 2000 is divisible by 400, so 29 February lies between the two dates and they are two days
    // apart, 172800 seconds. 2100 has no such day, so the next line expects one day, 86400.
    EXPECT_EQ(Make({2000, 3, 1, 0, 0, 0}) - Make({2000, 2, 28, 0, 0, 0}), 2 * 86400);
    EXPECT_EQ(Make({2100, 3, 1, 0, 0, 0}) - Make({2100, 2, 28, 0, 0, 0}), 86400);
}

struct SplitCase {
    Date date;
    // Counts from Sunday as 0: 1970-01-01 was a Thursday, 4, and 2000-01-01 a Saturday, 6.
    int32_t dayOfWeek;
};

TEST(SplitDate, FieldsAndDayOfTheWeek) {
    const SplitCase cases[] = {
        {{1970, 1, 1, 0, 0, 0}, 4},     {{2000, 1, 1, 0, 0, 0}, 6},   {{2000, 2, 29, 13, 5, 9}, 2},
        {{2009, 8, 17, 8, 57, 30}, 1},  {{2038, 1, 19, 3, 14, 7}, 2}, {{2038, 1, 19, 3, 14, 8}, 2},
        {{2100, 2, 28, 23, 59, 59}, 0}, {{2100, 3, 1, 0, 0, 0}, 1},   {{2107, 12, 31, 23, 59, 58}, 6},
        {{2400, 2, 29, 12, 0, 0}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(Describe(c.date));
        // The row goes through Make first, so the six fields must come back as they went in; only
        // the weekday is checked against a number of its own.
        const quilvar::DateFields f = quilvar::SplitDate(Make(c.date));
        EXPECT_EQ(f.year, c.date.year);
        EXPECT_EQ(f.month, c.date.month);
        EXPECT_EQ(f.day, c.date.day);
        EXPECT_EQ(f.hour, c.date.hour);
        EXPECT_EQ(f.minute, c.date.minute);
        EXPECT_EQ(f.second, c.date.second);
        EXPECT_EQ(f.dayOfWeek, c.dayOfWeek);
    }
}

TEST(SplitDate, NegativeValuesGiveZeros) {
    // A month and a day of 0 form no date, so the zeros cannot be taken for 1970-01-01. The lowest
    // value is included because it has no positive counterpart and cannot simply be negated.
    for (const DateValue value : {kNoDate, DateValue{-86400}, std::numeric_limits<DateValue>::min()}) {
        const quilvar::DateFields f = quilvar::SplitDate(value);
        EXPECT_EQ(f.year, 0);
        EXPECT_EQ(f.month, 0);
        EXPECT_EQ(f.day, 0);
        EXPECT_EQ(f.hour, 0);
        EXPECT_EQ(f.minute, 0);
        EXPECT_EQ(f.second, 0);
        EXPECT_EQ(f.dayOfWeek, 0);
    }
}

TEST(SplitDate, EveryValueFrom1970To2110RoundTripsThroughMakeDate) {
    // A stride that is not a whole number of days or hours, so each field takes many values.
    const DateValue end = Make({2110, 1, 1, 0, 0, 0});
    // Both start at -1, which marks the first pass: it has no earlier day to compare with.
    int32_t previousDay = -1;
    DateValue previousDays = -1;
    // Each step is 3 days, 1 hour and 7 seconds, 262807 seconds, so the time of day shifts on
    // every pass. That samples some 16800 values up to 2110, the missing leap day of 2100 among
    // the years crossed.
    for (DateValue value = 0; value < end; value += 86400 * 3 + 3607) {
        const quilvar::DateFields f = quilvar::SplitDate(value);
        // An ASSERT, so the first wrong value ends the test instead of thousands of them being
        // reported.
        ASSERT_EQ(MakeDate(f.year, f.month, f.day, f.hour, f.minute, f.second), value)
            << f.year << "-" << f.month << "-" << f.day;
        const DateValue days = value / 86400;
        if (previousDays >= 0) {
            // The weekday must move on by the whole days passed, 3, or 4 when the extra hour
            // crosses midnight. From Thursday, 4, the first step gives (4 + 3) % 7 = 0, a Sunday.
            ASSERT_EQ(f.dayOfWeek, (previousDay + (days - previousDays)) % 7)
                << f.year << "-" << f.month << "-" << f.day;
        }
        previousDay = f.dayOfWeek;
        previousDays = days;
    }
}

// ---- The clock and file times ----------------------------------------------------------

int64_t UnixSecondsNow() {
    // The cast cuts the fraction off, so the result is the second already begun, not the nearest
    // one.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A file whose last-write time the tests set and read as the system holds it (UTC).
class FileClock : public ::testing::Test {
protected:
    // Must stay above file, whose initializer writes through it: members are initialized in the
    // order of their declaration.
    TempDir dir;
    const std::string file = dir.WriteFile("timed.txt", "x");

    // The DateValue of the file dated by the system at a UTC time.
    DateValue DateAt(int64_t unixSeconds, int64_t nanoseconds = 0) {
        // These checks are EXPECTs because an ASSERT returns without a value and does not compile
        // in a function that returns one.
        EXPECT_TRUE(quilvar::test::SetWriteTime(file, unixSeconds, nanoseconds));
        // No check names -2 as a result, so a GetFileDate that reported success without setting
        // the date would show.
        DateValue date = -2;
        // True means that the time could be read, not that it forms a date: a file dated before
        // 1970 still gives true, with kNoDate.
        EXPECT_TRUE(quilvar::GetFileDate(file, date));
        return date;
    }
    // The file's UTC time, whole seconds; -1 when it has a fraction of a second.
    int64_t UnixSecondsOfFile() {
        int64_t seconds = 0, nanoseconds = 0;
        EXPECT_TRUE(quilvar::test::WriteTime(file, seconds, nanoseconds));
        return nanoseconds == 0 ? seconds : -1;
    }
};

TEST_F(FileClock, CurrentDateIsTheLocalWallClockTimeNow) {
    // The file is stamped with the present UTC time before and after the call, and GetFileDate
    // turns both into local dates. CurrentDate is thus held between two bounds without the test
    // working out the zone's offset.
    const DateValue before = DateAt(UnixSecondsNow());
    const DateValue now = quilvar::CurrentDate();
    const DateValue after = DateAt(UnixSecondsNow());
    ASSERT_NE(before, kNoDate);
    // One second of slack on each side, as the readings need not change second at the same
    // instant.
    EXPECT_GE(now, before - 1);
    EXPECT_LE(now, after + 1);
}

TEST_F(FileClock, DateValuesRoundTripInAnyZone) {
    const Date dates[] = {
        {1980, 1, 1, 0, 0, 0},      {2009, 8, 17, 8, 57, 31}, {2038, 1, 19, 3, 14, 8},
        {2107, 12, 31, 23, 59, 59}, {2400, 2, 29, 12, 0, 0},
    };
    for (const auto &d : dates) {
        SCOPED_TRACE(Describe(d));
        // The date is turned from local time to UTC here and back below, so the zone's offset
        // cancels out and the test can run in whatever zone is set.
        quilvar::test::SetFileDate(file, Make(d));
        EXPECT_NE(UnixSecondsOfFile(), -1);  // whole seconds
        DateValue read = kNoDate;
        ASSERT_TRUE(quilvar::GetFileDate(file, read));
        EXPECT_EQ(read, Make(d));
    }
}

TEST_F(FileClock, TimesOutsideEitherRangeAreRefused) {
    // A known time to fall back on, 2009-08-17 08:57:30 UTC. Each refused call below must leave it
    // in place, and as it is compared in UTC the zone plays no part.
    ASSERT_TRUE(quilvar::test::SetWriteTime(file, 1250499450));
    // Past the last file time (30828-09-14), or no date at all: the file keeps its time.
    for (const DateValue refused : {kNoDate, std::numeric_limits<DateValue>::min(), Make({65535, 1, 1, 0, 0, 0}),
                                    Make({100000, 1, 1, 0, 0, 0})}) {
        quilvar::test::SetFileDate(file, refused);
        EXPECT_EQ(UnixSecondsOfFile(), 1250499450) << "after " << refused;
    }
    // A file dated long before 1970 has no DateValue.
    EXPECT_EQ(DateAt(-1000000000), kNoDate);
}

// Runs under a zone with daylight saving, so that the offset of the moment converted and the
// offset in effect now differ for half of the year.
class DateInDaylightSavingZone : public FileClock {
protected:
    void SetUp() override {
        // In a POSIX zone string the sign is reversed: -1 is one hour east of UTC. Daylight saving
        // runs from the last Sunday in March to the last Sunday in October, ending at 3 o'clock. A
        // skip in SetUp keeps the test's body from running.
        if (!quilvar::test::SetTimeZone("CET-1CEST,M3.5.0,M10.5.0/3"))
            GTEST_SKIP() << "this build's tests cannot change the time zone (Windows takes it from the system)";
    }
    // The zone belongs to the whole process and would otherwise stay in force for the tests that
    // run later.
    void TearDown() override { quilvar::test::SetTimeZone("UTC"); }
};

TEST_F(DateInDaylightSavingZone, BothDirectionsUseTheOffsetInEffectNow) {
    // Make knows no zone, so its result can serve directly as the UTC seconds of noon on that day.
    const int64_t winter = Make({2009, 1, 15, 12, 0, 0});
    const int64_t summer = Make({2009, 7, 15, 12, 0, 0});
    // The operands may be evaluated in either order, so a tick between the two readings makes the
    // difference one second too small or too large. That is why 3599 and 7201 are let through.
    const int64_t offsetNow = quilvar::CurrentDate() - UnixSecondsNow();
    EXPECT_TRUE(offsetNow >= 3599 && offsetNow <= 7201) << offsetNow;  // CET or CEST, give or take a tick

    // Local date minus UTC time is the offset that was applied. On a run in July both dates get
    // 7200, so noon UTC in January reads as 14:00, although clocks then showed 13:00.
    const int64_t winterOffset = DateAt(winter) - winter;
    const int64_t summerOffset = DateAt(summer) - summer;
    EXPECT_TRUE(winterOffset == 3600 || winterOffset == 7200) << winterOffset;
    EXPECT_EQ(summerOffset, winterOffset);
    EXPECT_NEAR(static_cast<double>(offsetNow), static_cast<double>(winterOffset), 1.0);

    for (const int64_t time : {winter, summer}) {
        // The fraction of a second is dropped; the whole seconds come back exactly.
        const DateValue date = DateAt(time);
        EXPECT_EQ(DateAt(time, 999999999), date);
        // The file still holds the 999999999 nanoseconds set above, so the stamp must clear them
        // as well: UnixSecondsOfFile gives -1 while a fraction is left.
        quilvar::test::SetFileDate(file, date);
        EXPECT_EQ(UnixSecondsOfFile(), time);
    }
}

// With an offset of 0 a date value equals the file's Unix time, so the test can compare plain
// numbers.
class DateInUtcZone : public FileClock {
protected:
    void SetUp() override {
        if (!quilvar::test::SetTimeZone("UTC"))
            GTEST_SKIP() << "this build's tests cannot change the time zone (Windows takes it from the system)";
    }
};

TEST_F(DateInUtcZone, DateValuesAreUnixTimesAndNothingBefore1970) {
    EXPECT_EQ(DateAt(0), 0);
    // One nanosecond before 1970. The time must be taken as second -1; rounding towards zero would
    // make it the valid date 0.
    EXPECT_EQ(DateAt(-1, 999999999), kNoDate);
    EXPECT_EQ(DateAt(2147483648), 2147483648);
    quilvar::test::SetFileDate(file, 0);
    EXPECT_EQ(UnixSecondsOfFile(), 0);
    // 2107-12-31 23:59:59, far beyond 32 bits signed.
    quilvar::test::SetFileDate(file, 4354819199);
    EXPECT_EQ(UnixSecondsOfFile(), 4354819199);

    const int64_t before = UnixSecondsNow();
    const DateValue now = quilvar::CurrentDate();
    EXPECT_GE(now, before);
    EXPECT_LE(now, UnixSecondsNow());
}

// ---- A file's date ---------------------------------------------------------------------

class FileDate : public ::testing::Test {
protected:
    // This fixture sets no zone: its tests compare a date written with the date read back, and
    // both go through the same offset.
    TempDir dir;
    const std::string file = dir.WriteFile("dated.txt", "x");
};

TEST_F(FileDate, WrittenDateReadsBackToTheSecondAndLeavesLastAccessAlone) {
    const Date dates[] = {
        {1980, 1, 1, 0, 0, 0},
        {2009, 8, 17, 8, 57, 31},
        {2038, 1, 19, 3, 14, 8},
        {2099, 12, 31, 23, 59, 59},
    };
    // The access time is put at a fixed moment in the past, so that a date call which rewrote it,
    // even with the present time, would be noticed.
    ASSERT_TRUE(quilvar::test::SetAccessTime(file, 1000000000));  // 2001-09-09
    for (const auto &d : dates) {
        SCOPED_TRACE(Describe(d));
        quilvar::test::SetFileDate(file, Make(d));
        DateValue read = kNoDate;
        ASSERT_TRUE(quilvar::GetFileDate(file, read));
        EXPECT_EQ(read, Make(d));
        EXPECT_EQ(quilvar::test::AccessTime(file), 1000000000);
    }
}

TEST_F(FileDate, FileDatedZeroIsStillReadable) {
    // 0 is a real date, the first second of 1970 in local time, and must not be mistaken for "no
    // date". East of UTC the file's own time is then negative: one hour east it is -3600.
    quilvar::test::SetFileDate(file, 0);
    DateValue read = kNoDate;
    ASSERT_TRUE(quilvar::GetFileDate(file, read));
    EXPECT_EQ(read, 0);
}

TEST_F(FileDate, MissingFilesAndDirectoriesHaveNoDate) {
    DateValue read = 0;
    EXPECT_FALSE(quilvar::GetFileDate(dir / "missing.txt", read));
    // A directory has a last-write time too, yet it is refused: dates are for files alone.
    EXPECT_FALSE(quilvar::GetFileDate(dir.Path().string(), read));
    EXPECT_FALSE(quilvar::GetFileDate("", read));
}

TEST_F(FileDate, NoDateAndUnopenablePathsChangeNothing) {
    const DateValue date = Make({2009, 8, 17, 8, 57, 30});
    quilvar::test::SetFileDate(file, date);
    // -2 is among them because each negative value has to be refused, not just kNoDate.
    for (const DateValue refused :
         {kNoDate, DateValue{-2}, std::numeric_limits<DateValue>::min(), Make({65535, 1, 1, 0, 0, 0})}) {
        quilvar::test::SetFileDate(file, refused);
        DateValue read = kNoDate;
        ASSERT_TRUE(quilvar::GetFileDate(file, read));
        EXPECT_EQ(read, date) << "after " << refused;
    }

    // Stamping a file that is not there must not create it.
    quilvar::test::SetFileDate(dir / "missing.txt", date);
    EXPECT_FALSE(fs::exists(dir.Path() / "missing.txt"));
    fs::create_directory(dir.Path() / "sub");
    // The directory's time is compared only with itself, so the epoch of the file clock does not
    // matter.
    const auto directoryTime = fs::last_write_time(dir.Path() / "sub");
    quilvar::test::SetFileDate(dir / "sub", date);
    EXPECT_EQ(fs::last_write_time(dir.Path() / "sub"), directoryTime);
}

// ---- An entry's date fields ------------------------------------------------------------

// The fields as the writer hands them to minizip.
void ExpectEntryFields(DateValue date, const Date &expected) {
    const tm_zip fields = quilvar::EntryFields(date, 0).tmz_date;
    EXPECT_EQ(fields.tm_year, expected.year);
    // minizip counts months from 0, so August, 8 in a Date, is 7 here. The year is the full
    // number.
    EXPECT_EQ(fields.tm_mon, expected.month - 1);
    EXPECT_EQ(fields.tm_mday, expected.day);
    EXPECT_EQ(fields.tm_hour, expected.hour);
    EXPECT_EQ(fields.tm_min, expected.minute);
    EXPECT_EQ(fields.tm_sec, expected.second);
}

TEST(EntryDate, WrittenFieldsKeptInsideWhatAnEntryCanHold) {
    // An entry stores its year in 7 bits counted from 1980, so the last is 1980 + 127 = 2107, and
    // its seconds in steps of two, so the last is 58.
    constexpr Date kFirst = {1980, 1, 1, 0, 0, 0};
    constexpr Date kLast = {2107, 12, 31, 23, 59, 58};
    // Dates outside the range move to its nearer end, and values that are no date go to the first
    // one. An odd second inside the range stays odd in these fields, as 1980-01-01 00:00:01 shows;
    // only 23:59:59 on the last day is cut to 58.
    const struct {
        DateValue date;
        Date fields;
    } cases[] = {
        {Make({2009, 8, 17, 8, 57, 30}), {2009, 8, 17, 8, 57, 30}},
        {Make({2040, 2, 29, 12, 34, 56}), {2040, 2, 29, 12, 34, 56}},
        {Make(kFirst), kFirst},
        {Make({1980, 1, 1, 0, 0, 1}), {1980, 1, 1, 0, 0, 1}},
        {Make({1979, 12, 31, 23, 59, 59}), kFirst},
        {0, kFirst},
        {kNoDate, kFirst},
        {std::numeric_limits<DateValue>::min(), kFirst},
        {Make(kLast), kLast},
        {Make({2107, 12, 31, 23, 59, 59}), kLast},
        {Make({2108, 1, 1, 0, 0, 0}), kLast},
        {Make({3000, 6, 1, 0, 0, 0}), kLast},
        {std::numeric_limits<DateValue>::max(), kLast},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("date value " + std::to_string(c.date));
        ExpectEntryFields(c.date, c.fields);
    }
}

// Takes its arguments in the order of the struct, seconds first and the month from 0: (30, 57, 8,
// 17, 7, 2009) is 17 August 2009, 08:57:30. It shares its name with quilvar::EntryFields, which
// goes the other way, so calls to that one need the namespace.
tm_unz EntryFields(int sec, int min, int hour, int mday, int mon, int year) {
    tm_unz fields{};
    fields.tm_sec = sec;
    fields.tm_min = min;
    fields.tm_hour = hour;
    fields.tm_mday = mday;
    fields.tm_mon = mon;
    fields.tm_year = year;
    return fields;
}

TEST(EntryDate, RestoredWithSecondsZero) {
    EXPECT_EQ(quilvar::EntryDate(EntryFields(30, 57, 8, 17, 7, 2009)), Make({2009, 8, 17, 8, 57, 0}));
    // The seconds are dropped without being checked, so 99 or -1 does not turn a good date into
    // none.
    EXPECT_EQ(quilvar::EntryDate(EntryFields(99, 57, 8, 17, 7, 2009)), Make({2009, 8, 17, 8, 57, 0}));
    EXPECT_EQ(quilvar::EntryDate(EntryFields(-1, 0, 0, 1, 0, 1980)), Make({1980, 1, 1, 0, 0, 0}));
    EXPECT_EQ(quilvar::EntryDate(EntryFields(58, 59, 23, 31, 11, 2107)), Make({2107, 12, 31, 23, 59, 0}));
}

TEST(EntryDate, ImpossibleFieldsFormNoDate) {
    constexpr int kMax = std::numeric_limits<int>::max();
    constexpr int kMin = std::numeric_limits<int>::min();
    // Month 12 is one past December, and (30, 1, 2008) is 30 February in a leap year. kMax as the
    // month must be refused before 1 is added to it, as the sum would overflow.
    const tm_unz impossible[] = {
        EntryFields(0, 0, 0, 1, 12, 2009),   EntryFields(0, 0, 0, 1, -1, 2009), EntryFields(0, 0, 0, 1, kMax, 2009),
        EntryFields(0, 0, 0, 1, kMin, 2009), EntryFields(0, 0, 0, 0, 0, 2009),  EntryFields(0, 0, 0, 32, 0, 2009),
        EntryFields(0, 0, 0, 30, 1, 2008),   EntryFields(0, 0, 0, 31, 3, 2009), EntryFields(0, 0, 24, 1, 0, 2009),
        EntryFields(0, 60, 0, 1, 0, 2009),   EntryFields(0, 0, 0, 1, 0, 0),     EntryFields(0, 0, 0, 1, 0, 1969),
        EntryFields(0, 0, 0, 0, 0, 0),
    };
    for (const auto &f : impossible)
        EXPECT_EQ(quilvar::EntryDate(f), kNoDate)
            << f.tm_year << "-" << f.tm_mon << "-" << f.tm_mday << " " << f.tm_hour << ":" << f.tm_min;
}

TEST(EntryDate, DatesSurviveAnArchive) {
    // The two limits of an entry combined: 3000-01-01 is first moved back to 2107-12-31 23:59:58,
    // and then loses its seconds on the way out.
    const struct {
        DateValue written;
        DateValue restored;
    } cases[] = {
        {Make({2009, 8, 17, 8, 57, 30}), Make({2009, 8, 17, 8, 57, 0})},
        {Make({1975, 5, 5, 5, 5, 5}), Make({1980, 1, 1, 0, 0, 0})},
        {Make({2040, 2, 29, 12, 34, 56}), Make({2040, 2, 29, 12, 34, 0})},
        {Make({3000, 1, 1, 0, 0, 0}), Make({2107, 12, 31, 23, 59, 0})},
    };
    TempDir dir;
    const std::string archive = quilvar::test::SystemPath(dir / "dates.zip");
    zipFile zip = zipOpen(archive.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    for (const auto &c : cases) {
        const zip_fileinfo info = quilvar::EntryFields(c.written, 0);
        const std::string name = std::to_string(c.written);
        EXPECT_EQ(zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9),
                  ZIP_OK);
        EXPECT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    // The central directory is written here, so the archive can only be opened for reading
    // afterwards.
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);

    unzFile unzip = unzOpen(archive.c_str());
    ASSERT_NE(unzip, nullptr);
    std::vector<DateValue> restored;
    // The walk follows the directory, which keeps the order of writing, so results match the table
    // by position. An error also ends the loop and shows as a list that is too short.
    for (int result = unzGoToFirstFile(unzip); result == UNZ_OK; result = unzGoToNextFile(unzip)) {
        unz_file_info info;
        EXPECT_EQ(unzGetCurrentFileInfo(unzip, &info, nullptr, 0, nullptr, 0, nullptr, 0), UNZ_OK);
        restored.push_back(quilvar::EntryDate(info.tmu_date));
    }
    unzClose(unzip);
    std::vector<DateValue> expected;
    for (const auto &c : cases) expected.push_back(c.restored);
    EXPECT_EQ(restored, expected);
}

}  // namespace
