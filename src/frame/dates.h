// Dates: the DateValue, a count of seconds from 1970-01-01 00:00:00 on a clock without time
// zone (the fields of a wall-clock time counted as if they were UTC); its calendar fields;
// a file's date; the range of an entry's date fields and minizip's records of them.
//
// The arithmetic is 64-bit, so dates after 2038-01-19 03:14:07 (entry dates reach 2107) work.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform.h"
#include "unzip.h"
#include "zip.h"

namespace quilvar {

using DateValue = int64_t;

// MakeDate's mark for fields that form no date.
inline constexpr DateValue kNoDate = -1;

struct DateFields {
    int32_t year = 0;
    int32_t month = 0;  // 1 to 12
    int32_t day = 0;
    int32_t hour = 0;
    int32_t minute = 0;
    int32_t second = 0;
    int32_t dayOfWeek = 0;  // 0 is Sunday
};

// The DateValue of calendar fields; kNoDate for fields that form no date (day 31 of a
// 30-day month; February past 29, or 29 outside a leap year; second, minute or hour out of
// range, negative ones included; day outside 1 to 31 or month outside 1 to 12; year 0 or
// less) and for dates before 1970. No field is carried over.
DateValue MakeDate(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second);

// The calendar fields of a DateValue; every field 0 for a negative value.
DateFields SplitDate(DateValue date);

// The present local wall-clock time.
DateValue CurrentDate();

// The DateValue of a file's last-write time, as local wall-clock time with the offset in
// effect now, the fraction of a second dropped; kNoDate for a time before 1970. False when
// the file cannot be opened (missing, a directory, no access), which callers tell apart
// from a file dated exactly 0.
bool GetFileDate(std::string_view path, DateValue &date);

// The same of a file already opened and looked at (platform::File::Describe): false where
// GetFileDate would fail on a file that opens.
bool FileDateOf(const platform::File::Facts &facts, DateValue &date);

// The date fields an entry is written with. A date before 1980-01-01 00:00:00, the
// earliest an entry can hold, negative values included, is stored as that date; one after
// 2107-12-31 23:59:58, the last, as that one.
DateFields ToEntryDate(DateValue date);

// The DateValue an extracted file gets from an entry's date fields: seconds always 0;
// kNoDate for fields that form no date.
DateValue FromEntryDate(const DateFields &fields);

// The two adapters to minizip's records. The header fields an entry is written with: the
// date's fields (ToEntryDate), dosDate 0, internal attributes 0.
zip_fileinfo EntryFields(DateValue date, uint32_t attributes);
// The DateValue an extracted file gets from an entry's date fields as minizip reads them
// (FromEntryDate).
DateValue EntryDate(const tm_unz &fields);

}  // namespace quilvar
