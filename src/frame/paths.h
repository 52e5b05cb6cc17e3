// The parts of a path, the search for the last occurrence of a text, and the wildcard
// matcher by which the batch functions select files and entries. "\\" and "/" both
// separate directories. Positions are 1-based, as the results of FindLast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quilvar {

// The text after the last separator; the whole path when it has none. A leading '"' is
// skipped, and the result ends before the first '"' after its start.
std::string FilePart(std::string_view path);

// The text up to and including the last separator; "" when there is none. A leading '"' is
// skipped, and separators after the first '|' are not seen.
std::string DirectoryPart(std::string_view path);

// The text after the last '.' that follows the last separator; "" when there is none. The
// result ends before the first '"' after the '.'.
std::string ExtensionPart(std::string_view path);

// The file part cut before its last '.'; the whole file part when it has no '.'.
std::string BaseName(std::string_view path);

// The 1-based position of the last occurrence of sought in text at or after position
// start (overlapping occurrences count); start - 1 when there is none. An empty text or an
// empty sought text has no occurrence.
size_t FindLast(std::string_view text, std::string_view sought, size_t start);

// 1 when text matches the wildcard pattern, else 0: '*' a run of characters, '?' one
// character, '|' between alternatives, letter case ignored. A text without '.' is matched
// as if it ended in '.'.
int32_t MatchPattern(std::string_view text, std::string_view pattern);

}  // namespace quilvar
