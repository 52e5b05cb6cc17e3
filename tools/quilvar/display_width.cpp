// How many terminal columns text takes, so that columns after a name line up: a character
// of the East Asian wide or full-width ranges or an emoji takes two, a combining mark, a
// variation selector or a joiner none, any other one. Text that is not UTF-8 (a Windows
// code page) takes a column a byte.
#include <string>
#include <string_view>

#include "console.h"
#include "tool.h"

namespace quilvar::tool {
namespace {

struct Range {
    char32_t first, last;
};

constexpr Range kNone[] = {{0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},  {0x064B, 0x065F},
                           {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},  {0x200B, 0x200F},
                           {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF}};
constexpr Range kTwo[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},  {0x2614, 0x2615}, {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},  {0xA960, 0xA97F}, {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},  {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F},
    {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x3FFFD}};

template <size_t N>
bool In(const Range (&ranges)[N], char32_t code) {
    for (const Range &range : ranges)
        if (code >= range.first && code <= range.last) return true;
    return false;
}

// The next UTF-8 character at text[at]; false (one byte taken) for a malformed one.
bool NextCharacter(std::string_view text, size_t &at, char32_t &code) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    if (length == 0 || at + length > text.size()) return ++at, false;
    code = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[at + k]);
        if ((next >> 6) != 2) return ++at, false;
        code = (code << 6) | (next & 0x3F);
    }
    at += length;
    return true;
}

}  // namespace

size_t DisplayWidth(std::string_view text) {
    if (!CallerTextIsUtf8()) return text.size();
    size_t width = 0;
    for (size_t at = 0; at < text.size();) {
        char32_t code = 0;
        if (!NextCharacter(text, at, code)) {
            ++width;
            continue;
        }
        width += In(kNone, code) ? 0 : In(kTwo, code) ? 2 : 1;
    }
    return width;
}

std::string PaddedTo(const std::string &text, size_t columns) {
    const size_t width = DisplayWidth(text);
    return width >= columns ? text : text + std::string(columns - width, ' ');
}

}  // namespace quilvar::tool
