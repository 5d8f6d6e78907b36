// Host facts in the shape of GetVersionExA, GetSystemInfo and GlobalMemoryStatus.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "platform/posix/posix_platform.h"

namespace quarndex {

namespace {

// A number of at most 32 bits at the start of text, which it consumes; saturates.
std::optional<uint32_t> takeNumber(std::string_view& text) {
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return std::nullopt;
    }
    uint64_t value = 0;
    while (!text.empty() && text[0] >= '0' && text[0] <= '9') {
        value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(text[0] - '0'), UINT32_MAX);
        text.remove_prefix(1);
    }
    return static_cast<uint32_t>(value);
}

// The file named by the variable, or the first of the defaults that can be read; empty text
// when none can.
std::string readConfigured(const char* variable, std::initializer_list<const char*> defaults) {
    std::string text;
    if (const char* configured = posix::configuredPath(variable, nullptr)) {
        if (posix::readFileAt(AT_FDCWD, configured, text) != 0) {
            text.clear();
        }
        return text;
    }
    for (const char* path : defaults) {
        if (posix::readFileAt(AT_FDCWD, path, text) == 0) {
            return text;
        }
    }
    text.clear();
    return text;
}

// An os-release value is shell text: quotes are taken away, and a backslash keeps the next
// character as it is (within double quotes only before " \ $ `).
std::string unquoteShellValue(std::string_view value) {
    std::string text;
    char quote = '\0';
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quote == '\'') {
            if (c == '\'') {
                quote = '\0';
            } else {
                text += c;
            }
        } else if (c == '\\' && i + 1 < value.size() &&
                   (quote == '\0' || std::strchr("\"\\$`", value[i + 1]) != nullptr)) {
            text += value[++i];
        } else if (c == '"') {
            quote = quote == '"' ? '\0' : '"';
        } else if (c == '\'' && quote == '\0') {
            quote = '\'';
        } else {
            text += c;
        }
    }
    return text;
}

// The value of an os-release variable, if it is set.
std::optional<std::string> osReleaseValue(std::string_view release, std::string_view variable) {
    while (!release.empty()) {
        const size_t end = release.find('\n');
        std::string_view line = release.substr(0, end);
        release.remove_prefix(end == std::string_view::npos ? release.size() : end + 1);
        if (line.size() > variable.size() && line.substr(0, variable.size()) == variable &&
            line[variable.size()] == '=') {
            line.remove_prefix(variable.size() + 1);
            while (!line.empty() &&
                   (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
                line.remove_suffix(1);
            }
            return unquoteShellValue(line);
        }
    }
    return std::nullopt;
}

// "cpu family : 25" of the first processor, or nothing while none of the lines looked at is
// one. Unless the text is the whole file, its last, unfinished line is not looked at.
std::optional<uint16_t> findCpuFamily(std::string_view cpuinfo, bool wholeFile) {
    constexpr std::string_view kLabel = "cpu family";
    while (!cpuinfo.empty()) {
        const size_t end = cpuinfo.find('\n');
        if (end == std::string_view::npos && !wholeFile) {
            return std::nullopt;
        }
        std::string_view line = cpuinfo.substr(0, end);
        cpuinfo.remove_prefix(end == std::string_view::npos ? cpuinfo.size() : end + 1);
        if (line.substr(0, kLabel.size()) != kLabel) {
            continue;
        }
        line.remove_prefix(kLabel.size());
        const size_t colon = line.find_first_not_of(" \t");
        if (colon == std::string_view::npos || line[colon] != ':') {
            continue;
        }
        line.remove_prefix(colon + 1);
        line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
        const std::optional<uint32_t> family = takeNumber(line);
        return family ? static_cast<uint16_t>(std::min<uint32_t>(*family, UINT16_MAX)) : 0;
    }
    return wholeFile ? std::optional<uint16_t>(0) : std::nullopt;
}

// The first processor's family, read from the file only as far as its line. The kernel builds
// /proc/cpuinfo record by record as it is read, each at a cost of some 20 microseconds, so the
// whole file costs hundreds on a machine of many cores; the answer is the one the whole file
// gives. 0 when the file cannot be read or names no family.
uint16_t readCpuFamily(const char* path) {
    const posix::ScopedFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat status {};
    if (fd.get() < 0 || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return 0;
    }
    std::string text;
    // Small reads: the kernel builds as many records as a read asks for, and the first
    // processor's family line lies in the first few lines of the first record.
    char chunk[1024];
    for (;;) {
        const ssize_t got = read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return 0;
        }
        if (got == 0) {
            return findCpuFamily(text, true).value_or(0);
        }
        text.append(chunk, static_cast<size_t>(got));
        if (const std::optional<uint16_t> family = findCpuFamily(text, false)) {
            return *family;
        }
    }
}

}  // namespace

namespace posix {

KernelRelease parseKernelRelease(const char* release) {
    KernelRelease parsed;
    if (release == nullptr) {
        return parsed;
    }
    std::string_view text = release;
    uint32_t* const parts[] = {&parsed.major, &parsed.minor, &parsed.build};
    for (size_t i = 0; i < 3; ++i) {
        if (i > 0) {
            if (text.empty() || text[0] != '.') {
                break;
            }
            text.remove_prefix(1);
        }
        const std::optional<uint32_t> number = takeNumber(text);
        if (!number) {
            break;
        }
        *parts[i] = *number;
    }
    return parsed;
}

}  // namespace posix

std::string PosixPlatform::osLabel() {
    return "Linux Ver:";
}

// The kernel's version, and the distribution's name where Windows gives its service pack.
OsVersionInfo PosixPlatform::osVersion() {
    OsVersionInfo info;
    utsname names{};
    if (uname(&names) == 0) {
        const posix::KernelRelease release = posix::parseKernelRelease(names.release);
        info.majorVersion = release.major;
        info.minorVersion = release.minor;
        info.buildNumber = release.build;
    }
    try {
        const std::string release =
            readConfigured("QUARNDEX_OS_RELEASE", {"/etc/os-release", "/usr/lib/os-release"});
        std::optional<std::string> name = osReleaseValue(release, "PRETTY_NAME");
        if (!name) {
            name = osReleaseValue(release, "NAME");
        }
        if (name) {
            const size_t length = std::min(name->size(), sizeof info.csdVersion - 1);
            std::memcpy(info.csdVersion, name->data(), length);
        }
    } catch (const std::bad_alloc&) {
        // The text stays empty, as after a failed query.
    }
    return info;
}

SystemInfo PosixPlatform::systemInfo() {
    SystemInfo info;
    try {
        info.processorLevel =
            readCpuFamily(posix::configuredPath("QUARNDEX_CPUINFO", "/proc/cpuinfo"));
    } catch (const std::bad_alloc&) {
        // The level stays 0, as after a failed query.
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0) {
        info.numberOfProcessors = static_cast<uint32_t>(online);
    }
    return info;
}

// The byte count of a 32-bit query: more than 4 GiB - 1 reads as 4 GiB - 1.
MemoryStatus PosixPlatform::memoryStatus() {
    MemoryStatus status;
    struct sysinfo facts {};
    if (sysinfo(&facts) == 0) {
        const uint64_t unit = facts.mem_unit != 0 ? facts.mem_unit : 1;
        const uint64_t total = static_cast<uint64_t>(facts.totalram) * unit;
        status.totalPhys = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
    }
    return status;
}

}  // namespace quarndex
