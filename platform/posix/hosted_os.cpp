// The hosted form's operating-system calls on Linux: a memfd shared by the two processes, futex
// wake-ups on its words, posix_spawn for the host, a socket pair as its lifeline.
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "platform/hosted.h"
#include "platform/posix/posix_platform.h"
#include "platform/posix/posix_trust.h"

extern char** environ;

namespace quarndex::hosted {

namespace {

// The descriptors the host finds its channel on; its command line names them too.
constexpr int kHostMemoryFd = 3;
constexpr int kHostLifelineFd = 4;
constexpr const char* kMemfdName = "quarndexhost-channel";

long futex(std::atomic<uint32_t>& word, int op, uint32_t value,
           const struct timespec* timeout = nullptr) {
    // Shared, not private: the word lies in a mapping of two processes.
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, value, timeout, nullptr, 0);
}

std::string errnoText(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

}  // namespace

// A futex wakes any word of a shared mapping: the words slept on need nothing of their own.
// The memfd is sealed at its size: a host that could shrink it would make the bridge's next touch
// of the lost pages a SIGBUS in the JVM.
std::optional<std::string> createSharedMemory(size_t size, std::span<const uint32_t>,
                                              SharedMemory& memory) {
    const int fd = memfd_create(kMemfdName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return errnoText("no memory file", errno);
    }
    const auto failed = [fd, size](const char* what) -> std::optional<std::string> {
        const int error = errno;
        close(fd);
        // A memfd's size counts against the file-size limit, which the JVM's own files obey too.
        struct rlimit limit {};
        if (error == EFBIG && getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur < size) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "its %zu bytes are more than the file-size limit (ulimit -f) of %llu "
                          "bytes",
                          size, static_cast<unsigned long long>(limit.rlim_cur));
            return std::string(text);
        }
        return errnoText(what, error);
    };
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        return failed("its size could not be set");
    }
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        return failed("its size could not be sealed");
    }
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        return failed("it could not be mapped");
    }
    memory = {static_cast<uint8_t*>(base), size, fd};
    return std::nullopt;
}

bool mapHandedSharedMemory(intptr_t handle, size_t size, SharedMemory& memory) {
    const int fd = static_cast<int>(handle);
    // Only the memfd the bridge made: a file or another process's mapping is no channel.
    char link[64];
    char target[128] = {};
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    const std::string expected = std::string("/memfd:") + kMemfdName;
    if (length <= 0 || std::strncmp(target, expected.c_str(), expected.size()) != 0) {
        return false;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || static_cast<size_t>(status.st_size) != size) {
        return false;
    }
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        return false;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    memory = {static_cast<uint8_t*>(base), size, fd};
    return true;
}

void releaseSharedMemory(SharedMemory& memory) {
    if (memory.base != nullptr) {
        munmap(memory.base, memory.size);
    }
    if (memory.handle >= 0) {
        close(static_cast<int>(memory.handle));
    }
    memory = {};
}

void sleepWhile(std::atomic<uint32_t>& word, uint32_t expected) {
    futex(word, FUTEX_WAIT, expected);  // EAGAIN when it changed already, EINTR: the caller looks
}

void sleepWhileFor(std::atomic<uint32_t>& word, uint32_t expected, uint32_t milliseconds) {
    const struct timespec timeout = {static_cast<time_t>(milliseconds / 1000),
                                     static_cast<long>(milliseconds % 1000) * 1000000L};
    futex(word, FUTEX_WAIT, expected, &timeout);
}

void wakeAll(std::atomic<uint32_t>& word) {
    futex(word, FUTEX_WAKE, INT32_MAX);
}

void spinPause() {
    __builtin_ia32_pause();
}

int processorCount() {
    // Those of its affinity, not all that are online: a process confined to two (taskset, a
    // container's cpuset) has two to spin on.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return 1;
    }
    return std::max(1, CPU_COUNT(&allowed));
}

