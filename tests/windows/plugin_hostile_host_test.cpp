// The bridge against a host it cannot trust, on Windows, through the 64-bit quarndexjni.dll's
// exports: a host that breaks the channel's protocol, one that publishes a message and vanishes
// without waking the bridge, one that ends under a reply in parts, and hosts that end before they
// are ready (killed, exit code 127, a DLL the loader cannot find), again and again. Each case
// makes an installation folder of its own, the plug-in with the hostile host as quarndexhost.exe
// beside it (the JVM tests' hostile host, built 32-bit by the windows preset). In each, every
// call returns, this process lives, no Java array is touched outside its bounds (the harness
// checks every region and copy), the console says exactly once what became of the host, and the
// next call gets a new host that serves. Built in the hosted tree only.
#include "tests/windows/plugin_dll_fixture.h"  // windows.h first

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quarndex {
namespace {

constexpr const char* kVersionFailed =
    "1.14 Quarndex Version: Failed to Get the version of the quarndexKT or QuarndexKT2.";
constexpr const char* kRealVersion = "1.14 Quarndex Version QXSIM-2.5.0.112";
// A command the host had taken when it ended: only the result word changed.
constexpr const char* kTaken = "true 0xE0510001 kept";
// A command the host never took: false, the array as it was.
constexpr const char* kNotTaken = "false 0x11111111 kept";
constexpr const char* kEchoed = "true 0x00000000 kept";
constexpr const char* kEndedItself = "quarndexjni: the host process ended with exit code 3";
// A step, which may start fifty hosts: a bound on "returns at all" only, Wine being slow.
constexpr DWORD kPatienceMs = 120000;
constexpr uint32_t kUntouchedResult = 0x11111111;
constexpr size_t kLoopBufferLength = 40;

std::string broke(const std::string& what) {
    return "quarndexjni: the host broke the channel's protocol (" + what + "); it was ended";
}

// The answers of the hostile host itself, which serves well-behaved once it has misbehaved.
const std::vector<std::string> kHostileServes = {"init=true", "version=hostile 1",
                                                 std::string("command:60=") + kEchoed, "exit=true"};
// The real host, once it stands in the installation.
const std::vector<std::string> kRealHostServes = {
    "init=true", std::string("version=") + kRealVersion,
    "command:60=true 0x00000000 kept but pData", "exit=true"};

std::vector<std::string> concat(std::vector<std::string> first,
                                const std::vector<std::string>& rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

// The lines of a console text from the prefix on: the host's text, which shares the output, may
// have left a line unfinished before one.
std::vector<std::string> linesOf(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    for (const std::string& line : testing::consoleLines(text)) {
        if (const size_t from = line.find(prefix); from != std::string::npos) {
            lines.push_back(line.substr(from));
        }
    }
    return lines;
}

// Each distinct line once, as "N x LINE", in the order they first came.
std::vector<std::string> counted(const std::vector<std::string>& lines) {
    std::vector<std::string> order;
    std::map<std::string, int> counts;
    for (const std::string& line : lines) {
        if (counts[line]++ == 0) {
            order.push_back(line);
        }
    }
    std::vector<std::string> result;
    for (const std::string& line : order) {
        result.push_back(std::to_string(counts[line]) + " x " + line);
    }
    return result;
}

std::string stepOf(const std::string& expected) {
    return expected.substr(0, expected.find('='));
}

// Whether an answer is what "STEP=ANSWER" expects: "A | B" allows either (where the host's end
// races with its last message).
bool allows(const std::string& expected, const std::string& answer) {
    const std::string step = stepOf(expected) + "=";
    if (!answer.starts_with(step)) {
        return false;
    }
    const std::string wanted = expected.substr(step.size());
    const std::string got = answer.substr(step.size());
    for (size_t at = 0;;) {
        const size_t bar = wanted.find(" | ", at);
        if (wanted.substr(at, bar == std::string::npos ? std::string::npos : bar - at) == got) {
            return true;
        }
        if (bar == std::string::npos) {
            return false;
        }
        at = bar + 3;
    }
}

// An installation's plug-in, as a JVM would load it from java.library.path: a module of its own,
// whose host is the one beside it.
class PluginHostile : public PluginDll {
  protected:
    // Makes the installation folder `name` beside this program afresh, with the plug-in and the
    // host file given (a file beside this program) as quarndexhost.exe, loads the plug-in from
    // there, and has the hosts it starts run in mode.
    void install(const std::string& name, const std::string& hostFile, const char* mode) {
        console_.emplace();
        folder_ = moduleFolder() + "\\" + name;
        marker_ = folder_ + "\\misbehaved";
        host_ = folder_ + "\\quarndexhost.exe";
        ASSERT_TRUE(testing::makeEmptyFolder(folder_)) << folder_;
        ASSERT_TRUE(CopyFileA((moduleFolder() + "\\quarndexjni.dll").c_str(),
                              (folder_ + "\\quarndexjni.dll").c_str(), FALSE))
            << "error " << GetLastError();
        ASSERT_TRUE(CopyFileA((moduleFolder() + "\\" + hostFile).c_str(), host_.c_str(), FALSE))
            << hostFile << ": error " << GetLastError();
        // The host gets this process's environment as it is at its start.
        SetEnvironmentVariableA("QUARNDEX_TEST_HOSTILE", mode);
        SetEnvironmentVariableA("QUARNDEX_TEST_HOSTILE_MARKER", marker_.c_str());
        HMODULE installed = LoadLibraryA((folder_ + "\\quarndexjni.dll").c_str());
        ASSERT_NE(installed, nullptr) << "error " << GetLastError();
        ASSERT_NE(installed, module_) << "the installation's copy is a module of its own";
        ASSERT_NO_FATAL_FAILURE(resolve(installed, "quarndexInit", dll_.quarndexInit));
        ASSERT_NO_FATAL_FAILURE(resolve(installed, "quarndexExit", dll_.quarndexExit));
        ASSERT_NO_FATAL_FAILURE(resolve(installed, "getVersion", dll_.getVersion));
        ASSERT_NO_FATAL_FAILURE(
            resolve(installed, "processNativeCommand", dll_.processNativeCommand));
        ASSERT_NO_FATAL_FAILURE(
            resolve(installed, "startCallbackThread", dll_.startCallbackThread));
        ASSERT_NO_FATAL_FAILURE(resolve(installed, "stopCallbackThread", dll_.stopCallbackThread));
    }

    // Runs the step of each expected answer in turn, each bounded and on a thread of its own as
    // a Java thread would call, and answers "STEP=ANSWER" for each; after a step that does not
    // return, "STEP=hung" and nothing more.
    std::vector<std::string> run(const std::vector<std::string>& expected) {
        std::vector<std::string> answers;
        for (const std::string& line : expected) {
            const std::string step = stepOf(line);
            std::packaged_task<std::string()> task([this, step] {
                std::string answer = take(step);
                if (jvm_.exceptionPending()) {
                    answer += " with an exception pending";
                }
                return answer;
            });
            std::future<std::string> answer = task.get_future();
            std::thread caller(std::move(task));
            if (answer.wait_for(std::chrono::milliseconds(kPatienceMs)) !=
                std::future_status::ready) {
                // It still uses the harness: the process ends with the case.
                caller.detach();
                answers.push_back(step + "=hung");
                hung_ = true;
                break;
            }
            caller.join();
            answers.push_back(step + "=" + answer.get());
        }
        return answers;
    }

    // Runs the steps, then answers what the console got meanwhile: read once, before a failure's
    // message (which lands there too) can add to it. The answers are matched against the
    // expected ones: an allowed answer shows as expected.
    std::string runExpecting(const std::vector<std::string>& expected) {
        const std::vector<std::string> answers = run(expected);
        const std::string printed = console_->text();
        std::vector<std::string> matched;
        for (size_t i = 0; i < answers.size(); ++i) {
            matched.push_back(i < expected.size() && allows(expected[i], answers[i]) ? expected[i]
                                                                                     : answers[i]);
        }
        EXPECT_EQ(matched, expected) << "the console:\n" << printed;
        return printed;
    }

    void TearDown() override {
        if (!hung_) {
            PluginDll::TearDown();
        }
        SetEnvironmentVariableA("QUARNDEX_TEST_HOSTILE", nullptr);
        SetEnvironmentVariableA("QUARNDEX_TEST_HOSTILE_MARKER", nullptr);
    }

    std::string folder_;
    std::string marker_;
    std::string host_;
    jobject caller_ = nullptr;  // the object the calls are made on; plugin_ unless set
    // From the installation's making on: the fixture has routed the console to a file by then.
    std::optional<CapturedConsole> console_;
    bool hung_ = false;

  private:
    // One step, on the calling thread: init, exit, version, command:N, loop, real-host, K*STEP
    // (its distinct answers in order, joined by " / "), seen:TEXT (the console has had the text,
    // waiting for it).
    std::string take(const std::string& step) {
        JNIEnv* callEnv = jvm_.env();
        jobject object = caller_ != nullptr ? caller_ : plugin_;
        if (const size_t times = step.find('*'); times != std::string::npos) {
            std::vector<std::string> distinct;
            for (int left = std::stoi(step.substr(0, times)); left > 0; --left) {
                const std::string answer = take(step.substr(times + 1));
                if (std::find(distinct.begin(), distinct.end(), answer) == distinct.end()) {
                    distinct.push_back(answer);
                }
            }
            std::string joined;
            for (const std::string& answer : distinct) {
                joined += (joined.empty() ? "" : " / ") + answer;
            }
            return joined;
        }
        const std::string word = step.substr(0, step.find(':'));
        const std::string argument =
            step.find(':') == std::string::npos ? "" : step.substr(step.find(':') + 1);
        if (word == "init") {
            return dll_.quarndexInit(callEnv, object) == JNI_TRUE ? "true" : "false";
        }
        if (word == "exit") {
            return dll_.quarndexExit(callEnv, object) == JNI_TRUE ? "true" : "false";
        }
        if (word == "version") {
            jstring text = dll_.getVersion(callEnv, object);
            if (text == nullptr) {
                return "null";
            }
            const std::u16string units = jvm_.unitsOf(text);
            return std::string(units.begin(), units.end());
        }
        if (word == "command") {
            return command(callEnv, object, std::stoul(argument));
        }
        if (word == "loop") {
            jbyteArray buffer = jvm_.newByteArray(kLoopBufferLength);
            dll_.startCallbackThread(callEnv, object, buffer);
            return "returned";
        }
        if (word == "real-host") {
            // In place of the one that ends at every start, for the next start.
            const std::string fresh = folder_ + "\\quarndexhost.new";
            if (!CopyFileA((moduleFolder() + "\\quarndexhost.exe").c_str(), fresh.c_str(), FALSE) ||
                !MoveFileExA(fresh.c_str(), host_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
                return "failed, error " + std::to_string(GetLastError());
            }
            return "installed";
        }
        if (word == "seen") {
            const DWORD start = GetTickCount();
            while (console_->text().find(argument) == std::string::npos) {
                if (GetTickCount() - start >= kPatienceMs) {
                    return "no";
                }
                Sleep(10);
            }
            return "yes";
        }
        return "an unknown step";
    }

    // A command array of length bytes, (9, 7) with a patterned data area and the result word
    // 0x11111111: "ANSWER RESULT kept" when nothing but the result word changed, "... kept but
    // pData" when pData changed too (the core writes its address of the data area there), else
    // "... changed".
    std::string command(JNIEnv* callEnv, jobject object, size_t length) {
        std::vector<uint8_t> array =
            PluginDll::command(9, 7, static_cast<uint32_t>(length - commandBuffer::kData));
        for (size_t i = commandBuffer::kData; i < array.size(); ++i) {
            array[i] = static_cast<uint8_t>(i * 7);
        }
        storeU32(array.data(), kUntouchedResult);
        const std::vector<uint8_t> before = array;
        jbyteArray javaArray = jvm_.newByteArray(array);
        const bool answer = dll_.processNativeCommand(callEnv, object, javaArray) == JNI_TRUE;
        array = jvm_.bytesOf(javaArray);
        jvm_.forget(javaArray);
        const auto same = [&](size_t from, size_t to) {
            return std::equal(array.begin() + from, array.begin() + to, before.begin() + from);
        };
        const size_t pDataEnd = commandBuffer::kPData + 4;
        const bool kept = array.size() == before.size() && same(4, commandBuffer::kPData) &&
                          same(pDataEnd, array.size());
        char result[16];
        std::snprintf(result, sizeof result, "0x%08X",
                      static_cast<unsigned>(loadU32(array.data())));
        return std::string(answer ? "true " : "false ") + result +
               (!kept                                   ? " changed"
                : same(commandBuffer::kPData, pDataEnd) ? " kept"
                                                        : " kept but pData");
    }
};

// ---- a host that misbehaves once ------------------------------------------------------------

struct Misbehaviour {
    const char* mode;
    std::string line;                  // the one console line about the host
    std::vector<std::string> answers;  // the misbehaving host's; a new one serves after them
};

void PrintTo(const Misbehaviour& c, std::ostream* os) {
    *os << c.mode;
}

class PluginHostileOnce : public PluginHostile,
                          public ::testing::WithParamInterface<Misbehaviour> {};

// The host that breaks the protocol is ended with one line that says how, the call answers as
// when a host ends, and the next call's host (the same file, well-behaved now) serves.
TEST_P(PluginHostileOnce, IsEndedAndTheNextCallGetsANewHost) {
    const Misbehaviour& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(
        install(std::string("hostile-") + c.mode, "quarndexhost-hostile.exe", c.mode));
    const std::vector<std::string> expected = concat(c.answers, kHostileServes);
    const std::string printed = runExpecting(expected);
    EXPECT_EQ(linesOf(printed, "quarndexjni:"), std::vector<std::string>{c.line}) << printed;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PluginHostileOnce,
    ::testing::Values(
        // An 8-byte part, then a full one under a total of 0xFFFFFFFF.
        Misbehaviour{"version-short-part",
                     broke("a part of 8 bytes where 8 remained"),
                     {std::string("version=") + kVersionFailed}},
        Misbehaviour{"version-huge-length",
                     broke("a payload of 4294967280 bytes where at most 300 fit"),
                     {std::string("version=") + kVersionFailed}},
        Misbehaviour{"version-event",
                     broke("an event outside the delivery loop"),
                     {std::string("version=") + kVersionFailed}},
        Misbehaviour{"version-unknown-kind",
                     broke("message kind 4294967295 where a reply or an event was due"),
                     {std::string("version=") + kVersionFailed}},
        Misbehaviour{"stale-number",
                     broke("a message for call 1 during call 2"),
                     {"version=hostile 1", "init=false"}},
        // The bridge's own "host ended", left where its next call on the slot looks.
        Misbehaviour{"stray-host-ended",
                     broke("the bridge's own message kind 10"),
                     {"init=true", "seen:hostile: kHostEnded left on slot 0=yes",
                      std::string("version=") + kVersionFailed}},
        Misbehaviour{"command-too-long",
                     broke("a payload of 61 bytes where at most 60 fit"),
                     {std::string("command:60=") + kTaken}},
        Misbehaviour{"part-answered-as-reply",
                     broke("message kind 4 where part 1 was to be taken"),
                     {std::string("command:100000=") + kNotTaken}},
        // Published with a plain store, no wake, and gone: only the host's end wakes the call,
        // which may still take the reply if it looks before the end is known.
        Misbehaviour{"command-no-wake",
                     kEndedItself,
                     {std::string("command:60=") + kEchoed + " | " + kTaken}},
        Misbehaviour{"loop-no-wake", kEndedItself, {"loop=returned"}},
        Misbehaviour{"event-no-wake", kEndedItself, {"loop=returned"}},
        // A reply in parts that the host's end cuts short: nothing of it reaches the array.
        Misbehaviour{"command-cut-taken", kEndedItself, {std::string("command:200000=") + kTaken}},
        Misbehaviour{
            "command-cut-untaken", kEndedItself, {std::string("command:200000=") + kNotTaken}}),
    [](const ::testing::TestParamInfo<Misbehaviour>& param) {
        std::string name = param.param.mode;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// Events for a loop whose object has no pluginCallback: each is answered and Java is not called
// (the harness fails loudly on a call with a method id the class did not give).
TEST_F(PluginHostile, AnEventForALoopWithoutPluginCallbackIsAnsweredWithoutJava) {
    ASSERT_NO_FATAL_FAILURE(install("hostile-event-without-callback", "quarndexhost-hostile.exe",
                                    "event-without-callback"));
    caller_ = jvm_.newPluginObject(false);
    const std::vector<std::string> expected = {"init=true", "loop=returned", "version=hostile 1",
                                               "exit=true"};
    const std::string printed = runExpecting(expected);
    EXPECT_TRUE(jvm_.callbacks().empty());
    EXPECT_EQ(linesOf(printed, "hostile:"),
              (std::vector<std::string>{"hostile: a loop without pluginCallback",
                                        "hostile: event 1 answered", "hostile: event 2 answered",
                                        "hostile: event 3 answered"}))
        << printed;
    EXPECT_EQ(linesOf(printed, "quarndexjni:"), std::vector<std::string>{}) << "the host served on";
}

// ---- a host that ends before it is ready, at every start ------------------------------------

struct EndsBeforeReady {
    const char* name;
    const char* hostFile;  // beside this program
    const char* mode;
    const char* how;  // as the console says it
    int calls;
};

void PrintTo(const EndsBeforeReady& c, std::ostream* os) {
    *os << c.name;
}

class PluginHostileStart : public PluginHostile,
                           public ::testing::WithParamInterface<EndsBeforeReady> {};

// Every call starts a host that ends before it is ready: each answers as when no host can be
// started and says so in one line, many times over in one process, and once the real host stands
// in the installation the next call gets one that works.
TEST_P(PluginHostileStart, IsAFailedStartEveryTime) {
    const EndsBeforeReady& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(install(std::string("hostile-") + c.name, c.hostFile, c.mode));
    const std::string calls = std::to_string(c.calls);
    const std::vector<std::string> expected =
        concat({calls + "*version=null", calls + "*init=false",
                std::string("5*command:60=") + kNotTaken, "real-host=installed"},
               kRealHostServes);
    const std::string printed = runExpecting(expected);
    const std::string line = "quarndexjni: the host " + host_ + " ended " + c.how +
                             " before it was ready; it was not started";
    EXPECT_EQ(counted(linesOf(printed, "quarndexjni:")),
              std::vector<std::string>{std::to_string(2 * c.calls + 5) + " x " + line});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PluginHostileStart,
    ::testing::Values(
        // As a loader that misses a library ends a Linux host.
        EndsBeforeReady{"exit_127", "quarndexhost-hostile.exe", "exit-127-before-ready",
                        "with exit code 127", 50},
        // TerminateProcess on itself, with the channel mapped, just before it says it is ready.
        EndsBeforeReady{"killed", "quarndexhost-hostile.exe", "killed-before-ready",
                        "with exit code 9", 20},
        // It imports a DLL that no installation holds: Windows' loader ends it before main, as
        // on a machine without a runtime that the host needs.
        EndsBeforeReady{"missing_dll", "quarndexhost-unloadable.exe", "serve",
                        "by exception code 0xC0000135", 20}),
    [](const ::testing::TestParamInfo<EndsBeforeReady>& param) {
        return std::string(param.param.name);
    });

}  // namespace
}  // namespace quarndex
