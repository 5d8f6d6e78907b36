/*
 * Drives the system log entry points for Windows, Linux and Solaris, and checks both the exact
 * bytes they print and the events they hand to the platform. The fixture joins a fake platform,
 * which records calls and can be told to fail them, with fake Java arguments that a test edits
 * before making a call. Each Windows call passes through a helper that captures its stdout. Events
 * and calls pile up in the fake for the length of one test, so looping tests look at the newest
 * event, compare counts, or check the whole list at the end.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "syslog/syslog.h"
#include "tests/fakes/fake_platform.h"
#include "tests/unit/test_support.h"

namespace quarndex {
namespace {

using namespace std::string_literals;
using testing::CapturedStdout;
using testing::FakePlatform;

// An event record as Java lays it out: zero but for the event id and the category bits.
std::vector<uint8_t> eventRecordOf(uint32_t eventId, uint16_t categoryBits, size_t length = 26) {
    // The length must cover both fields stored below, because the store helpers receive only a
    // pointer and cannot know where the vector ends. Tests of short records therefore build their
    // vectors directly.
    std::vector<uint8_t> record(length, 0);
    storeU32(record.data() + eventRecord::kEventId, eventId);
    storeU16(record.data() + eventRecord::kCategoryBits, categoryBits);
    return record;
}

// Stands for the Java arguments; remembers what the call asked for, in order.
class FakeLogArguments final : public LogCallArguments {
  public:
    // The defaults describe a complete alert that can be logged, so a test changes only the part
    // it is about.
    std::optional<std::vector<uint8_t>> record =
        eventRecordOf(0x2A, 0x01);                    // nullopt: not obtainable
    std::optional<std::string> text = "disk failed";  // nullopt: null text
    bool charsFail = false;                           // the text's characters cannot be obtained
    // The text's UTF-16 units where they are not simply its bytes (U+0000, C1, long texts).
    std::optional<std::u16string> units;
    // Each getter adds its name before it looks at the data, so requests that come back empty are
    // recorded too.
    std::vector<std::string> asked;

    std::optional<std::span<const uint8_t>> eventRecord() override {
        asked.push_back("eventRecord");
        if (!record) {
            return std::nullopt;
        }
        // The span borrows the vector's storage: it is good only until a test replaces or resizes
        // the record.
        return std::span<const uint8_t>(*record);
    }
    AlertText alertText() override {
        asked.push_back("alertText");
        if (!text) {
            return {};
        }
        // Two failures are kept apart here: a null text returns the default AlertText, while a
        // text whose characters cannot be had is marked not null but carries a null pointer. The
        // pointer otherwise borrows from text and lasts until text changes.
        return {.isNull = false, .chars = charsFail ? nullptr : text->c_str()};
    }
    std::optional<std::u16string> wideText() override {
        asked.push_back("wideText");
        if (!text || charsFail) {
            return std::nullopt;
        }
        // Units win over text, but only once text is set and charsFail is false, so a test that
        // sets units still needs a text. The fallback widens char by char, which is right for
        // ASCII only.
        return units ? *units : std::u16string(text->begin(), text->end());
    }
};

class SystemLogTest : public ::testing::Test {
  protected:
    // Declared before scoped, which is built from it: members are destroyed in reverse order, so
    // the fake outlives the object that refers to it.
    FakePlatform fake;
    ScopedPlatform scoped{fake};
    FakeLogArguments arguments;

    std::string runSystemLogWin(int32_t severity) {
        // A new capture for each call, so the returned string holds the output of that call alone.
        CapturedStdout out;
        systemLogWin(arguments, severity);
        return out.take();
    }
};

TEST(SysLoggerWinTables, CategoryFromBits) {
    // Most rows follow the lowest set bit of the low byte, counted from 1: 0x00A0 has bits 5 and 7
    // and gives 6, and 0x0106 gives 2 from its low byte 0x06. A low byte of zero gives 9. Some
    // combinations depart from this: 0x00F0 gives 10 rather than 5, 0x0041 and 0x00F1 give 7
    // rather than 1, and 0xFFFF gives 9.
    struct Case {
        uint16_t bits;
        uint16_t category;
    } const cases[] = {
        {0x0041, 7}, {0x0003, 1}, {0x00F0, 10}, {0x00F1, 7}, {0x0080, 8}, {0x0100, 9},
        {0xFF00, 9}, {0x0000, 9}, {0xFFFF, 9},  {0x0002, 2}, {0x0004, 3}, {0x0008, 4},
        {0x0010, 5}, {0x0020, 6}, {0x00A0, 6},  {0x0106, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SysLoggerWin::categoryFromBits(c.bits), c.category) << std::hex << c.bits;
    }
}

TEST_F(SystemLogTest, SeverityChoosesTheEventTypeFromItsLowByte) {
    // Only the low byte counts: 256 is 0x100, so it acts as 0, -1 ends in 0xFF and acts as 255,
    // and 0x7FFFFF02 acts as 2. Low bytes 2 to 4 are errors, 0 is information, and the other
    // values tried are warnings.
    struct Case {
        int32_t severity;
        uint16_t type;
    } const cases[] = {
        {0, eventType::kInformation},    {1, eventType::kWarning},       {2, eventType::kError},
        {3, eventType::kError},          {4, eventType::kError},         {5, eventType::kWarning},
        {255, eventType::kWarning},      {256, eventType::kInformation}, {-1, eventType::kWarning},
        {0x7FFFFF02, eventType::kError},
    };
    for (const Case& c : cases) {
        runSystemLogWin(c.severity);
    }
    const auto events = fake.reportedEvents();
    // Events are paired with cases by index, so the loop makes sense only if every call reported
    // exactly one event; ASSERT stops the test before a mismatch could read past either list.
    ASSERT_EQ(events.size(), std::size(cases));
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].type, cases[i].type) << "severity " << cases[i].severity;
    }
}

TEST_F(SystemLogTest, SuccessfulWriteShowsThePartsLinesAndFragmentsExactly) {
    // The literal is split after \x02 on purpose. A hex escape takes in every hex digit that
    // follows, so joined to "Alert" it would swallow the A and become \x2A. The output ends
    // without a newline on success.
    EXPECT_EQ(runSystemLogWin(2),
              "Inside systemLogWin\n"
              "Severity U32 -> 2Severity U8 -> \x02"
              "Alert string for system logdisk failed\n"
              "before SAwitch severity\n"
              "Write to event log  logged ...");
}

TEST_F(SystemLogTest, SeverityFragmentsShowTheWholeValueAndTheRawLowByte) {
    struct Case {
        int32_t severity;
        // A std::string built from s literals, because severity 256 has a low byte of 0 and the
        // expected output ends in a NUL that a plain C string would drop. The number is printed as
        // unsigned, so -1 shows as 4294967295 with the raw byte 0xFF.
        std::string fragments;
    } const cases[] = {
        {256, "Severity U32 -> 256Severity U8 -> \0"s},
        {-1, "Severity U32 -> 4294967295Severity U8 -> \xFF"s},
        {65, "Severity U32 -> 65Severity U8 -> A"s},
    };
    for (const Case& c : cases) {
        CapturedStdout out;
        writeSeverityFragments(c.severity);
        EXPECT_EQ(out.take(), c.fragments);
    }
}

TEST_F(SystemLogTest, EventCarriesSourceWholeEventIdCategoryAndText) {
    // The top bit of the event id is set to show that the id arrives whole, and the bits 0x0041
    // must come out as category 7, as in the table test.
    arguments.record = eventRecordOf(0x8000002A, 0x0041);
    arguments.text = "  ";  // blanks are not empty
    runSystemLogWin(2);
    const auto events = fake.reportedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].source, u"VQ_MONITOR");
    EXPECT_EQ(events[0].eventId, 0x8000002Au);
    EXPECT_EQ(events[0].category, 7);
    EXPECT_EQ(events[0].text, u"  ");
}

TEST_F(SystemLogTest, SourceIsRegisteredAndDeregisteredForEveryEvent) {
    runSystemLogWin(2);
    runSystemLogWin(0);
    EXPECT_EQ(fake.callsOf("RegisterEventSourceW"),
              std::vector<std::string>(2, "RegisterEventSourceW VQ_MONITOR"));
    EXPECT_EQ(fake.callsOf("DeregisterEventSource").size(), 2u);
    // Matching call counts could still hide a wrong handle; a count of zero open sources shows
    // that both were really closed.
    EXPECT_EQ(fake.openEventSources(), 0);
}

// "logged ..." is the interface's text and stays; the line after it says what happened.
TEST_F(SystemLogTest, FailedRegistrationStillSaysLoggedAndThenThatNothingWas) {
    fake.failAlways("RegisterEventSourceW", winerror::kAccessDenied);
    const std::string out = runSystemLogWin(2);
    // Without a source the "Write to event log" fragment does not appear, and "logged ..." is
    // followed by a newline only because a diagnostic comes next. If "before" were absent, substr
    // would throw and fail the test.
    EXPECT_EQ(out.substr(out.find("before")),
              "before SAwitch severity\nlogged ...\n"
              "systemLogWin: the alert was not logged: the event source could not be registered "
              "(error 5)\n");
    EXPECT_TRUE(fake.callsOf("ReportEventW").empty());
    // Registration gave no handle, so there is nothing to release.
    EXPECT_TRUE(fake.callsOf("DeregisterEventSource").empty());
}

TEST_F(SystemLogTest, FailedReportSaysSoAfterLoggedAndTheSourceIsLetGo) {
    fake.failAlways("ReportEventW", winerror::kInvalidParameter);
    const std::string out = runSystemLogWin(3);
    EXPECT_TRUE(
        out.ends_with("Write to event log  logged ...\n"
                      "systemLogWin: the alert was not logged: the event could not be "
                      "reported (error 87)\n"))
        << out;
    // The source was registered before the report failed, so it must be released on this path as
    // well.
    EXPECT_EQ(fake.callsOf("DeregisterEventSource").size(), 1u);
}

// U+0000 would end the insertion string and C1 controls act on terminals: both are escaped as
// '#' and three octal digits on both systems. Other controls and '#' are the backend's affair.
TEST_F(SystemLogTest, NulAndC1ControlsReachTheEventLogEscaped) {
    struct Case {
        const char* name;
        // Literals holding U+0000 need the s suffix, or the string would stop at the first NUL.
        // The escape digits are octal: U+009B is 233 and U+0085 is 205. U+007F and U+00A0 sit just
        // outside the escaped range and pass unchanged.
        std::u16string units;
        std::u16string logged;
    } const cases[] = {
        {"NUL", u"disk\0 3 failed"s, u"disk#000 3 failed"},
        {"NUL first and last", u"\0x\0"s, u"#000x#000"},
        {"C1 from first to last", u"\u0080 \u0085 \u009B[2J \u009F", u"#200 #205 #233[2J #237"},
        {"DEL and NBSP beside C1 stay", u"\u007F\u00A0", u"\u007F\u00A0"},
        {"C0 and '#' stay", u"a\nb\tc #012", u"a\nb\tc #012"},
        {"a surrogate pair stays", u"\U0001D11E", u"\U0001D11E"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        arguments.units = c.units;
        const std::string out = runSystemLogWin(2);
        EXPECT_TRUE(out.ends_with("Write to event log  logged ...")) << out;
        EXPECT_EQ(fake.reportedEvents().back().text, c.logged);
    }
}

// Windows takes no insertion string over 31,839 units: a longer alert is cut, with a line, and
// logged. An escape or a surrogate pair is never split.
TEST_F(SystemLogTest, AnAlertLongerThanTheEventLogTakesIsCutWithALine) {
    const std::u16string pair = u"\U0001D11E";
    // The bound applies to units after escaping, while the cut line counts units of the original
    // text. 8000 NULs would need 32000 units; 7959 escapes fill 31836, and the 3 units left cannot
    // hold another. A pair counts as two: after 31838 units only its first half would fit, so it
    // is dropped whole, but after 31837 it ends exactly at 31839.
    struct Case {
        const char* name;
        std::u16string units;
        std::u16string logged;
        const char* cutLine;  // null: not cut
    } const cases[] = {
        {"300,000 characters", std::u16string(300000, u'x'), std::u16string(31839, u'x'),
         "systemLogWin: alert text cut to 31839 of 300000 characters\n"},
        {"31,839 characters", std::u16string(31839, u'y'), std::u16string(31839, u'y'), nullptr},
        {"31,840 characters", std::u16string(31840, u'z'), std::u16string(31839, u'z'),
         "systemLogWin: alert text cut to 31839 of 31840 characters\n"},
        {"escapes count as logged", std::u16string(8000, u'\0'),
         [] {
             std::u16string escaped;
             for (int i = 0; i < 7959; ++i) {
                 escaped += u"#000";
             }
             return escaped;
         }(),
         "systemLogWin: alert text cut to 7959 of 8000 characters\n"},
        {"a pair across the bound is left out", std::u16string(31838, u'p') + pair,
         std::u16string(31838, u'p'),
         "systemLogWin: alert text cut to 31838 of 31840 characters\n"},
        {"a pair at the bound is kept", std::u16string(31837, u'q') + pair,
         std::u16string(31837, u'q') + pair, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        arguments.text = "long alert";  // its console copy; the units are what is logged
        arguments.units = c.units;
        // Earlier cases leave their events in the fake, so the check is for one more than before.
        const size_t before = fake.reportedEvents().size();
        const std::string out = runSystemLogWin(0);
        // The cut line, when there is one, comes between the alert text and the "before" line, and
        // the alert is still logged after it.
        EXPECT_EQ(out.substr(out.find("Alert string")),
                  std::string("Alert string for system loglong alert\n") +
                      (c.cutLine != nullptr ? c.cutLine : "") +
                      "before SAwitch severity\nWrite to event log  logged ...");
        const auto events = fake.reportedEvents();
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_TRUE(events.back().text == c.logged);  // not EXPECT_EQ: no 31,839-unit dump
    }
}

TEST_F(SystemLogTest, EmptyTextWritesTheBlankAlertLineAndLogsNothing) {
    arguments.text = "";
    EXPECT_EQ(runSystemLogWin(1),
              "Inside systemLogWin\nSeverity U32 -> 1Severity U8 -> \x01"
              "Received a blank alert string for system log\n");
    // An empty text stops the call before it touches the platform, unlike the two blanks tested
    // above, which are logged.
    EXPECT_TRUE(fake.calls().empty());
}

// Whatever is missing, the call says so after the severity fragments and reaches no event log.
TEST_F(SystemLogTest, MissingPartsOfTheAlertLogNothing) {
    // All three inputs are set again for every case, so nothing carries over from the one before.
    // The 25-byte record is one byte under the minimum.
    struct Case {
        const char* name;
        std::optional<std::vector<uint8_t>> record;
        std::optional<std::string> text;
        bool charsFail;
        std::string afterFragments;
    } const cases[] = {
        {"short record", std::vector<uint8_t>(25, 0xFF), "alert", false,
         "Received a short event record for system log: 25 bytes, 26 needed\n"},
        {"empty record", std::vector<uint8_t>(), "alert", false,
         "Received a short event record for system log: 0 bytes, 26 needed\n"},
        {"null text", eventRecordOf(1, 1), std::nullopt, false,
         "Received no alert string for system log\n"},
        {"characters not obtainable", eventRecordOf(1, 1), "alert", true,
         "Could not obtain the alert string for system log\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        arguments.record = c.record;
        arguments.text = c.text;
        arguments.charsFail = c.charsFail;
        // The tail is appended at run time, so the C of "Could" cannot be taken as another digit
        // of \x04.
        EXPECT_EQ(runSystemLogWin(4),
                  "Inside systemLogWin\nSeverity U32 -> 4Severity U8 -> \x04" + c.afterFragments);
    }
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(SystemLogTest, UnobtainableEventElementsSkipTheWriter) {
    arguments.record = std::nullopt;
    EXPECT_EQ(runSystemLogWin(2),
              "Inside systemLogWin\nsysLoggerWin is nullSeverity U32 -> 2Severity U8 -> \x02");
    // The alert text is still asked for without a record, but the wide text is not, as nothing
    // will be written.
    EXPECT_EQ(arguments.asked, (std::vector<std::string>{"eventRecord", "alertText"}));
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(SystemLogTest, LinuxEntryPointWritesTheSeverityFragmentsOnly) {
    struct Case {
        int32_t severity;
        std::string out;
    } const cases[] = {
        {3, "Severity U32 -> 3Severity U8 -> \x03"},
        {-1, "Severity U32 -> 4294967295Severity U8 -> \xFF"},
    };
    for (const Case& c : cases) {
        CapturedStdout out;
        systemLogLin(arguments, c.severity);
        EXPECT_EQ(out.take(), c.out);
    }
    // The message about the missing record comes before the severity fragments and does not
    // suppress them. Severity 0 prints a NUL byte, hence the s literal below.
    arguments.record = std::nullopt;
    CapturedStdout out;
    systemLogLin(arguments, 0);
    EXPECT_EQ(out.take(), "sysLoggerLin is nullSeverity U32 -> 0Severity U8 -> \0"s);
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(SystemLogTest, SolarisEntryPointWritesNothingUnlessTheElementsAreMissing) {
    {
        CapturedStdout out;
        systemLogSolaris(arguments);
        EXPECT_EQ(out.take(), "");
    }
    arguments.record = std::nullopt;
    CapturedStdout out;
    systemLogSolaris(arguments);
    // Solaris prints the same name as the Linux entry point, and no severity fragments follow it.
    EXPECT_EQ(out.take(), "sysLoggerLin is null");
    EXPECT_TRUE(fake.calls().empty());
}

}  // namespace
}  // namespace quarndex
