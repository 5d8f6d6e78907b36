/*
 * Copies a path byte by byte, escaping control characters and '#' and leaving other bytes
 * unchanged.
 */
#include <cstdint>

#include "platform/platform.h"

namespace quarndex {

std::string printablePath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        const auto byte = static_cast<uint8_t>(path[i]);
        // UTF-8 writes a C1 control as 0xC2 and a second byte, so both are escaped together; a
        // 0xC2 ending the path is copied as it is.
        if (byte == 0xC2 && i + 1 < path.size() && isC1(static_cast<uint8_t>(path[i + 1]))) {
            appendEscape(out, byte);
            appendEscape(out, static_cast<uint8_t>(path[++i]));
        } else if (isC0OrDelete(byte) || byte == '#') {
            appendEscape(out, byte);
        } else {
            out += path[i];
        }
    }
    return out;
}

}  // namespace quarndex
