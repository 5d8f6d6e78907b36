// Stands for the system log where there is none to look into: the JVM tests and the demo point
// QUARNDEX_SYSLOG_SOCKET at the datagram socket this binds, and read what arrived.
//
//   quarndex_syslog_sink SOCKET_PATH
//
// Binds SOCKET_PATH (a file left there by an earlier run is replaced), writes the line "ready",
// then writes every datagram that arrives as one line of its own on standard output, byte for
// byte (the plug-in's messages hold no newline unless the alert text does). It ends when its
// standard input ends, so it cannot outlive the process that started it.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

bool writeAll(const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(STDOUT_FILENO, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SOCKET_PATH\n", argv[0]);
        return 2;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(argv[1]) >= sizeof address.sun_path) {
        std::fprintf(stderr, "syslog_sink: socket path too long: %s\n", argv[1]);
        return 2;
    }
    std::strcpy(address.sun_path, argv[1]);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    unlink(argv[1]);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::perror("syslog_sink: bind");
        return 1;
    }
    if (!writeAll("ready\n", 6)) {
        return 1;
    }

    static char datagram[256 * 1024];
    pollfd watched[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::perror("syslog_sink: poll");
            return 1;
        }
        if (watched[0].revents & POLLIN) {
            const ssize_t n = recv(fd, datagram, sizeof datagram, 0);
            if (n >= 0 && (!writeAll(datagram, static_cast<size_t>(n)) || !writeAll("\n", 1))) {
                return 1;
            }
        }
        if (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            char discard[256];
            const ssize_t n = read(STDIN_FILENO, discard, sizeof discard);
            if (n == 0 || (n < 0 && errno != EINTR)) {
                unlink(argv[1]);
                return 0;
            }
        }
    }
}
