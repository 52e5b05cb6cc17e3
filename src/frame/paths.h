// The parts of a path, the search for the last occurrence of a text, and the wildcard
// matcher by which the batch functions select files and entries. "\\" and "/" both
// separate directories. Positions are 1-based, as the results of FindLast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quilvar {

// Every scan of a path below goes by the characters of the caller's code page, so that a
// trail byte of a double-byte character (0x5C, "\\", in code page 932) is never taken for a
// separator.

// True when a whole character is "\\" or "/".
bool IsSeparator(std::string_view character);

// The byte position of the first separator at or after byte `from` (the start of a
// character); npos when there is none.
size_t FindSeparator(std::string_view path, size_t from = 0);

// The last character of a text; "" for an empty text.
std::string_view LastCharacter(std::string_view text);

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
