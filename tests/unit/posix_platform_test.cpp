// The POSIX backend against the real system: registry tree, loader, drives and host facts, with
// fixture files where the answer would otherwise depend on the machine.
#include "platform/posix/posix_platform.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "binding/binding.h"
#include "commands/flush.h"
#include "tests/unit/test_support.h"

namespace quarndex {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::CapturedStdout;
using testing::TemporaryWorkingDirectory;

// Sets an environment variable for the guard's lifetime.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        if (const char* old = getenv(name)) {
            previous_ = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (previous_) {
            setenv(name_, previous_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> previous_;
};

void writeFile(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    fs::permissions(file, fs::perms(0644));  // whatever the umask
}

std::string windowsPath(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

class PosixPlatformTest : public ::testing::Test {
  protected:
    TemporaryWorkingDirectory dir_;
    PosixPlatform os_;
};

// ---- registry ------------------------------------------------------------------------------

class PosixRegistry : public PosixPlatformTest {
  protected:
    PosixRegistry() : registry_("QUARNDEX_REGISTRY", (dir_.path() / "registry").string()) {
        buildTree();
    }
    // The key's directories with the modes an administrator gives them, whatever the umask.
    void buildTree() {
        fs::create_directories(keyDir());
        for (fs::path d = keyDir(); d != dir_.path(); d = d.parent_path()) {
            fs::permissions(d, fs::perms(0755));
        }
    }
    fs::path root() const { return dir_.path() / "registry"; }
    fs::path keyDir() const { return root() / "HKEY_LOCAL_MACHINE/SOFTWARE/Ostrel/Apps/QX"; }
    Handle openQx() {
        Handle key = nullptr;
        EXPECT_EQ(os_.regOpenKey(RegistryRoot::localMachine, "SOFTWARE\\Ostrel\\Apps\\QX",
                                 kKeyQueryValue, &key),
                  0);
        return key;
    }

    ScopedEnvironment registry_;
};

TEST_F(PosixRegistry, ValueIsTheFileTextWithItsNul) {
    const std::string text149(149, 'a');
    struct Case {
        const char* name;
        std::string content;
        int32_t result;
        uint32_t size;     // after the query
        std::string data;  // the buffer's first `size` bytes; untouched beyond
    } cases[] = {
        {"149 characters fit 150 bytes", text149 + "\n", 0, 150, text149 + '\0'},
        {"150 characters need 151", std::string(150, 'b'), 234, 151, ""},
        {"one trailing newline dropped", "C:\\QX\\\n\n", 0, 8, "C:\\QX\\\n" + std::string(1, '\0')},
        {"no newline to drop", "/opt/qx", 0, 8, "/opt/qx" + std::string(1, '\0')},
        {"empty file: no data", "", 0, 0, ""},
        {"only a newline: an empty text", "\n", 0, 1, std::string(1, '\0')},
    };
    Handle key = openQx();
    ASSERT_NE(key, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(keyDir() / "QXLOCATION", c.content);
        uint8_t buffer[160];
        std::memset(buffer, '#', sizeof buffer);
        uint32_t size = 150;
        EXPECT_EQ(os_.regQueryValue(key, "QXLOCATION", buffer, &size), c.result);
        EXPECT_EQ(size, c.size);
        const std::string written(reinterpret_cast<char*>(buffer), c.data.size());
        EXPECT_EQ(written, c.data);
        EXPECT_TRUE(std::all_of(buffer + c.data.size(), buffer + sizeof buffer,
                                [](uint8_t b) { return b == '#'; }));
    }
    // A query without a buffer answers the size needed.
    uint32_t size = 0;
    EXPECT_EQ(os_.regQueryValue(key, "QXLOCATION", nullptr, &size), 0);
    EXPECT_EQ(size, 1u);
    os_.regCloseKey(key);
}

TEST_F(PosixRegistry, MissingKeysAndValuesAreNotFound) {
    writeFile(dir_.path() / "registry/outside/QXLOCATION", "/elsewhere\n");
    fs::create_directories(keyDir() / "Subkey");
    writeFile(keyDir() / "AFILE", "x");

    for (const char* subKey : {"SOFTWARE\\Ostrel\\Apps\\Missing", "SOFTWARE\\..\\..\\outside",
                               "SOFTWARE\\Ostrel\\Apps\\QX\\AFILE", "SOFTWARE\\.\\Ostrel"}) {
        SCOPED_TRACE(subKey);
        Handle key = reinterpret_cast<Handle>(1);
        EXPECT_EQ(os_.regOpenKey(RegistryRoot::localMachine, subKey, kKeyQueryValue, &key), 2);
        EXPECT_EQ(key, nullptr);
    }

    Handle key = openQx();
    ASSERT_NE(key, nullptr);
    for (const char* value : {"QXLOCATION", "Subkey", "../../../../outside/QXLOCATION", ".."}) {
        SCOPED_TRACE(value);
        uint8_t buffer[150] = {};
        uint32_t size = sizeof buffer;
        EXPECT_EQ(os_.regQueryValue(key, value, buffer, &size), 2);
    }
    os_.regCloseKey(key);
}

// Whoever could write a file or directory of the tree could choose the library a root JVM
// loads: such a tree reads as an unreadable value, with one line naming the path and the rule.
TEST_F(PosixRegistry, UntrustedTreeReadsAsUnreadableWithOneLine) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the fixtures chown to nobody";
    }
    const fs::path value = keyDir() / "QXLOCATION";
    const std::string hklm = (root() / "HKEY_LOCAL_MACHINE").string();
    const std::string refused = "Registry value not read: ";
    struct Case {
        const char* name;
        void (*breakTree)(const fs::path& root);
        std::string line;
    } const cases[] = {
        {"value writable by others",
         [](const fs::path& r) {
             chmod((r / "HKEY_LOCAL_MACHINE/SOFTWARE/Ostrel/Apps/QX/QXLOCATION").c_str(), 0646);
         },
         refused + value.string() + " is writable by group or others (mode 0646)"},
        {"directory writable by group",
         [](const fs::path& r) { chmod((r / "HKEY_LOCAL_MACHINE/SOFTWARE/Ostrel").c_str(), 0775); },
         refused + hklm + "/SOFTWARE/Ostrel is writable by group or others (mode 0775)"},
        {"root writable by others, sticky or not",
         [](const fs::path& r) { chmod(r.c_str(), 01777); },
         refused + root().string() + " is writable by group or others (mode 1777)"},
        {"value owned by another user",
         [](const fs::path& r) {
             ASSERT_EQ(chown((r / "HKEY_LOCAL_MACHINE/SOFTWARE/Ostrel/Apps/QX/QXLOCATION").c_str(),
                             65534, 65534),
                       0);
         },
         refused + value.string() +
             " is owned by uid 65534, neither root nor the JVM's user (uid 0)"},
        {"directory owned by another user",
         [](const fs::path& r) {
             ASSERT_EQ(chown((r / "HKEY_LOCAL_MACHINE").c_str(), 65534, 0), 0);
         },
         refused + hklm + " is owned by uid 65534, neither root nor the JVM's user (uid 0)"},
        {"key directory a symbolic link",
         [](const fs::path& r) {
             fs::rename(r / "HKEY_LOCAL_MACHINE/SOFTWARE/Ostrel/Apps", r / "Apps");
             fs::create_directory_symlink("../../../Apps",
                                          r / "HKEY_LOCAL_MACHINE/SOFTWARE/Ostrel/Apps");
         },
         refused + hklm + "/SOFTWARE/Ostrel/Apps is a symbolic link, which is not followed"},
        {"value a symbolic link",
         [](const fs::path& r) {
             const fs::path key = r / "HKEY_LOCAL_MACHINE/SOFTWARE/Ostrel/Apps/QX";
             fs::rename(key / "QXLOCATION", r / "elsewhere");
             fs::create_symlink(r / "elsewhere", key / "QXLOCATION");
         },
         refused + value.string() + " is a symbolic link, which is not followed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        buildTree();
        writeFile(value, "/opt/qx\n");
        c.breakTree(root());

        CapturedStdout out;
        Handle key = openQx();
        ASSERT_NE(key, nullptr);
        uint8_t buffer[150] = {};
        uint32_t size = sizeof buffer;
        EXPECT_EQ(os_.regQueryValue(key, "QXLOCATION", buffer, &size), 5);
        EXPECT_EQ(buffer[0], 0) << "nothing read";
        os_.regCloseKey(key);
        EXPECT_EQ(out.take(), c.line + "\n");
    }
}

// The binding opens the key a second time when the first open fails: the line must come once.
TEST_F(PosixRegistry, AnUntrustedValueFallsBackWithOneLine) {
    writeFile(keyDir() / "QXLOCATION", "/opt/qx\n");
    chmod((keyDir() / "QXLOCATION").c_str(), 0666);
    CapturedStdout out;
    EXPECT_EQ(getConfigLocationForWindows(), kFallbackLocation);
    const std::string printed = out.take();
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    EXPECT_TRUE(printed.starts_with("Registry value not read: ")) << printed;

    chmod((keyDir() / "QXLOCATION").c_str(), 0644);
    EXPECT_EQ(getConfigLocationForWindows(), "/opt/qx");
}

// A folder's name is chosen by whoever may create it: the refusal line shows its control bytes,
// '#' and C1 controls escaped, so that one refusal is one line and reads back to its bytes.
TEST(PosixRefusal, ThePathIsPrintedWithItsControlBytesEscaped) {
    struct Case {
        const char* name;
        std::string path;
        std::string printed;
    } const cases[] = {
        {"a newline and a forged line",
         "/srv/x\nStorage library not loaded: /etc/passwd && rm -rf / is writable",
         "/srv/x#012Storage library not loaded: /etc/passwd && rm -rf / is writable"},
        {"NUL, CR, tab, ESC and DEL", "/a\0b\rc\td\x1B[2Je\x7F"s, "/a#000b#015c#011d#033[2Je#177"},
        {"every '#'", "/srv/#012 #1", "/srv/#043012 #0431"},
        {"C1 controls in UTF-8",
         "/srv/\xC2\x80\xC2\x85\xC2\x9B"
         "1m\xC2\x9F",
         "/srv/#302#200#302#205#302#2331m#302#237"},
        {"other UTF-8 stays", "/srv/\xC2\xA0\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E",
         "/srv/\xC2\xA0\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E"},
        {"bytes that are no C1 in UTF-8 stay", "/srv/\x85\xC2", "/srv/\x85\xC2"},
        {"'%' and blanks stay", "/srv/100% sure", "/srv/100% sure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedStdout out;
        posix::reportRefusal("Storage library not loaded", c.path, posix::kNotExamined);
        EXPECT_EQ(out.take(),
                  "Storage library not loaded: " + c.printed + " could not be examined\n");
    }
}

// End to end: a registry root whose name holds a line of its own stays one refusal line.
TEST_F(PosixRegistry, ARefusedFolderWhoseNameHoldsANewlineIsOneLine) {
    const fs::path forged =
        dir_.path() / "reg\nRegistry value not read: \x1B[8m is writable by group or others";
    fs::create_directories(forged / "HKEY_LOCAL_MACHINE/SOFTWARE/Ostrel/Apps/QX");
    writeFile(forged / "HKEY_LOCAL_MACHINE/SOFTWARE/Ostrel/Apps/QX/QXLOCATION", "/opt/qx\n");
    fs::permissions(forged, fs::perms(0777));
    ScopedEnvironment registry("QUARNDEX_REGISTRY", forged.string());
    CapturedStdout out;
    EXPECT_EQ(getConfigLocationForWindows(), kFallbackLocation);
    EXPECT_EQ(out.take(), "Registry value not read: " + dir_.path().string() +
                              "/reg#012Registry value not read: #033[8m is writable by group or "
                              "others is writable by group or others (mode 0777)\n");
}

// ---- libraries -----------------------------------------------------------------------------

using AnswerFunction = int32_t (*)(int32_t);

TEST_F(PosixPlatformTest, LoadsALibraryByItsWindowsPathAndFileName) {
    const fs::path copy = dir_.path() / "Apps QX" / "quarndex.dll";
    fs::create_directories(copy.parent_path());
    fs::copy_file(QX_POSIX_TEST_LIBRARY, copy);

    Handle module = os_.loadLibrary(windowsPath(copy.string()).c_str());
    ASSERT_NE(module, nullptr);
    auto answer = reinterpret_cast<AnswerFunction>(os_.resolveSymbol(module, "posixTestAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(20), 41);

    EXPECT_EQ(os_.resolveSymbol(module, "ProcessLibCommand"), nullptr);
    EXPECT_EQ(os_.lastError(), 127u);
    os_.freeLibrary(module);

    EXPECT_EQ(
        os_.loadLibrary((windowsPath(dir_.path().string()) + "\\nowhere\\quarndex.dll").c_str()),
        nullptr);
    EXPECT_EQ(os_.lastError(), 126u);
}

// A library another user could have replaced is not loaded: one line names the path and the
// rule. The folders above its own count too, but a sticky one (as /tmp, where these run) may be
// writable by all; a link on the way is resolved and its target judged.
TEST_F(PosixPlatformTest, LoadsOnlyALibraryNoOtherUserCouldHaveChosen) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the fixtures chown to nobody";
    }
    const fs::path top = fs::canonical(dir_.path());
    const std::string refused = "Storage library not loaded: ";
    struct Case {
        const char* name;
        mode_t topMode, folderMode, fileMode;
        uid_t fileOwner;
        bool throughLink;
        std::string line;  // empty: loaded
    } const cases[] = {
        {"healthy", 0755, 0755, 0644, 0, false, ""},
        {"healthy, through a link", 0755, 0755, 0644, 0, true, ""},
        {"library writable by others", 0755, 0755, 0666, 0, false,
         refused + (top / "lib/quarndex.dll").string() +
             " is writable by group or others (mode 0666)"},
        {"through a link, library writable by group", 0755, 0755, 0664, 0, true,
         refused + (top / "lib/quarndex.dll").string() +
             " is writable by group or others (mode 0664)"},
        {"library owned by another user", 0755, 0755, 0644, 65534, false,
         refused + (top / "lib/quarndex.dll").string() +
             " is owned by uid 65534, neither root nor the JVM's user (uid 0)"},
        {"folder writable by others", 0755, 0777, 0644, 0, false,
         refused + (top / "lib").string() + " is writable by group or others (mode 0777)"},
        {"folder sticky and writable by others", 0755, 01777, 0644, 0, false,
         refused + (top / "lib").string() + " is writable by group or others (mode 1777)"},
        {"a folder above writable by others", 0777, 0755, 0644, 0, false,
         refused + top.string() + " is writable by group or others (mode 0777)"},
        {"a folder above sticky", 01777, 0755, 0644, 0, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(top / "lib");
        fs::remove(top / "link");
        const fs::path file = top / "lib/quarndex.dll";
        fs::create_directories(file.parent_path());
        fs::copy_file(QX_POSIX_TEST_LIBRARY, file);
        ASSERT_EQ(chmod(file.c_str(), c.fileMode), 0);
        ASSERT_EQ(chown(file.c_str(), c.fileOwner, 0), 0);
        ASSERT_EQ(chmod(file.parent_path().c_str(), c.folderMode), 0);
        ASSERT_EQ(chmod(top.c_str(), c.topMode), 0);
        fs::path folder = file.parent_path();
        if (c.throughLink) {
            fs::create_directory_symlink(folder, top / "link");
            folder = top / "link";
        }

        CapturedStdout out;
        Handle module = os_.loadLibrary(windowsPath((folder / "quarndex.dll").string()).c_str());
        const uint32_t error = os_.lastError();
        EXPECT_EQ(out.take(), c.line.empty() ? "" : c.line + "\n");
        EXPECT_EQ(module != nullptr, c.line.empty());
        if (module != nullptr) {
            os_.freeLibrary(module);
        } else {
            EXPECT_EQ(error, 5u);
        }
        chmod(top.c_str(), 0700);
    }
}

// The JVM's own user is trusted as root is, also when it is not root: a JVM run by nobody reads
// a value and loads a library that nobody owns, and still refuses those of a third user.
TEST_F(PosixPlatformTest, TheJvmsOwnUserIsTrustedAsRootIs) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the fixtures chown to nobody and another user";
    }
    constexpr uid_t kNobody = 65534;
    constexpr uid_t kThirdUser = 1;  // daemon
    chmod(dir_.path().c_str(), 0755);
    const fs::path key = dir_.path() / "registry/HKEY_LOCAL_MACHINE/SOFTWARE/Ostrel/Apps/QX";
    fs::create_directories(key);
    for (fs::path d = key; d != dir_.path(); d = d.parent_path()) {
        fs::permissions(d, fs::perms(0755));
    }
    writeFile(key / "MINE", "/opt/qx\n");
    writeFile(key / "THEIRS", "/opt/qx\n");
    ASSERT_EQ(chown((key / "MINE").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown((key / "THEIRS").c_str(), kThirdUser, kThirdUser), 0);
    const fs::path library = dir_.path() / "lib/quarndex.dll";
    fs::create_directories(library.parent_path());
    fs::copy_file(QX_POSIX_TEST_LIBRARY, library);
    fs::permissions(library, fs::perms(0644));
    fs::permissions(library.parent_path(), fs::perms(0755));
    ASSERT_EQ(chown(library.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown(library.parent_path().c_str(), kNobody, kNobody), 0);
    ScopedEnvironment registry("QUARNDEX_REGISTRY", (dir_.path() / "registry").string());

    std::fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exits with a bit set for each answer that is wrong.
        int wrong = 0;
        if (std::freopen("/dev/null", "w", stdout) == nullptr || setgid(kNobody) != 0 ||
            setuid(kNobody) != 0) {
            _exit(100);
        }
        PosixPlatform os;
        Handle k = nullptr;
        if (os.regOpenKey(RegistryRoot::localMachine, "SOFTWARE\\Ostrel\\Apps\\QX", kKeyQueryValue,
                          &k) != 0) {
            _exit(101);
        }
        uint8_t buffer[150];
        uint32_t size = sizeof buffer;
        wrong |= os.regQueryValue(k, "MINE", buffer, &size) == 0 ? 0 : 1;
        size = sizeof buffer;
        wrong |= os.regQueryValue(k, "THEIRS", buffer, &size) == 5 ? 0 : 2;
        os.regCloseKey(k);
        Handle module = os.loadLibrary(library.c_str());
        wrong |= module != nullptr ? 0 : 4;
        _exit(wrong);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: own value refused, 2: a third user's value read, "
                                         "4: own library refused, 100/101: set-up";
}

// What a load run in a child process gave. An alarm ends a child whose load blocks, so that a
// test fails instead of hanging.
struct ChildLoad {
    bool returned = false;  // false: the child hung in the load, or died
    bool loaded = false;
    uint32_t error = 0;
    std::string printed;
};

// Loads path in a child process, after prepare (when given) has set the child up; a prepare
// that answers false skips the load and reports error 0xffffffff.
ChildLoad loadInChild(const std::string& path, const std::function<bool()>& prepare = nullptr) {
    int report[2];
    if (pipe(report) != 0) {
        return {};
    }
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        alarm(20);
        std::string text = "0 4294967295\n";
        if (!prepare || prepare()) {
            CapturedStdout out;
            PosixPlatform os;
            const Handle module = os.loadLibrary(path.c_str());
            const uint32_t error = os.lastError();
            text = (module != nullptr ? "1 " : "0 ") + std::to_string(error) + "\n" + out.take();
        }
        const bool written =
            write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        _exit(written ? 0 : 1);
    }
    close(report[1]);
    std::string text;
    char chunk[512];
    for (ssize_t got; child > 0 && (got = read(report[0], chunk, sizeof chunk)) > 0;) {
        text.append(chunk, static_cast<size_t>(got));
    }
    close(report[0]);
    int status = 0;
    ChildLoad result;
    result.returned = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                      WEXITSTATUS(status) == 0;
    const size_t end = text.find('\n');
    if (result.returned && end != std::string::npos) {
        result.loaded = text[0] == '1';
        result.error = static_cast<uint32_t>(std::stoul(text.substr(2, end - 2)));
        result.printed = text.substr(end + 1);
    }
    return result;
}

// Anything but a regular file under the library's name is refused at once with one line, and
// the load fails as for a missing file. Before any folder above, the file itself is examined,
// so its line is the one printed even under a folder that others can write. A link resolves to
// what it names, and the line names that: /dev/null stands here for any device node (such as
// the block device that an automounter links to a USB stick), as it is on every machine and the
// check looks at the kind of file only. A FIFO would block the load until someone wrote to it.
TEST_F(PosixPlatformTest, AnythingButARegularFileIsRefusedAtOnce) {
    const fs::path top = fs::canonical(dir_.path());
    const fs::path file = top / "lib/quarndex.dll";
    enum class Kind { fifo, linkToDevice, directory };
    struct Case {
        const char* name;
        Kind kind;
        mode_t folderMode;
        std::string refusedPath;
    } const cases[] = {
        {"a FIFO", Kind::fifo, 0755, file.string()},
        {"a FIFO in a folder writable by others", Kind::fifo, 0777, file.string()},
        {"a link to a device", Kind::linkToDevice, 0755, "/dev/null"},
        {"a link to a device in a folder writable by others", Kind::linkToDevice, 0777,
         "/dev/null"},
        {"a directory", Kind::directory, 0755, file.string()},
        {"a directory in a folder writable by others", Kind::directory, 0777, file.string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file.parent_path());
        fs::create_directory(file.parent_path());
        switch (c.kind) {
            case Kind::fifo:
                ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
                break;
            case Kind::linkToDevice:
                fs::create_symlink("/dev/null", file);
                break;
            case Kind::directory:
                fs::create_directory(file);
                break;
        }
        ASSERT_EQ(chmod(file.parent_path().c_str(), c.folderMode), 0);

        const ChildLoad load = loadInChild(windowsPath(file.string()));
        if (!load.returned) {
            ADD_FAILURE() << "the load blocked, or the child died";
            continue;
        }
        EXPECT_FALSE(load.loaded);
        EXPECT_EQ(load.error, winerror::kModNotFound);
        EXPECT_EQ(load.printed,
                  "Storage library not loaded: " + c.refusedPath + " is not a regular file\n");
    }
}

// The descriptors open in this process, each with the file it names.
std::vector<std::pair<int, std::string>> openDescriptors() {
    std::vector<std::pair<int, std::string>> open;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code gone;  // the iterator's own descriptor is closed by now
        const fs::path target = fs::read_symlink(entry.path(), gone);
        open.emplace_back(std::stoi(entry.path().filename().string()), target.string());
    }
    return open;
}

// A library is loaded through the very file examined, and the loader still knows it by that
// file: a second load of the path, or a load by the path itself, finds the module loaded, one
// free per load; two files at two paths are two modules, also while both are loaded. The
// descriptor that a loaded library is reached through is close-on-exec, and none outlives the
// module.
TEST_F(PosixPlatformTest, ALoadedLibraryIsOneModuleOfItsFile) {
    const fs::path top = fs::canonical(dir_.path());
    const fs::path first = top / "first/quarndex.dll";
    const fs::path second = top / "second/quarndex.dll";
    for (const fs::path& file : {first, second}) {
        fs::create_directories(file.parent_path());
        fs::copy_file(QX_POSIX_TEST_LIBRARY, file);
        fs::permissions(file, fs::perms(0644));
    }
    // Without the loader's own load by path, which would count as one more load.
    const auto loadedByPath = [](const fs::path& file) {
        void* probe = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (probe != nullptr) {
            dlclose(probe);
        }
        return probe;
    };
    const size_t openBefore = openDescriptors().size();

    Handle one = os_.loadLibrary(windowsPath(first.string()).c_str());
    ASSERT_NE(one, nullptr);
    Handle other = os_.loadLibrary(windowsPath(second.string()).c_str());
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, one);
    Handle again = os_.loadLibrary(windowsPath(first.string()).c_str());
    EXPECT_EQ(again, one);
    EXPECT_EQ(loadedByPath(first), one);
    EXPECT_EQ(loadedByPath(second), other);
    for (const auto& [fd, target] : openDescriptors()) {
        if (target == first.string() || target == second.string()) {
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << target;
        }
    }

    os_.freeLibrary(again);
    EXPECT_EQ(loadedByPath(first), one);
    os_.freeLibrary(one);
    EXPECT_EQ(loadedByPath(first), nullptr);
    os_.freeLibrary(other);
    EXPECT_EQ(loadedByPath(second), nullptr);
    EXPECT_EQ(openDescriptors().size(), openBefore);
}

// Without /proc the file examined cannot be handed to the loader, and a load by its path could
// meet another file: the library is refused with a line, as for a missing file. The child
// mounts an empty /proc in a mount namespace of its own.
TEST_F(PosixPlatformTest, WithoutProcALibraryIsNotLoaded) {
    const fs::path file = fs::canonical(dir_.path()) / "lib/quarndex.dll";
    fs::create_directories(file.parent_path());
    fs::copy_file(QX_POSIX_TEST_LIBRARY, file);
    fs::permissions(file, fs::perms(0644));
    const ChildLoad load = loadInChild(file.string(), [] {
        return unshare(CLONE_NEWNS) == 0 &&
               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
    });
    ASSERT_TRUE(load.returned);
    if (load.error == 0xffffffff) {
        GTEST_SKIP() << "no mount namespace can be made here";
    }
    EXPECT_FALSE(load.loaded);
    EXPECT_EQ(load.error, winerror::kModNotFound);
    EXPECT_EQ(load.printed, "Storage library not loaded: " + file.string() +
                                " could not be opened through /proc/self/fd (is /proc mounted?)\n");
}

// ---- drives --------------------------------------------------------------------------------

// One mount of a fixture mount table.
struct Mount {
    std::string mountPoint;
    std::string type;
    std::string source;
    std::string device = "";  // major:minor; empty for a filesystem of its own
    std::string superOptions = "rw";
    std::string options = "rw,relatime";
    std::string optional = "shared:1";  // the fields before " - " vary as they do on real hosts
};

std::string mountLine(int id, const Mount& m) {
    const std::string device = m.device.empty() ? "0:" + std::to_string(id) : m.device;
    return std::to_string(id) + " 1 " + device + " / " + m.mountPoint + " " + m.options + " " +
           m.optional + (m.optional.empty() ? "" : " ") + "- " + m.type + " " + m.source + " " +
           m.superOptions + "\n";
}

class PosixDrives : public PosixPlatformTest {
  protected:
    // Points the backend at a fixture mount table for the test's lifetime.
    void useMountTable(const std::string& content) {
        writeFile(dir_.path() / "mountinfo", content);
        mountInfo_.emplace("QUARNDEX_MOUNTINFO", (dir_.path() / "mountinfo").string());
    }
    std::string driveStrings() {
        char buffer[4096];
        const uint32_t length = os_.logicalDriveStrings(sizeof buffer, buffer);
        return std::string(buffer, length < sizeof buffer ? length : 0);
    }
    // The flush before a snapshot, run against this backend; answers what it printed.
    std::string flushOutput() {
        ScopedPlatform scoped(os_);
        testing::CapturedStdout out;
        FlushFixedDrives();
        return out.take();
    }
    // A directory for a fixture mount point; it exists, so it can be opened.
    std::string mountPoint(const std::string& name) {
        fs::create_directories(dir_.path() / name);
        return (dir_.path() / name).string();
    }