std::optional<std::string> unfitHost(const std::string& path, intptr_t& checkedFile) {
    checkedFile = -1;
    const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr),
                                                               &std::free);
    if (resolved == nullptr) {
        return errnoText("cannot be found", errno);
    }
    // As the storage library is: the name is opened without opening what it is (a FIFO cannot
    // block, no device driver is called), examined through the descriptor, and the very file
    // examined is the one started.
    posix::ScopedFd fd(open(resolved.get(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (fd.get() < 0 || fstat(fd.get(), &status) != 0) {
        return std::string(posix::kNotExamined);
    }
    if (!S_ISREG(status.st_mode)) {
        return std::string(S_ISLNK(status.st_mode) ? posix::kSymbolicLinkRefused
                                                   : posix::kNotRegularFile);
    }
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd.get());
    const posix::ScopedFd contents(open(self, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    Elf32_Ehdr header{};
    if (contents.get() < 0 ||
        pread(contents.get(), &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS32 || header.e_machine != EM_386 ||
        (header.e_type != ET_EXEC && header.e_type != ET_DYN)) {
        return std::string(kNotX86Executable);
    }
    if ((status.st_mode & S_IXUSR) == 0) {
        return std::string("is not executable");
    }
    if (std::optional<std::string> rule = posix::untrustedBecause(status, false)) {
        return rule;
    }
    if (auto refusal = posix::untrustedFolderAbove(resolved.get())) {
        return "lies in " + printablePath(refusal->first) + ", which " + refusal->second;
    }
    checkedFile = fd.release();
    return std::nullopt;
}

std::optional<std::string> startHost(intptr_t checkedFile, const SharedMemory& memory,
                                     HostProcess& process) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return errnoText("no lifeline", errno);
    }
    // The file that was checked is the file started: through the bridge's own descriptor of it,
    // which the spawned child reaches while the bridge's process holds it. The process is named
    // by its number in the /proc that is mounted, which /proc/self resolves to: in a PID
    // namespace without a /proc of its own, getpid() is another number there, another process's.
    char self[24] = {};
    if (readlink("/proc/self", self, sizeof self - 1) <= 0) {
        close(pair[0]);
        close(pair[1]);
        return errnoText("could not be started: /proc/self cannot be read", errno);
    }
    char file[64];
    std::snprintf(file, sizeof file, "/proc/%s/fd/%d", self, static_cast<int>(checkedFile));
    char memoryArgument[24];
    char starterArgument[24];
    char sizeArgument[24];
    std::snprintf(memoryArgument, sizeof memoryArgument, "%d", kHostMemoryFd);
    std::snprintf(starterArgument, sizeof starterArgument, "%d", static_cast<int>(getpid()));
    std::snprintf(sizeArgument, sizeof sizeArgument, "%zu", memory.size);
    char lifelineArgument[24];
    std::snprintf(lifelineArgument, sizeof lifelineArgument, "%d", kHostLifelineFd);
    char* const argv[] = {const_cast<char*>(hostFileName()),
                          const_cast<char*>("--channel"),
                          memoryArgument,
                          lifelineArgument,
                          sizeArgument,
                          starterArgument,
                          nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // The two descriptors at fixed numbers and nothing else of the JVM's beyond the standard
    // streams; dup2 clears close-on-exec on the copies.
    const int memoryFd = static_cast<int>(memory.handle);
    const int spare = fcntl(memoryFd, F_DUPFD_CLOEXEC, 10);
    const int lifelineSpare = fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
    posix_spawn_file_actions_adddup2(&actions, spare, kHostMemoryFd);
    posix_spawn_file_actions_adddup2(&actions, lifelineSpare, kHostLifelineFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, kHostLifelineFd + 1);
    // The JVM's signal dispositions and mask are its own: the host starts with the defaults.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // A process group of its own: what a terminal (Ctrl-C, a hang-up) or kill -- -PGID sends the
    // JVM's group is the application's to handle, in its shutdown hooks, which still reach the
    // host. The host ends with its lifeline.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int error = spare < 0 || lifelineSpare < 0
                          ? errno
                          : posix_spawn(&pid, file, &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    for (int fd : {spare, lifelineSpare, pair[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (error != 0) {
        close(pair[0]);
        return errnoText("could not be started", error);
    }
    process = {pid, pair[0]};
    return std::nullopt;
}

void closeHandle(intptr_t handle) {
    if (handle >= 0) {
        close(static_cast<int>(handle));
    }
}

std::string awaitHostEnd(const HostProcess& process) {
    // Not reaped (WNOWAIT): the zombie keeps the process id until forgetHost, so a kill meanwhile
    // cannot reach a process that got the number again.
    siginfo_t info{};
    int result = -1;
    do {
        result = waitid(P_PID, static_cast<id_t>(process.id), &info, WEXITED | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    char text[96];
    if (result < 0) {
        std::snprintf(text, sizeof text, "in a way that could not be learnt (%s)",
                      std::strerror(errno));
    } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
        std::snprintf(text, sizeof text, "by signal %d (%s)", info.si_status,
                      strsignal(info.si_status));
    } else {
        std::snprintf(text, sizeof text, "with exit code %d", info.si_status);
    }
    return text;
}

void forgetHost(HostProcess& process) {
    if (process.id > 0) {
        int status = 0;
        while (waitpid(static_cast<pid_t>(process.id), &status, 0) < 0 && errno == EINTR) {
        }
    }
    process.id = -1;
}

namespace {

// What a message on the lifeline says: one byte, with the descriptor of a mapping beside it.
constexpr char kHandedMemory = 'M';

// One message on the lifeline: its byte, with room for one descriptor beside it.
struct LifelineMessage {
    char mark = 0;
    iovec part{&mark, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};

    LifelineMessage() {
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
    }
    LifelineMessage(const LifelineMessage&) = delete;
    LifelineMessage& operator=(const LifelineMessage&) = delete;
};

}  // namespace

std::optional<std::string> handSharedMemory(const HostProcess& process,
                                            const SharedMemory& memory) {
    LifelineMessage message;
    message.mark = kHandedMemory;
    cmsghdr* rights = CMSG_FIRSTHDR(&message.header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    const int fd = static_cast<int>(memory.handle);
    std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
    ssize_t sent = -1;
    do {
        sent = sendmsg(static_cast<int>(process.lifeline), &message.header, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != 1) {
        return errnoText("it could not be handed to the host", errno);
    }
    return std::nullopt;
}

void releaseHost(intptr_t lifeline) {
    if (lifeline >= 0) {
        shutdown(static_cast<int>(lifeline), SHUT_RDWR);
    }
}

void killHost(const HostProcess& process) {
    if (process.id > 0) {
        kill(static_cast<pid_t>(process.id), SIGKILL);
    }
}

std::string folderOfThisModule() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&folderOfThisModule), &info) == 0 ||
        info.dli_fname == nullptr) {
        return {};
    }
    std::string file = info.dli_fname;
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash == 0 ? 1 : slash);
}

const char* hostFileName() {
    return "quarndexhost";
}

char pathSeparator() {
    return '/';
}

intptr_t currentProcessId() {
    return getpid();
}

namespace {

std::atomic<bool> forked{false};

// Registered when the bridge is loaded. A child of posix_spawn or vfork runs no such handler;
// it execs at once and never calls the bridge.
[[maybe_unused]] const int forkWatch =
    pthread_atfork(nullptr, nullptr, [] { forked.store(true, std::memory_order_relaxed); });

}  // namespace

bool inForkedChild() {
    return forked.load(std::memory_order_relaxed);
}

void adoptJvmSurroundings() {
    // The JVM catches these, with handlers that do nothing or start its shutdown; the host starts
    // with the defaults, which end or stop a process. Ignored: a write to a pipe nobody reads or
    // past the file-size limit fails with EPIPE or EFBIG and costs that write only; the signals
    // meant for the application leave the host to end with its lifeline. In a group of its own
    // the host is a background job of the JVM's terminal: its output goes on under "stty
    // tostop", a read there fails with EIO instead of stopping it.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int signal : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTTOU, SIGTTIN}) {
        sigaction(signal, &ignore, nullptr);
    }
}

void nameHostProcess() {
    // Started through /proc/<pid>/fd/<n>, the process is named after the descriptor's number.
    prctl(PR_SET_NAME, "quarndexhost");
}

bool bindLifeToStarter(intptr_t starterId, intptr_t lifeline) {
    // The parent-death signal follows the thread that started the host, which is the bridge's
    // watch thread: it lives as long as the JVM. The lifeline's end covers the rest.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        return false;
    }
    fcntl(static_cast<int>(lifeline), F_SETFD, FD_CLOEXEC);
    return getppid() == static_cast<pid_t>(starterId);
}

bool awaitLifeline(intptr_t lifeline, size_t size, SharedMemory& memory) {
    memory = {};
    for (;;) {
        LifelineMessage message;
        const ssize_t got = recvmsg(static_cast<int>(lifeline), &message.header, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        int fd = -1;
        for (cmsghdr* each = CMSG_FIRSTHDR(&message.header); each != nullptr;
             each = CMSG_NXTHDR(&message.header, each)) {
            if (each->cmsg_level == SOL_SOCKET && each->cmsg_type == SCM_RIGHTS &&
                each->cmsg_len == CMSG_LEN(sizeof(int))) {
                std::memcpy(&fd, CMSG_DATA(each), sizeof fd);
            }
        }
        if (fd >= 0 &&
            (message.mark != kHandedMemory || !mapHandedSharedMemory(fd, size, memory))) {
            close(fd);
            memory = {};
        }
        return true;
    }
}

namespace {

struct ThreadStart {
    void (*entry)(uint32_t);
    uint32_t argument;
};

void* runThread(void* start) {
    const ThreadStart taken = *static_cast<ThreadStart*>(start);
    delete static_cast<ThreadStart*>(start);
    taken.entry(taken.argument);
    return nullptr;
}

}  // namespace

bool startThread(void (*entry)(uint32_t), uint32_t argument, size_t stackBytes) {
    auto* start = new (std::nothrow) ThreadStart{entry, argument};
    if (start == nullptr) {
        return false;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, std::max<size_t>(stackBytes, PTHREAD_STACK_MIN));
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, runThread, start);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        delete start;
        return false;
    }
    return true;
}

void endHostProcess(int code) {
    std::fflush(nullptr);
    _exit(code);
}

}  // namespace quarndex::hosted
