// The event-log entry points over arbitrary event records (0 to 4096 bytes) and arbitrary alert
// texts (any UTF-16 units, lone surrogates and U+0000 included), with the POSIX event log for
// real: the target binds the datagram socket that $QUARNDEX_SYSLOG_SOCKET names and reads back
// what arrived.
//
// What must hold: each Java argument is asked for at most once; nothing but systemLogWin with a
// record of at least 26 bytes and a non-empty text logs, and it logs exactly one message whose
// event id is the record's bytes 20-23, whose category is one of 1 to 10, and whose text decodes
// as well-formed UTF-8 to the alert's units, each unpaired surrogate as U+FFFD and each control
// character (U+0000 to U+001F, DEL, U+0080 to U+009F) as '#' and three octal digits.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "records/records.h"
#include "syslog/syslog.h"
#include "tests/fakes/modified_utf8.h"
#include "tests/fuzz/fuzz_support.h"

namespace quarndex::fuzzing {
namespace {

constexpr size_t kMaxRecord = 4096;
constexpr size_t kMaxTextUnits = 2048;

int logSocket = -1;

// The Java side as the JNI gives it: the record's elements, the text in modified UTF-8 (every
// unit on its own, U+0000 as C0 80) and its UTF-16 units.
class FuzzedArguments final : public LogCallArguments {
  public:
    std::optional<std::vector<uint8_t>> record;  // none: the elements cannot be obtained
    bool textIsNull = false;
    bool charsUnobtainable = false;
    bool wideUnobtainable = false;
    std::u16string units;
    int recordAsks = 0, textAsks = 0, wideAsks = 0;

    std::optional<std::span<const uint8_t>> eventRecord() override {
        ++recordAsks;
        if (!record) {
            return std::nullopt;
        }
        // Exactly the record's length on the heap, so a read past it is seen.
        elements_.reset(new uint8_t[record->empty() ? 1 : record->size()]);
        std::copy(record->begin(), record->end(), elements_.get());
        return std::span<const uint8_t>(elements_.get(), record->size());
    }
    AlertText alertText() override {
        ++textAsks;
        if (textIsNull) {
            return {};
        }
        if (charsUnobtainable) {
            return {.isNull = false, .chars = nullptr};
        }
        modifiedUtf8_ = fakes::modifiedUtf8(units);
        return {.isNull = false, .chars = modifiedUtf8_.c_str()};
    }
    std::optional<std::u16string> wideText() override {
        ++wideAsks;
        if (textIsNull || wideUnobtainable) {
            return std::nullopt;
        }
        return units;
    }

  private:
    std::unique_ptr<uint8_t[]> elements_;
    std::string modifiedUtf8_;
};

std::vector<std::string> receivedMessages() {
    std::vector<std::string> messages;
    std::vector<char> buffer(1 << 17);
    for (;;) {
        const ssize_t got = recv(logSocket, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0) {
            break;
        }
        messages.emplace_back(buffer.data(), static_cast<size_t>(got));
    }
    return messages;
}

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool decodeUtf8(const std::string& text, std::vector<uint32_t>& out) {
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<uint8_t>(text[i]);
        size_t length = 0;
        uint32_t cp = 0;
        if (lead < 0x80) {
            length = 1, cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, cp = lead & 0x1Fu;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, cp = lead & 0x0Fu;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, cp = lead & 0x07u;
        } else {
            return false;
        }
        if (i + length > text.size()) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (next & 0x3Fu);
        }
        static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        out.push_back(cp);
        i += length;
    }
    return true;
}

std::vector<uint32_t> expectedCodePoints(const std::u16string& units) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < units.size(); ++i) {
        const uint32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            out.push_back(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            out.push_back(0xFFFD);
        } else if (u < 0x20 || u == 0x7F || (u >= 0x80 && u <= 0x9F)) {
            out.insert(out.end(), {'#', '0' + (u >> 6), '0' + ((u >> 3) & 7), '0' + (u & 7)});
        } else {
            out.push_back(u);
        }
    }
    return out;
}