    std::optional<ScopedEnvironment> mountInfo_;
};

constexpr const char* kFlushBanner = "\nFlushing IOs on fixed drives\n";

TEST_F(PosixDrives, MountedFilesystemsAreDrivesOfTheirType) {
    struct Case {
        Mount mount;
        std::optional<uint32_t> drive;  // nothing: left out
    } cases[] = {
        {{"", "ext4", "/dev/vda1"}, driveType::kFixed},
        {{"", "proc", "proc"}, std::nullopt},
        {{"", "xfs", "/dev/mapper/vg-root"}, driveType::kFixed},
        {{"", "overlay", "overlay"}, driveType::kFixed},
        {{"", "zfs", "rpool/ROOT/debian"}, driveType::kFixed},
        {{"", "fuseblk", "/dev/sdb1"}, driveType::kFixed},
        {{"", "sysfs", "sysfs"}, std::nullopt},
        {{"", "nfs4", "server:/export"}, driveType::kRemote},
        {{"", "cifs", "//server/share"}, driveType::kRemote},
        {{"", "9p", "hostshare"}, driveType::kRemote},
        {{"", "fuse.sshfs", "user@host:"}, driveType::kRemote},
        {{"", "cgroup2", "cgroup2"}, std::nullopt},
        {{"", "tmpfs", "tmpfs"}, driveType::kRamdisk},
        {{"", "ramfs", "none"}, driveType::kRamdisk},
        {{"", "iso9660", "/dev/sr0"}, driveType::kCdrom},
        {{"", "udf", "/dev/sr1"}, driveType::kCdrom},
        {{"", "fuse.mystery", "mystery"}, driveType::kUnknown},
        // Read-only filesystems hold nothing to write out; a read-only view of a writable one
        // is still the writable filesystem.
        {{"", "squashfs", "/dev/loop3", "", "ro"}, driveType::kCdrom},
        {{"", "ext4", "/dev/vdc", "", "ro,errors=remount-ro", "ro,relatime"}, driveType::kCdrom},
        {{"", "xfs", "/dev/vdd", "", "rw", "ro,nosuid"}, driveType::kFixed},
        {{"", "ext4", "/dev/vde", "", "noatime,ro"}, driveType::kCdrom},
    };
    const char* pseudo[] = {"cgroup",  "devpts",      "devtmpfs",   "mqueue",
                            "debugfs", "tracefs",     "securityfs", "pstore",
                            "bpf",     "configfs",    "fusectl",    "hugetlbfs",
                            "autofs",  "binfmt_misc", "rpc_pipefs", "nsfs"};
    std::string table;
    int id = 20;
    for (Case& c : cases) {
        c.mount.mountPoint = "/qx-fixture/" + std::to_string(id);
        table += mountLine(id++, c.mount);
    }
    for (const char* type : pseudo) {
        table += mountLine(id++, {"/qx-fixture/pseudo", type, type, "", "rw", "rw", ""});
    }
    useMountTable(table);
    const std::string list = driveStrings();

    // Fixed drives first, then the others, each in the table's order.
    std::string expected;
    char letter = 'C';
    for (bool fixed : {true, false}) {
        for (const Case& c : cases) {
            if (!c.drive || (*c.drive == driveType::kFixed) != fixed) {
                continue;
            }
            SCOPED_TRACE(c.mount.type + " " + c.mount.source);
            const std::string root = {letter, ':', '\\'};
            EXPECT_EQ(os_.driveTypeOf(root.c_str()), *c.drive);
            expected += root + '\0';
            ++letter;
        }
    }
    EXPECT_EQ(list, expected);
    EXPECT_EQ(os_.driveTypeOf(std::string{letter, ':', '\\'}.c_str()), driveType::kNoRootDir);
    EXPECT_EQ(os_.driveTypeOf("d:\\"), driveType::kFixed);
    for (const char* root : {"C:", "C:/", "CC:\\", "A:\\", "\\\\.\\C:"}) {
        EXPECT_EQ(os_.driveTypeOf(root), driveType::kNoRootDir) << root;
    }
}

TEST_F(PosixDrives, EachVisibleDirectoryMountIsOneDrive) {
    const fs::path spaced = dir_.path() / "with space";
    fs::create_directories(spaced);
    writeFile(dir_.path() / "hosts", "127.0.0.1 localhost\n");
    useMountTable(
        mountLine(30, {"/qx-fixture/a", "tmpfs", "tmpfs"}) +
        mountLine(31, {(dir_.path() / "hosts").string(), "ext4", "/dev/vda1"}) +  // a file
        mountLine(32, {(dir_.path() / "with\\040space").string(), "ext4", "/dev/vda1"}) +
        mountLine(33, {"/qx-fixture/a", "ext4", "/dev/vdb"}));  // mounted over

    EXPECT_EQ(driveStrings(), std::string("C:\\\0D:\\\0", 8));
    EXPECT_EQ(os_.driveTypeOf("D:\\"), driveType::kFixed);

    Handle volume = os_.openVolume("\\\\.\\C:");  // the unescaped mount point, which opens
    ASSERT_NE(volume, nullptr);
    EXPECT_TRUE(os_.flushVolume(volume));
    os_.closeHandle(volume);
}

TEST_F(PosixDrives, AtMostTwentyFourDrivesFromCToZ) {
    std::string table;
    for (int i = 0; i < 30; ++i) {
        table += mountLine(40 + i, {"/qx-fixture/" + std::to_string(i), "ext4", "/dev/vd"});
    }
    useMountTable(table);
    const std::string list = driveStrings();
    EXPECT_EQ(list.size(), 24u * 4);
    EXPECT_EQ(list.substr(list.size() - 4), std::string("Z:\\\0", 4));
}

// Snap packages' squashfs loop mounts ahead of /, read-only and RAM and network mounts, and bind
// mounts of filesystems already listed take no letter from a writable filesystem: / is C:, the
// writable filesystems follow, and only they are flushed.
TEST_F(PosixDrives, RootAndWritableFilesystemsGetTheFirstLetters) {
    std::string table;
    int id = 100;
    for (int i = 0; i < 24; ++i) {
        table += mountLine(id++, {"/snap/core/" + std::to_string(i), "squashfs",
                                  "/dev/loop" + std::to_string(i), "", "ro", "ro,nodev"});
    }
    table += mountLine(id++, {mountPoint("ro-disk"), "ext4", "/dev/vdc", "", "ro"});
    table += mountLine(id++, {mountPoint("tmp"), "tmpfs", "tmpfs"});
    table += mountLine(id++, {"/net/home", "nfs4", "server:/home"});
    table += mountLine(id++, {mountPoint("data"), "ext4", "/dev/vdb", "254:16"});
    table += mountLine(id++, {"/", "ext4", "/dev/vda", "254:0"});
    for (int i = 0; i < 24; ++i) {
        table += mountLine(id++, {mountPoint("bind" + std::to_string(i)), "ext4", "/dev/vda",
                                  i % 2 == 0 ? "254:0" : "254:16"});
    }
    table += mountLine(id++, {mountPoint("home"), "btrfs", "/dev/vdd", "0:52"});
    useMountTable(table);

    const std::string list = driveStrings();
    EXPECT_EQ(list.size(), 24u * 4);
    for (const char* root : {"C:\\", "D:\\", "E:\\"}) {
        EXPECT_EQ(os_.driveTypeOf(root), driveType::kFixed) << root;
    }
    EXPECT_EQ(os_.driveTypeOf("F:\\"), driveType::kCdrom);  // the first squashfs
    EXPECT_EQ(flushOutput(), std::string(kFlushBanner) +
                                 "flushing \\\\.\\C:\nflushing \\\\.\\D:\nflushing \\\\.\\E:\n");
}

// / is C: whatever it holds, also when it is listed last and is not a fixed drive.
TEST_F(PosixDrives, RootFilesystemIsAlwaysC) {
    struct Case {
        Mount root;
        uint32_t type;
    } cases[] = {
        {{"/", "ext4", "/dev/vda"}, driveType::kFixed},
        {{"/", "tmpfs", "tmpfs"}, driveType::kRamdisk},
        {{"/", "ext4", "/dev/vda", "", "ro"}, driveType::kCdrom},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root.type + " " + c.root.superOptions);
        useMountTable(mountLine(20, {mountPoint("data"), "ext4", "/dev/vdb"}) +
                      mountLine(21, {"/tmp", "tmpfs", "tmpfs"}) + mountLine(22, c.root));
        EXPECT_EQ(driveStrings(), std::string("C:\\\0D:\\\0E:\\\0", 12));
        EXPECT_EQ(os_.driveTypeOf("C:\\"), c.type);
        EXPECT_EQ(os_.driveTypeOf("D:\\"), driveType::kFixed);
    }
}

