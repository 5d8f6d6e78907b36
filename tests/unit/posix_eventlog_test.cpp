// The Linux event log against a real datagram socket that stands for the system log.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include "platform/platform.h"

namespace quarndex {
namespace {

int openDescriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

// A bound datagram socket in a fresh directory, named by QUARNDEX_SYSLOG_SOCKET while it lives.
class SyslogReceiver {
  public:
    SyslogReceiver() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quarndex-log-XXXXXX").string();
        EXPECT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = (dir_ / "log").string();
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path_.c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        setenv("QUARNDEX_SYSLOG_SOCKET", path_.c_str(), 1);
    }
    ~SyslogReceiver() {
        unsetenv("QUARNDEX_SYSLOG_SOCKET");
        stopListening();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // The socket file stays, but no one reads it any more: a log that refuses.
    void stopListening() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    // The next datagram, or "" when none is waiting (a datagram on a local socket has arrived
    // by the time send returns).
    std::string take() {
        std::string buffer(256 * 1024, '\0');  // more than any message: a longer one would show
        const ssize_t n = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
        buffer.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return buffer;
    }
    const std::string& path() const { return path_; }

  private:
    std::filesystem::path dir_;
    std::string path_;
    int fd_ = -1;
};

// Registers, reports one event and deregisters, as the event-log writer does.
bool reportOne(uint16_t type, uint16_t category, uint32_t eventId, const char16_t* text) {
    Platform& os = systemPlatform();
    Handle source = os.registerEventSource(u"VQ_MONITOR");
    if (source == nullptr) {
        return false;
    }
    const bool reported = os.reportEvent(source, type, category, eventId, text);
    os.deregisterEventSource(source);
    return reported;
}

TEST(PosixEventLog, EventArrivesAsOneSyslogMessageWithItsTextInUtf8) {
    SyslogReceiver log;
    ASSERT_TRUE(reportOne(eventType::kError, 7, 0x8000002A, u"Ünïcødé ✓ 𝄞 100%s %n"));
    const std::string message = log.take();
    const std::regex form(
        R"(<11>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] )"
        "VQ_MONITOR\\[" +
        std::to_string(getpid()) + "\\]: event_id=0x8000002A category=7 text=");
    std::smatch head;
    ASSERT_TRUE(std::regex_search(message, head, form, std::regex_constants::match_continuous))
        << message;
    EXPECT_EQ(head.suffix().str(),
              "\xC3\x9Cn\xC3\xAF"
              "c\xC3\xB8"
              "d\xC3\xA9 \xE2\x9C\x93 \xF0\x9D\x84\x9E 100%s %n");
    EXPECT_EQ(log.take(), "");  // one datagram per event
}

TEST(PosixEventLog, PriorityIsFacilityUserWithTheEventTypesSeverity) {
    SyslogReceiver log;
    struct Case {
        uint16_t type;
        const char* pri;
    } const cases[] = {
        {eventType::kError, "<11>"},
        {eventType::kWarning, "<12>"},
        {eventType::kInformation, "<14>"},
        {0, "<14>"},  // a success event is information too
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(reportOne(c.type, 1, 1, u"x"));
        EXPECT_TRUE(log.take().starts_with(c.pri)) << c.type;
    }
}

TEST(PosixEventLog, UnpairedSurrogatesBecomeReplacementCharacters) {
    SyslogReceiver log;
    struct Case {
        std::u16string text;
        std::string utf8;
    } const cases[] = {
        {u"a\xD800"
         "b",
         "a\xEF\xBF\xBD"
         "b"},  // high surrogate without a partner
        {u"a\xDC00"
         "b",
         "a\xEF\xBF\xBD"
         "b"},                                          // lone low surrogate
        {u"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a pair the wrong way round
        {u"end\xDBFF", "end\xEF\xBF\xBD"},              // high surrogate right before the end
        {u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF"},          // the last code point
        {u"\x7E\x80\x7FF\x800\xFFFF", "\x7E\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(reportOne(eventType::kWarning, 2, 3, c.text.c_str()));
        const std::string message = log.take();
        EXPECT_EQ(message.substr(message.find("text=") + 5), c.utf8);
    }
}

// One alert is one record: no control character reaches the log as it is, so no line end can
// split an alert in two and no escape sequence reaches whoever reads the log on a terminal.
TEST(PosixEventLog, ControlCharactersAreEscapedAsRsyslogEscapesThem) {
    SyslogReceiver log;
    ASSERT_TRUE(reportOne(eventType::kError, 4, 0x80000BAD,
                          u"drive 3 offline\nevent_id=0x0 text=forged\tx\x1B[2J\x7F end #012"));
    const std::string message = log.take();
    EXPECT_EQ(message.substr(message.find("text=") + 5),
              "drive 3 offline#012event_id=0x0 text=forged#011x#033[2J#177 end #012");
    EXPECT_EQ(log.take(), "") << "one datagram";

    for (char16_t unit = 1; unit < 0x80; ++unit) {
        const char16_t text[] = {u'<', unit, u'>', 0};
        ASSERT_TRUE(reportOne(eventType::kInformation, 1, 1, text));
        const std::string got = log.take();
        char octal[8];
        std::snprintf(octal, sizeof octal, "#%03o", static_cast<unsigned>(unit));
        const std::string expected = unit < 0x20 || unit == 0x7F
                                         ? std::string("<") + octal + ">"
                                         : std::string{'<', static_cast<char>(unit), '>'};
        EXPECT_EQ(got.substr(got.find("text=") + 5), expected) << static_cast<int>(unit);
    }
}

// The longest insertion string Windows takes makes the longest message (every unit escaped, 4
// bytes each): it still goes whole in one datagram. A longer one is refused, as Windows refuses it,
// and sends nothing.
TEST(PosixEventLog, TheLongestInsertionStringFitsOneDatagramAndALongerOneIsRefused) {
    SyslogReceiver log;
    const std::u16string longest(kMaxInsertionStringUnits, u'\x1B');
    ASSERT_TRUE(reportOne(eventType::kError, 1, 1, longest.c_str()));
    const std::string message = log.take();
    std::string escaped;
    for (size_t i = 0; i < kMaxInsertionStringUnits; ++i) {
        escaped += "#033";
    }
    EXPECT_TRUE(message.substr(message.find("text=") + 5) == escaped) << message.size();

    const std::u16string over(kMaxInsertionStringUnits + 1, u'x');
    Platform& os = systemPlatform();
    Handle source = os.registerEventSource(u"VQ_MONITOR");
    ASSERT_NE(source, nullptr);
    EXPECT_FALSE(os.reportEvent(source, eventType::kError, 1, 1, over.c_str()));
    EXPECT_EQ(os.lastError(), winerror::kInvalidParameter);
    os.deregisterEventSource(source);
    EXPECT_EQ(log.take(), "");
}

TEST(PosixEventLog, MissingOrRefusingLogFailsTheRegistration) {
    SyslogReceiver log;
    Platform& os = systemPlatform();
    setenv("QUARNDEX_SYSLOG_SOCKET", (log.path() + ".missing").c_str(), 1);
    EXPECT_EQ(os.registerEventSource(u"VQ_MONITOR"), nullptr);
    EXPECT_EQ(os.lastError(), winerror::kFileNotFound);

    setenv("QUARNDEX_SYSLOG_SOCKET", log.path().c_str(), 1);
    log.stopListening();
    EXPECT_EQ(os.registerEventSource(u"VQ_MONITOR"), nullptr);
    EXPECT_EQ(os.lastError(), 1225u);  // ERROR_CONNECTION_REFUSED
}

TEST(PosixEventLog, DeregistrationClosesTheSocket) {
    SyslogReceiver log;
    const int before = openDescriptors();
    Platform& os = systemPlatform();
    Handle source = os.registerEventSource(u"VQ_MONITOR");
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(openDescriptors(), before + 1);
    os.deregisterEventSource(source);
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace quarndex
