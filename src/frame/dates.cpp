#include "dates.h"

#include <limits>

#include "civil_calendar.h"

namespace quilvar {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// The range an entry's MS-DOS date and time fields can hold: 1980-01-01 00:00:00 to
// 2107-12-31 23:59:58 (seconds are stored halved).
constexpr DateValue kFirstEntryDate = 315532800;
constexpr DateValue kLastEntryDate = 4354819198;

}  // namespace

DateValue MakeDate(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second) {
    if (day == 31 && (month == 4 || month == 6 || month == 9 || month == 11)) return kNoDate;
    if (month == 2 && (day > 29 || (day == 29 && !IsLeapYear(year)))) return kNoDate;
    if (static_cast<uint32_t>(second) > 59 || static_cast<uint32_t>(minute) > 59 || static_cast<uint32_t>(hour) > 23)
        return kNoDate;
    if (day < 1 || day > 31 || month < 1 || month > 12) return kNoDate;
    if (year <= 0) return kNoDate;
    const DateValue date = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
    // Every DateValue is non-negative, so that kNoDate stays apart from all dates.
    return date < 0 ? kNoDate : date;
}

DateFields SplitDate(DateValue date) {
    DateFields fields;
    if (date < 0) return fields;
    const int64_t days = date / kSecondsPerDay;
    const int64_t secondOfDay = date % kSecondsPerDay;
    const CivilDate civil = CivilFromDays(days);
    fields.year = static_cast<int32_t>(civil.year);
    fields.month = civil.month;
    fields.day = civil.day;
    fields.hour = static_cast<int32_t>(secondOfDay / 3600);
    fields.minute = static_cast<int32_t>(secondOfDay / 60 % 60);
    fields.second = static_cast<int32_t>(secondOfDay % 60);
    fields.dayOfWeek = static_cast<int32_t>((days + 4) % 7);  // 1970-01-01 was a Thursday
    return fields;
}

DateValue CurrentDate() {
    const platform::CalendarTime now = platform::LocalTimeNow();
    return MakeDate(now.year, now.month, now.day, now.hour, now.minute, now.second);
}

DateValue DateFromFileTime(platform::FileTime utc) {
    platform::FileTime local = 0;
    platform::CalendarTime fields;
    if (!platform::UtcToLocal(utc, local) || !platform::FileTimeToCalendar(local, fields)) return kNoDate;
    return MakeDate(fields.year, fields.month, fields.day, fields.hour, fields.minute, fields.second);
}

bool DateToFileTime(DateValue date, platform::FileTime &utc) {
    if (date < 0) return false;
    const DateFields split = SplitDate(date);
    platform::CalendarTime fields;
    fields.year = split.year;
    fields.month = split.month;
    fields.dayOfWeek = split.dayOfWeek;
    fields.day = split.day;
    fields.hour = split.hour;
    fields.minute = split.minute;
    fields.second = split.second;
    fields.milliseconds = 0;
    platform::FileTime local = 0;
    return platform::CalendarToFileTime(fields, local) && platform::LocalToUtc(local, utc);
}

bool GetFileDate(std::string_view path, DateValue &date) {
    platform::FileTime time = 0;
    if (!platform::ReadLastWriteTime(path, time)) return false;
    date = DateFromFileTime(time);
    return true;
}

void SetFileDate(std::string_view path, DateValue date) {
    platform::FileTime time = 0;
    if (!DateToFileTime(date, time)) return;
    platform::WriteLastWriteTime(path, time);
}

tm_zip ToEntryDate(DateValue date) {
    // minizip would wrap a year outside the fields' range into a wrong one.
    if (date < kFirstEntryDate) date = kFirstEntryDate;
    if (date > kLastEntryDate) date = kLastEntryDate;
    const DateFields split = SplitDate(date);
    tm_zip fields{};
    fields.tm_sec = split.second;
    fields.tm_min = split.minute;
    fields.tm_hour = split.hour;
    fields.tm_mday = split.day;
    fields.tm_mon = split.month - 1;
    fields.tm_year = split.year;
    return fields;
}

DateValue FromEntryDate(const tm_unz &fields) {
    // Extracted files get whole minutes, whatever the entry's seconds say.
    if (fields.tm_mon == std::numeric_limits<int>::max()) return kNoDate;  // month + 1 would overflow
    return MakeDate(fields.tm_year, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, 0);
}

}  // namespace quilvar