// A mount point the process may not open (an EFI partition of mode 700 seen by a user other
// than root) comes after every fixed drive it can open, wherever the table lists it: the failed
// open that ends the pass then costs no other filesystem. A filesystem that can be opened at
// another of its mount points is flushed there.
TEST_F(PosixDrives, MountPointsThatCannotBeOpenedComeLast) {
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    const std::string efi = mountPoint("efi");
    fs::permissions(efi, fs::perms::none);
    const std::string table = mountLine(20, {efi, "vfat", "/dev/vda1", "8:1"}) +
                              mountLine(21, {"/", "ext4", "/dev/vda2"}) +
                              mountLine(22, {mountPoint("home"), "ext4", "/dev/vda3"});
    const std::string flushes =
        std::string(kFlushBanner) + "flushing \\\\.\\C:\nflushing \\\\.\\D:\nflushing \\\\.\\E:\n";
    struct Case {
        std::string file;  // the mount table
        std::string output;
        uint32_t openE;  // the error of opening E: after the pass
    } cases[] = {
        {"alone", flushes + "\nCould not open drive", 5},
        {"with an open view", flushes, 0},
    };
    // Written before the test gives up root, which may then no longer write here.
    writeFile(dir_.path() / "alone", table);
    writeFile(dir_.path() / "with an open view",
              table + mountLine(23, {mountPoint("efi-view"), "vfat", "/dev/vda1", "8:1"}));
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
                std::_Exit(2);
            }
            bool right = true;
            for (const Case& c : cases) {
                mountInfo_.emplace("QUARNDEX_MOUNTINFO", (dir_.path() / c.file).string());
                const std::string output = flushOutput();
                driveStrings();
                Handle volume = os_.openVolume("\\\\.\\E:");
                const uint32_t error = volume == nullptr ? os_.lastError() : 0;
                os_.closeHandle(volume);
                std::fprintf(stderr, "output [%s], opening E: %u\n", output.c_str(), error);
                right = right && output == c.output && error == c.openE;
            }
            std::_Exit(right ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The letters of a listing hold for the thread that took it until it lists again, whatever is
// mounted or unmounted in between and whatever other threads list.
TEST_F(PosixDrives, LettersHoldFromOneListingToTheNext) {
    const std::string data = mountPoint("data");
    const std::string scratch = mountPoint("scratch");
    const std::string rootLine = mountLine(20, {"/", "ext4", "/dev/vda"});
    const std::string scratchLine = mountLine(22, {scratch, "tmpfs", "tmpfs"});
    useMountTable(rootLine + mountLine(21, {data, "ext4", "/dev/vdb"}) + scratchLine);
    EXPECT_EQ(driveStrings(), std::string("C:\\\0D:\\\0E:\\\0", 12));

    useMountTable(rootLine + scratchLine);  // data is unmounted: scratch would be D: now
    std::thread other([&] {
        EXPECT_EQ(driveStrings(), std::string("C:\\\0D:\\\0", 8));
        EXPECT_EQ(os_.driveTypeOf("D:\\"), driveType::kRamdisk);
    });
    other.join();

    EXPECT_EQ(os_.driveTypeOf("D:\\"), driveType::kFixed);
    EXPECT_EQ(os_.driveTypeOf("E:\\"), driveType::kRamdisk);
    Handle volume = os_.openVolume("\\\\.\\D:");
    ASSERT_NE(volume, nullptr) << os_.lastError();
    os_.closeHandle(volume);

    EXPECT_EQ(driveStrings(), std::string("C:\\\0D:\\\0", 8));
    EXPECT_EQ(os_.driveTypeOf("D:\\"), driveType::kRamdisk);
    EXPECT_EQ(os_.driveTypeOf("E:\\"), driveType::kNoRootDir);
}

TEST_F(PosixDrives, ListAnswersAsGetLogicalDriveStringsA) {
    useMountTable(mountLine(20, {"/a", "ext4", "/dev/vda"}) +
                  mountLine(21, {"/b", "tmpfs", "tmpfs"}));
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    // Too small, also when only the final NUL is missing: the length needed, nothing filled.
    for (uint32_t length : {0u, 1u, 8u}) {
        EXPECT_EQ(os_.logicalDriveStrings(length, buffer), 9u) << length;
        EXPECT_EQ(buffer[0], '#');
    }
    EXPECT_EQ(os_.logicalDriveStrings(9, buffer), 8u);
    EXPECT_EQ(std::string(buffer, 10), std::string("C:\\\0D:\\\0\0#", 10));

    mountInfo_.emplace("QUARNDEX_MOUNTINFO", (dir_.path() / "missing").string());
    EXPECT_EQ(os_.logicalDriveStrings(sizeof buffer, buffer), 0u);
    EXPECT_EQ(os_.lastError(), 2u);
    EXPECT_EQ(os_.driveTypeOf("C:\\"), driveType::kUnknown);
}

TEST_F(PosixDrives, OpensAndFlushesTheRootFilesystemAsC) {
    ASSERT_FALSE(driveStrings().empty());  // the host's own table
    EXPECT_EQ(os_.driveTypeOf("C:\\"), driveType::kFixed);
    Handle volume = os_.openVolume("\\\\.\\C:");
    ASSERT_NE(volume, nullptr) << os_.lastError();
    EXPECT_TRUE(os_.flushVolume(volume));
    os_.closeHandle(volume);
}

TEST_F(PosixDrives, FailuresCarryWindowsCodes) {
    useMountTable(mountLine(20, {(dir_.path() / "unmounted").string(), "ext4", "/dev/vda"}));
    driveStrings();
    struct Case {
        const char* device;
        uint32_t error;
    } cases[] = {
        {"\\\\.\\C:", 2},  // the mount point is gone
        {"\\\\.\\D:", 2},  // no such drive
        {"\\\\.\\C", 2},  {"C:", 2}, {"\\\\.\\C:\\", 2}, {"\\\\?\\C:", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        EXPECT_EQ(os_.openVolume(c.device), nullptr);
        EXPECT_EQ(os_.lastError(), c.error);
    }

    Handle key = nullptr;
    ScopedEnvironment registry("QUARNDEX_REGISTRY", dir_.path().string());
    fs::create_directories(dir_.path() / "HKEY_LOCAL_MACHINE");
    ASSERT_EQ(os_.regOpenKey(RegistryRoot::localMachine, "", kKeyQueryValue, &key), 0);
    for (Handle notAVolume : {Handle{nullptr}, key}) {
        EXPECT_FALSE(os_.flushVolume(notAVolume));
        EXPECT_EQ(os_.lastError(), 6u);
        os_.closeHandle(notAVolume);
        EXPECT_EQ(os_.lastError(), 6u);
    }
    os_.regCloseKey(key);
}

TEST(PosixErrors, ErrnoValuesBecomeWindowsCodes) {
    struct Case {
        int error;
        uint32_t code;
    } cases[] = {{0, 0},      {EACCES, 5},  {EPERM, 5},  {ENOENT, 2}, {ENOTDIR, 3},  {EBADF, 6},
                 {ENOMEM, 8}, {EINVAL, 87}, {EIO, 1117}, {EROFS, 19}, {ENOSPC, 112}, {EXDEV, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(posix::windowsErrorFromErrno(c.error), c.code) << c.error;
    }
}

// ---- host facts ----------------------------------------------------------------------------

TEST(PosixHost, KernelReleaseGivesItsFirstThreeNumbers) {
    struct Case {
        const char* release;
        uint32_t major, minor, build;
    } cases[] = {
        {"6.1.0-18-amd64", 6, 1, 0},
        {"6.18.44-fc-v5701", 6, 18, 44},
        {"3.10.0-1160.el7.x86_64", 3, 10, 0},
        {"5.15", 5, 15, 0},
        {"4.19.0+", 4, 19, 0},
        {"6..1", 6, 0, 0},
        {"99999999999.2.3", 0xFFFFFFFF, 2, 3},
        {"linux-6.1", 0, 0, 0},
        {"", 0, 0, 0},
    };
    for (const Case& c : cases) {
        const posix::KernelRelease r = posix::parseKernelRelease(c.release);
        EXPECT_EQ(r.major, c.major) << c.release;
        EXPECT_EQ(r.minor, c.minor) << c.release;
        EXPECT_EQ(r.build, c.build) << c.release;
    }
}

TEST_F(PosixPlatformTest, OsVersionIsTheKernelAndTheDistributionName) {
    EXPECT_EQ(os_.osLabel(), "Linux Ver:");
    struct Case {
        const char* content;
        std::string csd;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"ID=foo\nNAME='Foo \"Linux\"'\n", "Foo \"Linux\""},
        {"PRETTY_NAME=\"Say \\\"hi\\\" \\$HOME\"\n", "Say \"hi\" $HOME"},
        {"PRETTY_NAME=Plain\r\n", "Plain"},
        {"ID=nameless\n", ""},
        {nullptr, ""},  // no file
    };
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    const posix::KernelRelease kernel = posix::parseKernelRelease(names.release);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.csd);
        const fs::path file = dir_.path() / "os-release";
        fs::remove(file);
        if (c.content != nullptr) {
            writeFile(file, c.content);
        }
        ScopedEnvironment release("QUARNDEX_OS_RELEASE", file.string());
        const OsVersionInfo info = os_.osVersion();
        EXPECT_EQ(info.csdVersion, c.csd);
        EXPECT_EQ(info.majorVersion, kernel.major);
        EXPECT_EQ(info.minorVersion, kernel.minor);
        EXPECT_EQ(info.buildNumber, kernel.build);
    }

    writeFile(dir_.path() / "long", "PRETTY_NAME=\"" + std::string(200, 'x') + "\"\n");
    ScopedEnvironment release("QUARNDEX_OS_RELEASE", (dir_.path() / "long").string());
    const OsVersionInfo info = os_.osVersion();
    EXPECT_EQ(info.csdVersion, std::string(127, 'x'));
}

