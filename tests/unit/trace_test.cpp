#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/unit/test_support.h"
#include "trace/trace.h"

namespace quarndex {
namespace {

using testing::CapturedStdout;
using testing::readFile;
using testing::TemporaryWorkingDirectory;

TEST(DiagnosticTrace, MessagesAreAppendedVerbatimAndJoined) {
    TemporaryWorkingDirectory dir;
    writeDebugTrace("libraryName value: C:\\100%done\\%s%d\\quarndex.dll");
    writeDebugTrace("\n");
    writeDebugTrace("second");
    EXPECT_EQ(readFile(kTraceFileName),
              "libraryName value: C:\\100%done\\%s%d\\quarndex.dll\nsecond");
}

TEST(DiagnosticTrace, DeletedFileIsCreatedAnewByTheNextMessage) {
    TemporaryWorkingDirectory dir;
    writeDebugTrace("one\n");
    std::filesystem::remove(kTraceFileName);
    writeDebugTrace("two\n");
    EXPECT_EQ(readFile(kTraceFileName), "two\n");
}

size_t entriesIn(const std::filesystem::path& folder) {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                             std::filesystem::directory_iterator()));
}

// A trace file that cannot be opened costs that one message: it is written nowhere else, kept
// for nobody, and the next message that can be written is.
TEST(DiagnosticTrace, AMessageThatCannotBeWrittenIsDroppedAndTheNextOneTriesAgain) {
    TemporaryWorkingDirectory dir;
    // A directory under the file's name: no user, root included, can open it for appending.
    std::filesystem::create_directory(kTraceFileName);
    writeDebugTrace("dropped\n");
    EXPECT_TRUE(std::filesystem::is_empty(kTraceFileName));
    EXPECT_EQ(entriesIn(dir.path()), 1u);
    std::filesystem::remove(kTraceFileName);
    writeDebugTrace("kept\n");
    EXPECT_EQ(readFile(kTraceFileName), "kept\n");

    // A read-only working directory stops every user but root.
    if (geteuid() != 0) {
        std::filesystem::remove(kTraceFileName);
        chmod(dir.path().c_str(), 0500);
        writeDebugTrace("dropped\n");
        chmod(dir.path().c_str(), 0700);
        EXPECT_FALSE(std::filesystem::exists(kTraceFileName));
        writeDebugTrace("kept\n");
        EXPECT_EQ(readFile(kTraceFileName), "kept\n");
    }
}

TEST(ConsoleOutput, FormsKeepTheirOrderAndBytes) {
    CapturedStdout out;
    consolePrintf("code 0x%X\n", static_cast<unsigned>(-1));
    consoleFragment("Severity U8 -> ");
    consoleFragmentByte(0);
    consoleFragmentUnsigned(4294967295u);
    consoleLine("line");
    using namespace std::string_literals;
    EXPECT_EQ(out.take(),
              "code 0xFFFFFFFF\nSeverity U8 -> \0"s
              "4294967295line\n");
}

// consoleNumbered must write what printf("%s%d%s") writes, in order with the other forms, also
// for texts too long for its one write.
TEST(ConsoleOutput, NumberedTextIsPrintfsBytes) {
    const std::string longText(200, 'x');
    const struct {
        std::string before;
        int32_t value;
        std::string after;
    } cases[] = {{"The dcmd opcode is ", 0, "\n"},
                 {"The dcmd opcode is ", -2, "\n"},
                 {"", INT32_MIN, ""},
                 {"max ", INT32_MAX, " end"},
                 {longText, 33619968, longText + "\n"}};
    for (const auto& c : cases) {
        CapturedStdout out;
        consoleFragment("<");
        consoleNumbered(c.before, c.value, c.after);
        consolePrintf(">%s%d%s", c.before.c_str(), static_cast<int>(c.value), c.after.c_str());
        const std::string printed = out.take();
        const size_t split = printed.find('>');
        ASSERT_NE(split, std::string::npos) << c.value;
        EXPECT_EQ(printed.substr(0, split), "<" + printed.substr(split + 1)) << c.value;
    }
}

TEST(ConsoleOutput, FormatTextBuildsFinishedText) {
    EXPECT_EQ(formatText("dllInstance value: %#x\n", 0u), "dllInstance value: 0\n");
    EXPECT_EQ(formatText("%s-%d", std::string(500, 'a').c_str(), 7), std::string(500, 'a') + "-7");
}

// Whoever can write the working directory may plant a link under the trace file's name: the
// message is lost then, as for a file that cannot be opened, and the file it names is untouched.
TEST(DiagnosticTrace, SymbolicLinkUnderTheNameIsNotFollowed) {
    TemporaryWorkingDirectory dir;
    std::ofstream("precious.txt") << "precious\n";
    std::filesystem::create_symlink("precious.txt", kTraceFileName);
    writeDebugTrace("lost\n");
    EXPECT_EQ(readFile("precious.txt"), "precious\n");

    std::filesystem::remove(kTraceFileName);
    std::filesystem::create_symlink("created-through-the-link.txt", kTraceFileName);
    writeDebugTrace("lost\n");
    EXPECT_FALSE(std::filesystem::exists("created-through-the-link.txt"));

    std::filesystem::remove(kTraceFileName);
    writeDebugTrace("kept\n");
    EXPECT_EQ(readFile(kTraceFileName), "kept\n");
}

// A FIFO under the name must not hold the caller until someone reads it; a new trace file is
// writable by its owner only, whatever the umask lets through.
TEST(DiagnosticTrace, OnlyARegularFileIsWrittenAndANewOneIs0644) {
    TemporaryWorkingDirectory dir;
    ASSERT_EQ(mkfifo(kTraceFileName, 0666), 0);
    writeDebugTrace("lost\n");
    std::filesystem::remove(kTraceFileName);

    const mode_t previous = umask(0);
    writeDebugTrace("new\n");
    umask(previous);
    struct stat status {};
    ASSERT_EQ(stat(kTraceFileName, &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace quarndex
