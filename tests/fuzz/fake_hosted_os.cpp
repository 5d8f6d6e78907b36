#include "tests/fuzz/fake_hosted_os.h"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/hosted.h"
#include "tests/fuzz/fuzz_support.h"

namespace quarndex::fuzzing {

namespace {

// A sleep of the bridge ends after at most this long, whatever bound it asked for: a spurious
// wake, which the layer's contract allows. A message that a host publishes without a wake then
// costs an input milliseconds, not the bridge's 250 ms.
constexpr uint32_t kLongestSleepMilliseconds = 5;

HostScript script;

constexpr size_t kPage = 4096;
// The released mappings kept inaccessible: 16 channels, 67 MB of address space.
constexpr size_t kKeptReleased = 16;

// Never destroyed, as the bridge's own state: its watch thread may release a channel while the
// process exits.
struct Mappings {
    std::mutex mutex;
    std::map<void*, size_t> sizes;  // made, not released
    std::deque<std::pair<void*, size_t>> released;
};
Mappings& mappings() {
    static Mappings* instance = new Mappings;
    return *instance;
}

long futex(void* word, int op, uint32_t value, const struct timespec* timeout = nullptr) {
    return syscall(SYS_futex, static_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

struct timespec span(uint32_t milliseconds) {
    return {static_cast<time_t>(milliseconds / 1000),
            static_cast<long>(milliseconds % 1000) * 1000000L};
}

std::atomic<uint32_t> attention{0};

// The one bridge thread that may sleep on a shared word at a time (the fuzzing thread; the
// watch thread never does), and what it waits to see changed.
std::atomic<std::atomic<uint32_t>*> sleptOn{nullptr};
std::atomic<uint32_t> sleptWhile{0};

thread_local bool onHostThread = false;

struct Host {
    FakeHost fake;
    std::thread thread;
    bool ended = false;
};

// Never destroyed: the bridge's watch thread may still use it while the process exits.
struct Hosts {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<intptr_t, Host*> live;  // started, not given back
    intptr_t lastId = 0;
    StartMode mode = StartMode::kNormal;  // of the start under way
};
Hosts& hosts() {
    static Hosts* instance = new Hosts;
    return *instance;
}

Host& knownHost(const hosted::HostProcess& process, const char* call) {
    const auto found = hosts().live.find(process.id);
    if (found == hosts().live.end()) {
        std::fprintf(stderr,
                     "fuzz finding: %s for host %ld, which was never started or has "
                     "been given back\n",
                     call, static_cast<long>(process.id));
        std::abort();
    }
    return *found->second;
}

// Registers a bridge thread's sleep for bridgeWaitsForHost and lets a waiting host look.
class BridgeSleep {
  public:
    BridgeSleep(std::atomic<uint32_t>& word, uint32_t expected) : bridge_(!onHostThread) {
        if (bridge_) {
            sleptWhile.store(expected);
            sleptOn.store(&word);
            nudgeHost();
        }
    }
    ~BridgeSleep() {
        if (bridge_) {
            sleptOn.store(nullptr);
        }
    }
    BridgeSleep(const BridgeSleep&) = delete;
    BridgeSleep& operator=(const BridgeSleep&) = delete;

  private:
    bool bridge_;
};

}  // namespace

void setHostScript(HostScript chosen) {
    script = chosen;
}

void nudgeHost() {
    attention.fetch_add(1);
    futex(&attention, FUTEX_WAKE_PRIVATE, INT_MAX);
}

uint32_t hostAttention() {
    return attention.load();
}

void awaitHostAttention(uint32_t seen, uint32_t milliseconds) {
    const struct timespec timeout = span(milliseconds);
    futex(&attention, FUTEX_WAIT_PRIVATE, seen, &timeout);
}

std::atomic<uint32_t>* bridgeWaitsForHost() {
    std::atomic<uint32_t>* word = sleptOn.load();
    return word != nullptr && word->load() == sleptWhile.load() ? word : nullptr;
}

void awaitHostsForgotten() {
    std::unique_lock lock(hosts().mutex);
    hosts().changed.wait(lock, [] { return hosts().live.empty(); });
}

}  // namespace quarndex::fuzzing

namespace quarndex::hosted {

using fuzzing::finding;
using fuzzing::hosts;
using fuzzing::StartMode;

std::optional<std::string> createSharedMemory(size_t size, std::span<const uint32_t> sleptOn,
                                              SharedMemory& memory) {
    for (size_t i = 0; i < sleptOn.size(); ++i) {
        fuzzing::check(
            sleptOn[i] + sizeof(uint32_t) <= size && (i == 0 || sleptOn[i - 1] < sleptOn[i]),
            "a slept-on word lies outside the shared memory or out of order");
    }
    if (hosts().mode == StartMode::kNoMemory) {
        return std::string("no memory");
    }
    // A new anonymous mapping (zeroed, as a memfd's is) between two inaccessible pages, its end
    // on the second: an access before or past it faults. Not heap memory: AddressSanitizer would
    // poison and unpoison the shadow of 4 MB for every input.
    const size_t pages = (size + fuzzing::kPage - 1) / fuzzing::kPage * fuzzing::kPage;
    const size_t whole = pages + 2 * fuzzing::kPage;
    void* region =
        mmap(nullptr, whole, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) {
        return std::string("no memory");
    }
    auto* usable = static_cast<uint8_t*>(region) + fuzzing::kPage;
    if (mprotect(usable, pages, PROT_READ | PROT_WRITE) != 0) {
        munmap(region, whole);
        return std::string("no memory");
    }
    std::lock_guard lock(fuzzing::mappings().mutex);
    fuzzing::mappings().sizes[region] = whole;
    memory = {usable + ((pages - size) & ~size_t{63}), size, reinterpret_cast<intptr_t>(region)};
    return std::nullopt;
}

bool mapHandedSharedMemory(intptr_t, size_t, SharedMemory&) {
    return false;  // the host side: a thread of this process, handed the memory itself
}

void releaseSharedMemory(SharedMemory& memory) {
    if (memory.handle == -1) {
        return;
    }
    auto* region = reinterpret_cast<void*>(memory.handle);
    fuzzing::Mappings& known = fuzzing::mappings();
    std::lock_guard lock(known.mutex);
    const auto found = known.sizes.find(region);
    fuzzing::check(found != known.sizes.end(), "shared memory released twice, or never made");
    const size_t whole = found->second;
    known.sizes.erase(found);
    // Kept inaccessible for a while rather than unmapped at once, so that a use after the release
    // faults instead of landing in the next host's memory.
    mmap(region, whole, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    known.released.push_back({region, whole});
    if (known.released.size() > fuzzing::kKeptReleased) {
        munmap(known.released.front().first, known.released.front().second);
        known.released.pop_front();
    }
    memory = {};
}

void sleepWhile(std::atomic<uint32_t>& word, uint32_t expected) {
    const fuzzing::BridgeSleep sleep(word, expected);
    fuzzing::futex(&word, FUTEX_WAIT_PRIVATE, expected);
}

void sleepWhileFor(std::atomic<uint32_t>& word, uint32_t expected, uint32_t milliseconds) {
    const fuzzing::BridgeSleep sleep(word, expected);
    const struct timespec timeout =
        fuzzing::span(std::min(milliseconds, fuzzing::kLongestSleepMilliseconds));
    fuzzing::futex(&word, FUTEX_WAIT_PRIVATE, expected, &timeout);
}

void wakeAll(std::atomic<uint32_t>& word) {
    fuzzing::futex(&word, FUTEX_WAKE_PRIVATE, INT_MAX);
    fuzzing::nudgeHost();
}

void spinPause() {
    __builtin_ia32_pause();
}

// Four: one reader of the process may spin (a quarter), so both the spinning and the sleeping
// receive are taken.
int processorCount() {
    return 4;
}

std::optional<std::string> unfitHost(const std::string& path, intptr_t& checkedFile) {
    fuzzing::check(path == "/fuzz/quarndexhost", "the host's path is not beside the plug-in");
    if (hosts().mode == StartMode::kUnfit) {
        return "is not a 32-bit x86 executable";
    }
    checkedFile = 3;
    return std::nullopt;
}

std::optional<std::string> startHost(intptr_t checkedFile, const SharedMemory& memory,
                                     HostProcess& process) {
    fuzzing::check(checkedFile == 3, "the host was started from a file that was not checked");
    if (hosts().mode == StartMode::kStartFails) {
        return "could not be started: Resource temporarily unavailable";
    }
    auto* host = new fuzzing::Host;
    host->fake.base = memory.base;
    std::lock_guard lock(hosts().mutex);
    const intptr_t id = ++hosts().lastId;
    hosts().live[id] = host;
    process = {id, id, -1};
    host->thread = std::thread([host] {
        fuzzing::onHostThread = true;
        fuzzing::script.play(host->fake);
        {
            std::lock_guard ended(hosts().mutex);
            host->ended = true;
        }
        hosts().changed.notify_all();
    });
    return std::nullopt;
}

std::string awaitHostEnd(const HostProcess& process) {
    std::unique_lock lock(hosts().mutex);
    fuzzing::Host& host = fuzzing::knownHost(process, "awaitHostEnd");
    hosts().changed.wait(lock, [&host] { return host.ended; });
    return host.fake.killed.load() ? "by signal 9 (Killed)" : "with exit code 0";
}

void forgetHost(HostProcess& process) {
    fuzzing::Host* host = nullptr;
    {
        std::lock_guard lock(hosts().mutex);
        host = &fuzzing::knownHost(process, "forgetHost");
    }
    host->thread.join();
    {
        std::lock_guard lock(hosts().mutex);
        hosts().live.erase(process.id);
    }
    delete host;
    hosts().changed.notify_all();
    process.id = -1;
}

void releaseHost(intptr_t lifeline) {
    std::lock_guard lock(hosts().mutex);
    if (const auto found = hosts().live.find(lifeline); found != hosts().live.end()) {
        found->second->fake.released.store(true);
        fuzzing::nudgeHost();
    }
}

void closeHandle(intptr_t) {}

void killHost(const HostProcess& process) {
    std::lock_guard lock(hosts().mutex);
    fuzzing::FakeHost& host = fuzzing::knownHost(process, "killHost").fake;
    fuzzing::check(!host.faithful.load(), "the bridge killed a host that followed the protocol");
    host.killed.store(true);
    fuzzing::nudgeHost();
}

std::string folderOfThisModule() {
    hosts().mode = fuzzing::script.startMode();
    return hosts().mode == StartMode::kNoFolder ? "" : "/fuzz";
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

bool inForkedChild() {
    return false;
}

bool bindLifeToStarter(intptr_t, intptr_t) {
    return true;
}

void adoptJvmSurroundings() {}

void nameHostProcess() {}

bool awaitLifeline(intptr_t, size_t, SharedMemory&) {
    return false;
}

bool startThread(void (*)(uint32_t), uint32_t, size_t) {
    return false;
}

std::optional<std::string> handSharedMemory(const HostProcess&, const SharedMemory&) {
    return std::string("the fuzzed host serves one segment");
}

void endHostProcess(int) {
    finding("endHostProcess was called in the bridge's process");
}

}  // namespace quarndex::hosted