TEST_F(PosixPlatformTest, SystemInfoAndMemory) {
    // The file is read only as far as the first family line: the answers must be those of the
    // whole file, also when that line straddles a read or ends the file without a newline.
    const std::string filler = "flags\t\t: " + std::string(4085, 'f') + "\n";
    struct Case {
        std::string cpuinfo;
        uint16_t level;
    } cases[] = {
        {"processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 25\nmodel\t\t: 33\n\n"
         "processor\t: 1\ncpu family\t: 6\n",
         25},
        {"processor\t: 0\nBogoMIPS\t: 50.00\n", 0},  // no family, as on ARM
        {"cpu family\t: 70000\n", 0xFFFF},
        {filler + "cpu family\t: 23\n" + filler + "cpu family\t: 6\n", 23},
        {filler + "cpu family_x\t: 5\ncpu family\t: 7", 7},
    };
    for (const Case& c : cases) {
        writeFile(dir_.path() / "cpuinfo", c.cpuinfo);
        ScopedEnvironment cpuinfo("QUARNDEX_CPUINFO", (dir_.path() / "cpuinfo").string());
        const SystemInfo info = os_.systemInfo();
        EXPECT_EQ(info.processorLevel, c.level);
        EXPECT_EQ(info.numberOfProcessors, static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
    }

    struct sysinfo facts {};
    ASSERT_EQ(sysinfo(&facts), 0);
    const uint64_t total = static_cast<uint64_t>(facts.totalram) * facts.mem_unit;
    EXPECT_EQ(os_.memoryStatus().totalPhys, std::min<uint64_t>(total, 0xFFFFFFFF));
}

}  // namespace
}  // namespace quarndex
