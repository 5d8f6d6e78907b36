// The event log on Linux: each event becomes one message on the system log's datagram socket, in
// the form glibc's syslog() sends locally (RFC 3164, no host name), which every local syslog
// daemon and the journal accept:
//
//   <PRI>Mmm dd hh:mm:ss VQ_MONITOR[pid]: event_id=0x8000002A category=7 text=...
//
// - The socket is $QUARNDEX_SYSLOG_SOCKET, or /dev/log. Registering a source connects to it, so a
//   log that is missing or refuses fails the registration (a null handle, the reason in the last
//   error); deregistering closes it. A log whose queue stays full drops the report after a
//   bounded wait (kSendTimeout) instead of holding the caller.
// - PRI is facility user (1) times 8 plus the severity of the event type: error 3, warning 4,
//   anything else informational 6. So <11> error, <12> warning, <14> information.
// - The tag is the source name. event_id is the whole 32-bit id in 8 hex digits, category the
//   category in decimal, and text= the insertion string in UTF-8 up to the end of the message
//   (an unpaired surrogate becomes U+FFFD). The text is data: it is never taken as a format.
// - Control characters (U+0001 to U+001F and DEL) are written as rsyslog writes them on receipt,
//   '#' and three octal digits (a newline is #012, a tab #011), so that one event is always one
//   record, also in a log that splits lines, and no escape sequence reaches a terminal. (The
//   event-log writer has escaped U+0000 and the C1 controls already, for both systems.)
// - Every message fits one datagram. An insertion string longer than kMaxInsertionStringUnits is
//   refused, as Windows refuses it. No unit takes more than 4 bytes here (an escape does; a
//   surrogate pair takes 4 for two units), so a message is at most its head and 4 * 31839 bytes,
//   under 128 KiB. A datagram socket sends nothing longer than its send buffer (the send fails
//   with EMSGSIZE, reported as WSAEMSGSIZE), so the source asks for a buffer of that size, which
//   Linux doubles: enough wherever net.core.wmem_max is 64 KiB or more (the default is 208 KiB).
//   The daemon may still shorten what it stores (rsyslog keeps 8 KB of a message unless told
//   otherwise); that is its own setting.
#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/posix/posix_platform.h"

namespace quarndex {

namespace {

inline constexpr const char* kDefaultSyslogSocket = "/dev/log";
inline constexpr uint32_t kConnectionRefused = 1225;  // ERROR_CONNECTION_REFUSED
inline constexpr uint32_t kMessageTooLong = 10040;    // WSAEMSGSIZE

inline constexpr int kFacilityUser = 1;
inline constexpr int kSeverityError = 3;
inline constexpr int kSeverityWarning = 4;
inline constexpr int kSeverityInformational = 6;

// A system log that has stopped reading fills its queue, and a plain send would then wait for
// ever, holding the Java thread that logs (often the one that delivers events). A report waits
// this long for room and is then dropped: its send fails and the writer goes on.
inline constexpr timeval kSendTimeout{.tv_sec = 1, .tv_usec = 0};

// The most a UTF-16 unit becomes in a message, and the message's head without the tag: "<PRI>",
// the time stamp, "[pid]: event_id=0x... category=... text=" are under 96 bytes.
inline constexpr size_t kMostBytesPerUnit = 4;
inline constexpr size_t kHeadWithoutTag = 96;

struct EventSource : posix::HandleRecord {
    static constexpr posix::HandleKind kKind = posix::HandleKind::eventSource;
    EventSource(int socketFd, std::string sourceTag)
        : HandleRecord(kKind), fd(socketFd), tag(std::move(sourceTag)) {}
    const int fd;
    const std::string tag;
};

void appendUtf8(std::string& out, uint32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// A NUL-terminated UTF-16 text as UTF-8, its control characters escaped; a surrogate without
// its partner becomes U+FFFD.
void appendUtf16AsUtf8(std::string& out, const char16_t* text) {
    for (const char16_t* p = text; *p != 0; ++p) {
        const uint32_t unit = *p;
        uint32_t codePoint = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const uint32_t next = p[1];  // the terminator at worst, which is no low surrogate
            if (next >= 0xDC00 && next <= 0xDFFF) {
                codePoint = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
                ++p;
            } else {
                codePoint = 0xFFFD;
            }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            codePoint = 0xFFFD;
        }
        if (isC0OrDelete(codePoint)) {
            appendEscape(out, codePoint);
            continue;
        }
        appendUtf8(out, codePoint);
    }
}

int syslogSeverity(uint16_t type) {
    switch (type) {
        case eventType::kError:
            return kSeverityError;
        case eventType::kWarning:
            return kSeverityWarning;
        default:
            return kSeverityInformational;
    }
}

// "<PRI>Mmm dd hh:mm:ss TAG[pid]: event_id=0x... category=N text=". The month names are spelt
// out here so that the process's locale cannot change them.
std::string messageHead(const EventSource& source, uint16_t type, uint16_t category,
                        uint32_t eventId) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    const int pri = kFacilityUser * 8 + syslogSeverity(type);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "<%d>%s %2d %02d:%02d:%02d ", pri,
                  kMonths[(local.tm_mon % 12 + 12) % 12], local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec);
    char fields[96];
    std::snprintf(fields, sizeof fields,
                  "[%ld]: event_id=0x%08lX category=%u text=", static_cast<long>(getpid()),
                  static_cast<unsigned long>(eventId), static_cast<unsigned>(category));
    return std::string(stamp) + source.tag + fields;
}

}  // namespace