void checkMessage(const std::string& message, const FuzzedArguments& arguments, int32_t severity) {
    // PRI: facility user (8) plus 6 information, 4 warning, 3 error, from the severity byte.
    const auto severityByte = static_cast<uint8_t>(severity);
    const int syslogSeverity = severityByte == 0                          ? 6
                               : (severityByte >= 2 && severityByte <= 4) ? 3
                                                                          : 4;
    const std::string pri = "<" + std::to_string(8 + syslogSeverity) + ">";
    check(message.compare(0, pri.size(), pri) == 0, "the message has the wrong priority");

    const size_t head = message.find(" VQ_MONITOR[");
    check(head != std::string::npos, "the message has no VQ_MONITOR tag");
    char expectedId[64];
    std::snprintf(expectedId, sizeof expectedId, "]: event_id=0x%08X category=",
                  static_cast<unsigned>(loadU32(arguments.record->data() + eventRecord::kEventId)));
    const size_t id = message.find(expectedId, head);
    check(id != std::string::npos, "the message does not carry the record's event id");
    const size_t categoryAt = id + std::strlen(expectedId);
    const size_t textAt = message.find(" text=", categoryAt);
    check(textAt != std::string::npos, "the message has no text field");
    const int category = std::atoi(message.substr(categoryAt, textAt - categoryAt).c_str());
    check(category >= 1 && category <= 10, "the category is not one of 1 to 10");

    std::vector<uint32_t> decoded;
    check(decodeUtf8(message.substr(textAt + 6), decoded), "the text is not well-formed UTF-8");
    check(decoded == expectedCodePoints(arguments.units), "the text is not the alert's");
}

}  // namespace
}  // namespace quarndex::fuzzing

using namespace quarndex;
using namespace quarndex::fuzzing;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::filesystem::path socketPath = quietWorkingDirectory() / "log.sock";
    logSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    check(socketPath.string().size() < sizeof address.sun_path, "the socket path is too long");
    std::strcpy(address.sun_path, socketPath.c_str());
    check(logSocket >= 0 &&
              bind(logSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0,
          "cannot bind the log socket");
    const int size = 1 << 20;
    setsockopt(logSocket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setenv("QUARNDEX_SYSLOG_SOCKET", socketPath.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputReader input(data, size);
    const uint8_t flags = input.byte();
    const auto severity = static_cast<int32_t>(input.u32());
    const size_t recordLength = input.u16() % (kMaxRecord + 1);

    FuzzedArguments arguments;
    if ((flags & 0x08) == 0) {
        size_t taken = 0;
        const uint8_t* bytes = input.take(recordLength, taken);
        arguments.record.emplace(bytes, bytes + taken);
    }
    arguments.textIsNull = (flags & 0x10) != 0 && (flags & 0x20) != 0;
    arguments.charsUnobtainable = (flags & 0x70) == 0x40;
    arguments.wideUnobtainable = (flags & 0x70) == 0x60;
    while (input.remaining() >= 2 && arguments.units.size() < kMaxTextUnits) {
        arguments.units += static_cast<char16_t>(input.u16());
    }

    const uint8_t entryPoint = flags & 0x03;
    if (entryPoint == 1) {
        systemLogLin(arguments, severity);
    } else if (entryPoint == 2) {
        systemLogSolaris(arguments);
    } else {
        systemLogWin(arguments, severity);
    }
    std::fflush(stdout);

    check(arguments.recordAsks <= 1 && arguments.textAsks <= 1 && arguments.wideAsks <= 1,
          "a Java argument was asked for more than once");
    const std::vector<std::string> messages = receivedMessages();
    const bool logs = entryPoint != 1 && entryPoint != 2 && arguments.record &&
                      arguments.record->size() >= eventRecord::kLoggedSize &&
                      !arguments.textIsNull && !arguments.charsUnobtainable &&
                      !arguments.wideUnobtainable && !arguments.units.empty();
    check(messages.size() == (logs ? 1u : 0u),
          logs ? "an alert was not logged once" : "an alert was logged that should not be");
    if (logs) {
        checkMessage(messages.front(), arguments, severity);
    }
    return 0;
}
