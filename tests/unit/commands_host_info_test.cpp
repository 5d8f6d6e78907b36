/*
 * Checks the three text builders for system version, processor and memory, and the block that
 * GetHostInfo assembles from them. A test sets raw values in the fake platform, lets a builder
 * write into a field pre-filled with junk, and compares the text up to its NUL. The same text is
 * also expected on standard output, followed by one more newline. The last test reads the fields
 * back out of the block at their offsets and checks the order of the platform queries.
 */
#include "commands/host_info.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "tests/fakes/fake_platform.h"
#include "tests/unit/test_support.h"

namespace quarndex {
namespace {

using testing::CapturedStdout;
using testing::FakePlatform;

const std::string kBlanks(20, ' ');

// The field's text up to its NUL, after checking every byte behind that NUL is zero.
template <size_t N>
std::string fieldText(const std::array<char, N>& field) {
    // Bounded by N because a faulty builder could leave the field without a NUL.
    const size_t length = strnlen(field.data(), N);
    // EXPECT rather than ASSERT, since the fatal form returns without a value and does not compile
    // in a function that returns a string.
    EXPECT_LT(length, N) << "the text fills its field without a NUL";
    for (size_t i = length; i < N; ++i) {
        EXPECT_EQ(field[i], '\0') << "byte " << i << " behind the text";
    }
    return std::string(field.data(), length);
}

class HostInfo : public ::testing::Test {
  protected:
    FakePlatform fake;
    // Takes the fake by reference, so it is declared after it: members are built in this order and
    // destroyed in reverse.
    ScopedPlatform scoped{fake};

    void setOs(const char* label, uint32_t major, uint32_t minor, uint32_t build, const char* csd) {
        fake.label = label;
        fake.os.majorVersion = major;
        fake.os.minorVersion = minor;
        fake.os.buildNumber = build;
        // Clears what an earlier case left, since the copy below brings no NUL. The text must be
        // shorter than the 128-byte field to stay terminated.
        std::memset(fake.os.csdVersion, 0, sizeof fake.os.csdVersion);
        std::memcpy(fake.os.csdVersion, csd, std::strlen(csd));
    }

