// The Linux event log when the system log has stopped reading: once its queue is full, a report
// must fail after a bounded wait rather than hold the calling Java thread (often the one that
// delivers the storage library's events) for ever.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace quarndex {
namespace {

// A bound datagram socket that never reads, named by QUARNDEX_SYSLOG_SOCKET while it lives.
class StalledLog {
  public:
    StalledLog() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quarndex-stall-XXXXXX").string();
        EXPECT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        const std::string path = (dir_ / "log").string();
        std::strcpy(address_.sun_path, path.c_str());
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_), 0);
        setenv("QUARNDEX_SYSLOG_SOCKET", path.c_str(), 1);
    }
    ~StalledLog() {
        unsetenv("QUARNDEX_SYSLOG_SOCKET");
        close(fd_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // Sends datagrams without waiting until the log takes no more; answers how many it took.
    int fill() {
        const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(sender, reinterpret_cast<const sockaddr*>(&address_), sizeof address_),
                  0);
        const std::string datagram(512, 'x');
        int taken = 0;
        while (send(sender, datagram.data(), datagram.size(), MSG_DONTWAIT) >= 0) {
            ++taken;
        }
        EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
        close(sender);
        return taken;
    }

  private:
    std::filesystem::path dir_;
    sockaddr_un address_{.sun_family = AF_UNIX, .sun_path = {}};
    int fd_ = -1;
};

TEST(PosixEventLogStall, AReportToAFullLogFailsInsteadOfBlocking) {
    StalledLog log;
    ASSERT_GT(log.fill(), 0);

    Platform& os = systemPlatform();
    Handle source = os.registerEventSource(u"VQ_MONITOR");
    ASSERT_NE(source, nullptr) << "a full log still accepts the connection";
    std::promise<bool> reported;
    std::future<bool> outcome = reported.get_future();
    // Detached: if the report blocks, the test fails and the process ends with the thread in it.
    std::thread([&os, source, done = std::move(reported)]() mutable {
        done.set_value(os.reportEvent(source, eventType::kError, 1, 7, u"disk 3 failed"));
    }).detach();

    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the report is still waiting for a log that does not read";
    EXPECT_FALSE(outcome.get()) << "the event was dropped, not queued";
    os.deregisterEventSource(source);
}

}  // namespace
}  // namespace quarndex
