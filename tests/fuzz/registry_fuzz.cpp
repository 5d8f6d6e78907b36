// getConfigLocationForWindows against the POSIX registry backend, over arbitrary value files:
// $QUARNDEX_REGISTRY is a fresh tree of this process, and each input becomes the bytes of
// HKEY_LOCAL_MACHINE/SOFTWARE/Ostrel/Apps/QX/QXLOCATION (or, by its first byte, no value at all
// or a subkey in its place).
//
// What must hold, worked out from the value's bytes alone: one trailing newline is dropped; an
// empty value gives "."; a text that with its terminating NUL needs more than the 150-byte
// buffer, or a value that is missing or not a file, gives the fallback location; any other gives
// the text up to its first NUL.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "binding/binding.h"
#include "tests/fuzz/fuzz_support.h"

namespace quarndex::fuzzing {
namespace {

std::filesystem::path valuePath;

enum class ValueKind { file, missing, subkey };

void placeValue(ValueKind kind, const uint8_t* bytes, size_t length) {
    std::error_code ignored;
    std::filesystem::remove_all(valuePath, ignored);
    if (kind == ValueKind::subkey) {
        check(mkdir(valuePath.c_str(), 0755) == 0, "cannot make the subkey");
    } else if (kind == ValueKind::file) {
        const int fd = open(valuePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        check(fd >= 0, "cannot write the value file");
        size_t written = 0;
        while (written < length) {
            const ssize_t n = write(fd, bytes + written, length - written);
            check(n > 0, "cannot write the value file");
            written += static_cast<size_t>(n);
        }
        close(fd);
    }
}

std::string expectedLocation(ValueKind kind, const uint8_t* bytes, size_t length) {
    if (kind != ValueKind::file) {
        return kFallbackLocation;
    }
    std::string text(reinterpret_cast<const char*>(bytes), length);
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    if (text.empty() && length == 0) {
        return ".";  // a value with no data leaves the buffer as it was prepared
    }
    if (text.size() + 1 > kRegistryValueSize) {
        return kFallbackLocation;
    }
    return text.substr(0, std::strlen(text.c_str()));
}

}  // namespace
}  // namespace quarndex::fuzzing

using namespace quarndex;
using namespace quarndex::fuzzing;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::filesystem::path registry = quietWorkingDirectory() / "registry";
    const std::filesystem::path key = registry / "HKEY_LOCAL_MACHINE/SOFTWARE/Ostrel/Apps/QX";
    std::filesystem::create_directories(key);
    valuePath = key / kRegistryValue;
    setenv("QUARNDEX_REGISTRY", registry.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks the kind of value: mostly a file of the remaining bytes.
    const uint8_t kindByte = size > 0 ? data[0] : 0;
    const ValueKind kind = kindByte >= 253   ? ValueKind::subkey
                           : kindByte >= 250 ? ValueKind::missing
                                             : ValueKind::file;
    const uint8_t* bytes = size > 0 ? data + 1 : data;
    const size_t length = size > 0 ? size - 1 : 0;

    placeValue(kind, bytes, length);
    const std::string location = getConfigLocationForWindows();
    check(location == expectedLocation(kind, bytes, length),
          "the location read is not the value's text");
    check(location.size() < kRegistryValueSize, "the location is longer than its buffer");
    return 0;
}