    // N stands first because it cannot be deduced and callers name it; Builder follows from the
    // argument.
    template <size_t N, typename Builder>
    std::string build(Builder builder) {
        std::array<char, N> field;
        field.fill('\xCC');  // a stale field: the builder must clear every byte
        builder(std::span<char, N>(field));
        return fieldText(field);
    }
    std::string osText() { return build<hostInfo::kOsTextSize>(GetOSVersion); }
    std::string processorText() { return build<hostInfo::kProcessorTextSize>(GetCPUInfo); }
    std::string memoryText() { return build<hostInfo::kMemoryTextSize>(GetMemoryInfo); }
};

TEST_F(HostInfo, OsTextFormats) {
    struct Case {
        const char* label;
        uint32_t major, minor, build;
        const char* csd;
        std::string text;
    } cases[] = {
        {"Microsoft Windows Ver:", 5, 1, 950, "Service Pack 3",
         kBlanks + "Microsoft Windows Ver: 5.0 Rev 1 Bld 950 Service Pack 3\n"},
        // The minor version goes behind "Rev", never behind the dot.
        {"Microsoft Windows Ver:", 6, 1, 7601, "Service Pack 1",
         kBlanks + "Microsoft Windows Ver: 6.0 Rev 1 Bld 7601 Service Pack 1\n"},
        {"Microsoft Windows Ver:", 6, 2, 9200, "",
         kBlanks + "Microsoft Windows Ver: 6.0 Rev 2 Bld 9200 \n"},
        // A failed query leaves everything zero.
        {"Microsoft Windows Ver:", 0, 0, 0, "",
         kBlanks + "Microsoft Windows Ver: 0.0 Rev 0 Bld 0 \n"},
        {"Linux Ver:", 6, 1, 0, "Debian GNU/Linux 12 (bookworm)",
         kBlanks + "Linux Ver: 6.0 Rev 1 Bld 0 Debian GNU/Linux 12 (bookworm)\n"},
    };
    for (const Case& c : cases) {
        setOs(c.label, c.major, c.minor, c.build, c.csd);
        CapturedStdout out;
        EXPECT_EQ(osText(), c.text);
        EXPECT_EQ(out.take(), "Inside GetOSVersion() function \n" + c.text + "\n");
    }
}

// The numbers are formatted as signed: 4000000000 - 4294967296 gives -294967296. The full text has
// 86 characters before the service pack, 127 x's and a newline, 214 in all. The cut keeps 198
// characters, which leaves 112 of the x's, and puts the newline back as the 199th.
TEST_F(HostInfo, OsTextThatWouldPass199CharactersIsCutAndKeepsItsNewline) {
    const std::string csd(127, 'x');
    setOs("Microsoft Windows Ver:", 4000000000u, 4000000000u, 4000000000u, csd.c_str());
    const std::string full =
        kBlanks + "Microsoft Windows Ver: -294967296.0 Rev -294967296 Bld -294967296 " + csd + "\n";
    ASSERT_GT(full.size(), 199u);
    const std::string text = osText();
    EXPECT_EQ(text, full.substr(0, 198) + "\n");
}

// With all 128 bytes set there is no NUL to stop at, so the builder must stop at the end of the
// field by itself. The result has 190 characters and stays below the cut, so the y's can be
// counted exactly.
TEST_F(HostInfo, ServicePackTextWithoutTerminatorIsTakenToItsFieldEnd) {
    setOs("Microsoft Windows Ver:", 5, 1, 950, "");
    std::memset(fake.os.csdVersion, 'y', sizeof fake.os.csdVersion);
    EXPECT_EQ(osText(),
              kBlanks + "Microsoft Windows Ver: 5.0 Rev 1 Bld 950 " + std::string(128, 'y') + "\n");
}

// The number behind "Model" is the processor count: level 6 with 4 processors reads "Family 6
// Model 4". Both values print as unsigned, as the largest case shows.
TEST_F(HostInfo, ProcessorTextShowsLevelAndProcessorCount) {
    struct Case {
        uint16_t level;
        uint32_t processors;
        std::string text;
    } cases[] = {
        {6, 4, kBlanks + "x86 Family 6 Model 4\n"},
        {0, 0, kBlanks + "x86 Family 0 Model 0\n"},
        {65535, 4294967295u, kBlanks + "x86 Family 65535 Model 4294967295\n"},  // widest: fits
    };
    for (const Case& c : cases) {
        fake.system.processorLevel = c.level;
        fake.system.numberOfProcessors = c.processors;
        CapturedStdout out;
        EXPECT_EQ(processorText(), c.text);
        EXPECT_EQ(out.take(), c.text + "\n");
    }
}

// The byte count is divided by 1048576 and the rest dropped: 1048575 bytes give 0 MB, and the
// largest 32-bit value gives 4095 MB.
TEST_F(HostInfo, MemoryTextInWholeMegabytesRoundedDown) {
    struct Case {
        uint32_t totalPhys;
        std::string text;
    } cases[] = {
        {2u << 30, kBlanks + "2048 MB\n"},
        {(1u << 20) - 1, kBlanks + "0 MB\n"},
        {0xFFFFFFFFu, kBlanks + "4095 MB\n"},
    };
    for (const Case& c : cases) {
        fake.memory.totalPhys = c.totalPhys;
        CapturedStdout out;
        EXPECT_EQ(memoryText(), c.text);
        EXPECT_EQ(out.take(), c.text + "\n");
    }
}

TEST_F(HostInfo, BlockHoldsTheThreeFieldsZeroFilledInOrder) {
    setOs("Microsoft Windows Ver:", 5, 1, 950, "Service Pack 3");
    fake.system = {15, 2};
    fake.memory.totalPhys = 2u << 30;
    std::array<uint8_t, hostInfo::kSize> block;
    // Junk in the block makes a padding byte that GetHostInfo leaves unwritten fail the zero check
    // in fieldText.
    block.fill(0xCC);

    CapturedStdout out;
    GetHostInfo(block);
    const std::string os = kBlanks + "Microsoft Windows Ver: 5.0 Rev 1 Bld 950 Service Pack 3\n";
    const std::string cpu = kBlanks + "x86 Family 15 Model 2\n";
    const std::string memory = kBlanks + "2048 MB\n";
    EXPECT_EQ(out.take(),
              "Inside GetOSVersion() function \n" + os + "\n" + cpu + "\n" + memory + "\n");
    // Setting up the fake records nothing, so these three queries come from GetHostInfo alone, one
    // per field and in field order.
    EXPECT_EQ(fake.calls(),
              (std::vector<std::string>{"GetVersionExA", "GetSystemInfo", "GlobalMemoryStatus"}));

    // The field size is not part of the parameter list and cannot be deduced, hence the explicit
    // operator() calls below.
    auto field = [&]<size_t N>(size_t offset) {
        std::array<char, N> f;
        std::memcpy(f.data(), block.data() + offset, N);
        return fieldText(f);
    };
    EXPECT_EQ(field.operator()<hostInfo::kOsTextSize>(hostInfo::kOsText), os);
    EXPECT_EQ(field.operator()<hostInfo::kProcessorTextSize>(hostInfo::kProcessorText), cpu);
    EXPECT_EQ(field.operator()<hostInfo::kMemoryTextSize>(hostInfo::kMemoryText), memory);
}

}  // namespace
}  // namespace quarndex
