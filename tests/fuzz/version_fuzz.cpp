// getVersion with a stand-in library that answers any result code and any 15 bytes.
//
// What must hold: the library is given a 15-byte data area and nothing else; on success the text
// is "1.14 Quarndex Version <second>.<first>" with each field cut at its first NUL or its width
// (7 and 8 bytes), so neither runs into the other or past the answer; on any other result it is
// the failure text.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "binding/binding.h"
#include "lifecycle/lifecycle.h"
#include "records/records.h"
#include "tests/fuzz/fuzz_support.h"

namespace quarndex::fuzzing {
namespace {

const uint8_t* answer = nullptr;  // 4 bytes of result code, then the 15 bytes
int libraryCalls = 0;

int32_t QX_CDECL standInLibrary(uint8_t* packetBytes) {
    ++libraryCalls;
    check(packetBytes[packet::kCmdType] == kCmdVersion.cmdType &&
              packetBytes[packet::kCmd] == kCmdVersion.cmd,
          "getVersion sent another command");
    check(loadU32(packetBytes + packet::kDataSize) == kVersionDataSize,
          "the version command's dataSize is not 15");
    uint8_t* data = loadAddress(packetBytes + packet::kPData);
    check(data != nullptr, "the version command has no data area");
    std::memcpy(data, answer + 4, kVersionDataSize);  // a write past 15 bytes would be seen
    return loadI32(answer);
}

std::string field(const uint8_t* bytes, size_t width) {
    const auto* text = reinterpret_cast<const char*>(bytes);
    return std::string(text, strnlen(text, width));
}

}  // namespace
}  // namespace quarndex::fuzzing

using namespace quarndex;
using namespace quarndex::fuzzing;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quietWorkingDirectory();
    libraryBinding().pfnProcessLibCommand = &standInLibrary;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A shorter input is padded with zeros, a longer one cut.
    uint8_t padded[4 + kVersionDataSize] = {};
    std::memcpy(padded, data, std::min(size, sizeof padded));
    data = padded;
    answer = data;
    libraryCalls = 0;
    const std::string text = getVersion();
    check(libraryCalls == 1, "getVersion did not ask the library once");

    if (loadI32(data) != kResultSuccess) {
        check(text ==
                  "1.14 Quarndex Version: Failed to Get the version of the quarndexKT or "
                  "QuarndexKT2.",
              "a failed version query does not give the failure text");
        return 0;
    }
    const std::string first = field(data + 4 + kVersionFirstField, kVersionFirstFieldSize);
    const std::string second = field(data + 4 + kVersionSecondField, kVersionSecondFieldSize);
    check(text == "1.14 Quarndex Version " + second + "." + first,
          "the version text is not built from the two fields");
    return 0;
}