Handle PosixPlatform::registerEventSource(const char16_t* sourceName) {
    if (sourceName == nullptr) {
        posix::setLastError(winerror::kInvalidParameter);
        return nullptr;
    }
    const char* path = posix::configuredPath("QUARNDEX_SYSLOG_SOCKET", kDefaultSyslogSocket);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        posix::setLastError(posix::winerror::kFilenameTooLong);
        return nullptr;
    }
    std::strcpy(address.sun_path, path);

    posix::ScopedFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        posix::setLastError(posix::windowsErrorFromErrno(errno));
        return nullptr;
    }
    if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof kSendTimeout) != 0) {
        posix::setLastError(posix::windowsErrorFromErrno(errno));
        return nullptr;
    }
    // Room for the longest message a report may send (see above); the kernel doubles it.
    const size_t tagUnits = std::char_traits<char16_t>::length(sourceName);
    const int bufferSize = static_cast<int>(
        kHeadWithoutTag + kMostBytesPerUnit * (tagUnits + kMaxInsertionStringUnits));
    if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize) != 0) {
        posix::setLastError(posix::windowsErrorFromErrno(errno));
        return nullptr;
    }
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        posix::setLastError(error == ECONNREFUSED ? kConnectionRefused
                                                  : posix::windowsErrorFromErrno(error));
        return nullptr;
    }
    try {
        std::string tag;
        appendUtf16AsUtf8(tag, sourceName);
        auto* source = new EventSource(fd.get(), std::move(tag));
        fd.release();
        return source;
    } catch (const std::bad_alloc&) {
        posix::setLastError(winerror::kNotEnoughMemory);
        return nullptr;
    }
}

bool PosixPlatform::reportEvent(Handle source, uint16_t type, uint16_t category, uint32_t eventId,
                                const char16_t* text) {
    const EventSource* eventSource = posix::recordOf<EventSource>(source);
    if (eventSource == nullptr) {
        posix::setLastError(winerror::kInvalidHandle);
        return false;
    }
    if (text == nullptr || std::char_traits<char16_t>::length(text) > kMaxInsertionStringUnits) {
        posix::setLastError(winerror::kInvalidParameter);
        return false;
    }
    std::string message;
    try {
        message = messageHead(*eventSource, type, category, eventId);
        appendUtf16AsUtf8(message, text);
    } catch (const std::bad_alloc&) {
        posix::setLastError(winerror::kNotEnoughMemory);
        return false;
    }
    ssize_t sent;
    do {
        sent = send(eventSource->fd, message.data(), message.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        const int error = errno;
        posix::setLastError(error == ECONNREFUSED ? kConnectionRefused
                            : error == EMSGSIZE   ? kMessageTooLong
                                                  : posix::windowsErrorFromErrno(error));
        return false;
    }
    return true;
}

void PosixPlatform::deregisterEventSource(Handle source) {
    EventSource* eventSource = posix::recordOf<EventSource>(source);
    if (eventSource == nullptr) {
        posix::setLastError(winerror::kInvalidHandle);
        return;
    }
    close(eventSource->fd);
    delete eventSource;
}

}  // namespace quarndex
