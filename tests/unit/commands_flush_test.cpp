/*
 * Runs FlushFixedDrives against a fake platform and compares its printed text and its platform
 * calls with a table of cases. A case's drive list and failure settings are copied into the fake
 * before the call. Afterwards the recorded calls show how far the pass got, and the handle
 * counters show whether what it opened was closed again. The expected call lists are put together
 * from one four-call block per flushed drive.
 */
#include "commands/flush.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fakes/fake_platform.h"
#include "tests/unit/test_support.h"

namespace quarndex {
namespace {

using testing::CapturedStdout;
using testing::FakePlatform;
using Drive = FakePlatform::Drive;

constexpr const char* kBanner = "\nFlushing IOs on fixed drives\n";

// A drive entry may carry two more numbers: the third is the error for opening the drive, the
// fourth the error for flushing it. An entry ending in 0, 5 therefore opens normally and then
// fails its flush with code 5.
struct FlushCase {
    const char* name;
    std::vector<Drive> drives;
    bool driveListFails = false;
    uint32_t driveListNeedsLength = 0;
    std::string output;
    std::vector<std::string> calls;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FlushCase.
void PrintTo(const FlushCase& c, std::ostream* os) {
    *os << c.name;
}

class FixedDriveFlush : public ::testing::TestWithParam<FlushCase> {};

TEST_P(FixedDriveFlush, PrintsAndCallsInOrder) {
    const FlushCase& c = GetParam();
    FakePlatform fake;
    ScopedPlatform scoped(fake);
    fake.drives = c.drives;
    fake.driveListFails = c.driveListFails;
    fake.driveListNeedsLength = c.driveListNeedsLength;

    CapturedStdout out;
    FlushFixedDrives();
    EXPECT_EQ(out.take(), c.output);
    // The whole list is compared, so an extra call, a missing CloseHandle or a changed order fails
    // the case.
    EXPECT_EQ(fake.calls(), c.calls);
    // Holds on the failure paths too: a drive whose flush fails is still closed before the next
    // one is opened.
    EXPECT_EQ(fake.openHandles(), 0);
    EXPECT_EQ(fake.closedHandleUses(), 0);
}

const std::vector<std::string> kFlushC = {"GetDriveTypeA C:\\", "CreateFileA \\\\.\\C:",
                                          "FlushFileBuffers \\\\.\\C:", "CloseHandle \\\\.\\C:"};
const std::vector<std::string> kFlushD = {"GetDriveTypeA D:\\", "CreateFileA \\\\.\\D:",
                                          "FlushFileBuffers \\\\.\\D:", "CloseHandle \\\\.\\D:"};

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A failed open ends the pass, so D: is not even asked for its type. A failed flush prints its
// code in lower-case hex without a prefix, 0x45D as 45d, and the pass goes on. A list length equal
// to the buffer is refused just like the larger 5000, before the banner is printed.
INSTANTIATE_TEST_SUITE_P(
    Cases, FixedDriveFlush,
    ::testing::Values(
        FlushCase{
            "FixedDrivesFlushedOpticalSkipped",
            {{"C:\\", driveType::kFixed}, {"D:\\", driveType::kFixed}, {"E:\\", driveType::kCdrom}},
            false,
            0,
            std::string(kBanner) + "flushing \\\\.\\C:\nflushing \\\\.\\D:\n",
            join({{"GetLogicalDriveStringsA 4096"}, kFlushC, kFlushD, {"GetDriveTypeA E:\\"}})},
        FlushCase{"OpenFailureEndsThePass",
                  {{"C:\\", driveType::kFixed, 5}, {"D:\\", driveType::kFixed}},
                  false,
                  0,
                  std::string(kBanner) + "flushing \\\\.\\C:\n\nCould not open drive",
                  {"GetLogicalDriveStringsA 4096", "GetDriveTypeA C:\\", "CreateFileA \\\\.\\C:"}},
        FlushCase{"FlushFailurePrintsItsCodeAndGoesOn",
                  {{"C:\\", driveType::kFixed, 0, 5}, {"D:\\", driveType::kFixed, 0, 0x45D}},
                  false,
                  0,
                  std::string(kBanner) +
                      "flushing \\\\.\\C:\n\nFlushFileBuffers failed : 5flushing \\\\.\\D:\n"
                      "\nFlushFileBuffers failed : 45d",
                  join({{"GetLogicalDriveStringsA 4096"}, kFlushC, kFlushD})},
        FlushCase{"OnlyNonFixedDrivesLeavesTheBannerAlone",
                  {{"A:\\", driveType::kRemovable},
                   {"N:\\", driveType::kRemote},
                   {"R:\\", driveType::kRamdisk},
                   {"U:\\", driveType::kUnknown}},
                  false,
                  0,
                  kBanner,
                  {"GetLogicalDriveStringsA 4096", "GetDriveTypeA A:\\", "GetDriveTypeA N:\\",
                   "GetDriveTypeA R:\\", "GetDriveTypeA U:\\"}},
        FlushCase{"NoDriveListPrintsNothing",
                  {{"C:\\", driveType::kFixed}},
                  true,
                  0,
                  "",
                  {"GetLogicalDriveStringsA 4096"}},
        // The "needs a bigger buffer" answer fills nothing: it is taken as no drive list.
        FlushCase{"TooSmallBufferAnswerIsNoDriveList",
                  {{"C:\\", driveType::kFixed}},
                  false,
                  5000,
                  "",
                  {"GetLogicalDriveStringsA 4096"}},
        FlushCase{"AnswerOfExactlyTheBufferLengthIsNoDriveList",
                  {{"C:\\", driveType::kFixed}},
                  false,
                  kDriveListSize,
                  "",
                  {"GetLogicalDriveStringsA 4096"}}),
    [](const ::testing::TestParamInfo<FlushCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace quarndex
