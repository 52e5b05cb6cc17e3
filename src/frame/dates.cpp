#include "dates.h"

#include <chrono>

#include "platform.h"

namespace quilvar {

namespace {

using namespace std::chrono;

constexpr int64_t kSecondsPerDay = 86400;

// The Gregorian calendar repeats every 400 years, which are exactly this many days; the
// years of a DateValue reach far past what std::chrono::year holds, so they are brought
// into the cycle that starts at 2000 and counted back out.
constexpr int64_t kCycleYears = 400;
constexpr int64_t kCycleDays = 146097;
constexpr int64_t kCycleStart = 2000;
constexpr int64_t kDaysTo2000 = 10957;

// The range an entry's MS-DOS date and time fields can hold: 1980-01-01 00:00:00 to
// 2107-12-31 23:59:58 (seconds are stored halved).
constexpr DateValue kFirstEntryDate = 315532800;
constexpr DateValue kLastEntryDate = 4354819198;

static_assert(sys_days(year(2000) / January / 1).time_since_epoch().count() == kDaysTo2000);
static_assert(sys_days(year(2400) / January / 1) - sys_days(year(2000) / January / 1) == days(kCycleDays));

constexpr int64_t FloorDivide(int64_t value, int64_t by) { return value / by - (value % by < 0 ? 1 : 0); }

}  // namespace

DateValue MakeDate(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second) {
    if (year <= 0 || month < 1 || month > 12 || day < 1 || day > 31) return kNoDate;
    if (static_cast<uint32_t>(second) > 59 || static_cast<uint32_t>(minute) > 59 || static_cast<uint32_t>(hour) > 23)
        return kNoDate;
    const int64_t cycles = FloorDivide(year - kCycleStart, kCycleYears);
    const year_month_day date{std::chrono::year(static_cast<int>(year - cycles * kCycleYears)),
                              std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok()) return kNoDate;  // April 31, February 29 outside a leap year
    const int64_t days = sys_days(date).time_since_epoch().count() + cycles * kCycleDays;
    const DateValue value = days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
    // Every DateValue is non-negative, so that kNoDate stays apart from all dates.
    return value < 0 ? kNoDate : value;
}

DateFields SplitDate(DateValue date) {
    DateFields fields;
    if (date < 0) return fields;
    const int64_t days = date / kSecondsPerDay;
    const int64_t secondOfDay = date % kSecondsPerDay;
    const int64_t cycles = FloorDivide(days - kDaysTo2000, kCycleDays);
    const sys_days inCycle{std::chrono::days(days - cycles * kCycleDays)};
    const year_month_day calendar(inCycle);
    fields.year = static_cast<int32_t>(static_cast<int>(calendar.year()) + cycles * kCycleYears);
    fields.month = static_cast<int32_t>(static_cast<unsigned>(calendar.month()));
    fields.day = static_cast<int32_t>(static_cast<unsigned>(calendar.day()));
    fields.hour = static_cast<int32_t>(secondOfDay / 3600);
    fields.minute = static_cast<int32_t>(secondOfDay / 60 % 60);
    fields.second = static_cast<int32_t>(secondOfDay % 60);
    fields.dayOfWeek = static_cast<int32_t>(weekday(inCycle).c_encoding());
    return fields;
}

DateValue CurrentDate() {
    const platform::LocalTime now = platform::LocalTimeNow();
    return MakeDate(now.year, now.month, now.day, now.hour, now.minute, now.second);
}

namespace {

DateValue DateOf(const std::optional<platform::LocalTime> &time) {
    return time ? MakeDate(time->year, time->month, time->day, time->hour, time->minute, time->second) : kNoDate;
}

}  // namespace

bool GetFileDate(std::string_view path, DateValue &date) {
    std::optional<platform::LocalTime> time;
    if (!platform::ReadLastWriteTime(path, time)) return false;
    date = DateOf(time);
    return true;
}

bool FileDateOf(const platform::File::Facts &facts, DateValue &date) {
    if (!facts.dated) return false;
    date = DateOf(facts.lastWrite);
    return true;
}

DateFields ToEntryDate(DateValue date) {
    // An entry's fields would wrap a year outside their range into a wrong one.
    if (date < kFirstEntryDate) date = kFirstEntryDate;
    if (date > kLastEntryDate) date = kLastEntryDate;
    return SplitDate(date);
}

DateValue FromEntryDate(const DateFields &fields) {
    // Extracted files get whole minutes, whatever the entry's seconds say.
    return MakeDate(fields.year, fields.month, fields.day, fields.hour, fields.minute, 0);
}

zip_fileinfo EntryFields(DateValue date, uint32_t attributes) {
    const DateFields entryDate = ToEntryDate(date);
    zip_fileinfo fields{};
    fields.tmz_date.tm_sec = entryDate.second;
    fields.tmz_date.tm_min = entryDate.minute;
    fields.tmz_date.tm_hour = entryDate.hour;
    fields.tmz_date.tm_mday = entryDate.day;
    fields.tmz_date.tm_mon = entryDate.month - 1;
    fields.tmz_date.tm_year = entryDate.year;
    fields.dosDate = 0;  // minizip takes the date from the fields
    fields.internal_fa = 0;
    fields.external_fa = attributes;
    return fields;
}

DateValue EntryDate(const tm_unz &fields) {
    DateFields date;
    date.year = fields.tm_year;
    // A month that cannot be counted from 1 forms no date.
    date.month = fields.tm_mon < 0 || fields.tm_mon > 11 ? 0 : fields.tm_mon + 1;
    date.day = fields.tm_mday;
    date.hour = fields.tm_hour;
    date.minute = fields.tm_min;
    date.second = fields.tm_sec;
    return FromEntryDate(date);
}

}  // namespace quilvar
