// A Java string's modified UTF-8, as GetStringUTFChars gives it: U+0000 as two bytes, each UTF-16
// unit (a surrogate too) on its own, in one to three bytes.
#pragma once

#include <string>
#include <string_view>

namespace quarndex::fakes {

inline std::string modifiedUtf8(std::u16string_view units) {
    std::string text;
    for (const char16_t unit : units) {
        if (unit != 0 && unit < 0x80) {
            text += static_cast<char>(unit);
        } else if (unit < 0x800) {
            text += static_cast<char>(0xC0 | (unit >> 6));
            text += static_cast<char>(0x80 | (unit & 0x3F));
        } else {
            text += static_cast<char>(0xE0 | (unit >> 12));
            text += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (unit & 0x3F));
        }
    }
    return text;
}

}  // namespace quarndex::fakes
