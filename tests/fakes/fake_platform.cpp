/*
 * Plays the operating system for the tests, in memory: registry keys, loadable modules, named
 * semaphores and mutexes, drives and an event log. An operation typically logs itself as a line of
 * text, lets an injected failure or thread ending step in, looks up its handle, and only then
 * touches the simulated state. `mutex_` guards the call log, the injection tables and the handle
 * table; it is not recursive, so helpers that lock it must be called without it. Each named object
 * has a lock of its own for waiting, so a blocked thread does not stop the other operations.
 */
#include "tests/fakes/fake_platform.h"

#include <cstring>
#include <thread>

namespace quarndex::testing {

namespace {
// One per thread, as with the Windows last-error code: a failure on one thread cannot change the
// code that another is about to read.
thread_local uint32_t threadLastError = 0;

std::string utf16ToAscii(const char16_t* text) {
    std::string out;
    for (; *text != 0; ++text) {
        out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
    }
    return out;
}
}  // namespace

// Shared by the handles opened under one name. `handleCount` changes under the platform's
// `mutex_`; once the object can be reached through a handle, its waiting state changes under `m`.
// Semaphores use `count` and `maximum`; mutexes use `owner`, `recursion` and `abandoned`.
struct FakePlatform::NamedObject {
    bool isMutex = false;
    std::string name;
    int handleCount = 0;
    std::mutex m;
    std::condition_variable cv;
    int32_t count = 0;
    int32_t maximum = 0;
    std::thread::id owner;
    // 0 means the mutex is free; `owner` counts only while this is above 0.
    int recursion = 0;
    bool abandoned = false;  // its owner ended holding it; the next waiter is told
};

// The record's address is the handle value given to the caller. Closing only sets `closed` and
// keeps the record, so the address is not reused and a later use of the handle can be noticed.
struct FakePlatform::HandleRecord {
    enum class Kind { key, module, object, volume, eventSource } kind;
    std::string path;  // key path, module path, volume device, event source
    std::shared_ptr<NamedObject> object;
    size_t drive = 0;
    bool closed = false;
};

FakePlatform::FakePlatform() = default;
FakePlatform::~FakePlatform() = default;

void FakePlatform::record(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
}

// Arms one ending for an exact log line, such as "ReleaseSemaphore " followed by the object's
// name. `nth` counts matches from now on: with 2, the first match lowers it to 1 and goes on, the
// second ends the thread. Arming the same line again replaces the earlier count.
void FakePlatform::endThreadAt(const std::string& line, int nth) {
    std::lock_guard lock(mutex_);
    endings_[line] = nth;
}

void FakePlatform::endThreadIfAsked(const std::string& line) {
    {
        std::lock_guard lock(mutex_);
        auto ending = endings_.find(line);
        if (ending == endings_.end() || --ending->second != 0) {
            return;
        }
        // Removed before it fires, so one arming ends one thread. The block then closes to release
        // `mutex_`, which endThisThread locks again.
        endings_.erase(ending);
    }
    endThisThread();
}

// Imitates a thread that dies while holding mutexes: each one it owns is freed, whatever its
// recursion, and marked abandoned for the next waiter. Semaphore units it had taken are not given
// back.
void FakePlatform::endThisThread() {
    // The objects are copied out first so that no object's lock is taken while `mutex_` is held.
    std::vector<std::shared_ptr<NamedObject>> objects;
    {
        std::lock_guard lock(mutex_);
        for (const auto& named : namedObjects_) {
            objects.push_back(named.second);
        }
    }
    const auto self = std::this_thread::get_id();
    for (const auto& obj : objects) {
        if (obj == nullptr) {
            continue;
        }
        std::lock_guard lock(obj->m);
        if (obj->isMutex && obj->recursion > 0 && obj->owner == self) {
            obj->owner = {};
            obj->recursion = 0;
            obj->abandoned = true;
            obj->cv.notify_all();
        }
    }
    // Unwinds the calling thread's stack; the test's thread function has to catch this, as an
    // exception that leaves a std::thread's function terminates the process.
    throw ThreadEnded{};
}

std::vector<std::string> FakePlatform::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> FakePlatform::callsOf(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_) {
        // Matches the bare operation or the operation followed by a blank, so a name that merely
        // begins another operation's name does not match it.
        if (c == operation || c.rfind(operation + " ", 0) == 0) {
            out.push_back(c);
        }
    }
    return out;
}

void FakePlatform::clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

// `nth` is counted from this call, not from the start: after two calls of the operation, an `nth`
// of 1 is stored as 3 and hits the next one.
void FakePlatform::failCall(const std::string& operation, int nth, uint32_t error) {
    std::lock_guard lock(mutex_);
    failures_[operation].push_back({callCounts_[operation] + nth, error});
}

void FakePlatform::failAlways(const std::string& operation, uint32_t error) {
    std::lock_guard lock(mutex_);
    alwaysFailures_[operation] = error;
}

// Counts the call even when a standing failure answers it, so the numbers stored by failCall stay
// in step. A standing failure wins over a numbered one. Either leaves its error code as the
// thread's last error.
bool FakePlatform::injectedFailure(const std::string& operation) {
    std::lock_guard lock(mutex_);
    int n = ++callCounts_[operation];
    if (auto it = alwaysFailures_.find(operation); it != alwaysFailures_.end()) {
        threadLastError = it->second;
        return true;
    }
    for (const auto& f : failures_[operation]) {
        if (f.nth == n) {
            threadLastError = f.error;
            return true;
        }
    }
    return false;
}

Handle FakePlatform::newHandle(std::unique_ptr<HandleRecord> rec) {
    std::lock_guard lock(mutex_);
    Handle h = rec.get();
    handles_[h] = std::move(rec);
    return h;
}

// The pointer stays usable after the lock is released because closed records remain in the table.
// An unknown, null or closed handle gives null and adds to `closedHandleUses_`, which is how a
// test notices a double close.
FakePlatform::HandleRecord* FakePlatform::liveHandle(Handle h, const char* kind) {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(h);
    if (it == handles_.end() || it->second->closed) {
        ++closedHandleUses_;
        (void)kind;
        return nullptr;
    }
    return it->second.get();
}

// Counts named objects and volumes only; modules and event sources have counts of their own.
int FakePlatform::openHandles() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [h, rec] : handles_) {
        if (!rec->closed &&
            (rec->kind == HandleRecord::Kind::object || rec->kind == HandleRecord::Kind::volume)) {
            ++n;
        }
    }
    return n;
}

int FakePlatform::closedHandleUses() const {
    std::lock_guard lock(mutex_);
    return closedHandleUses_;
}

int FakePlatform::loadedModules() const {
    std::lock_guard lock(mutex_);
    return loadedModules_;
}

int FakePlatform::openEventSources() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [h, rec] : handles_) {
        n += (!rec->closed && rec->kind == HandleRecord::Kind::eventSource) ? 1 : 0;
    }
    return n;
}

std::vector<FakePlatform::ReportedEvent> FakePlatform::reportedEvents() const {
    std::lock_guard lock(mutex_);
    return reported_;
}

// ---- registry ------------------------------------------------------------------------------

int32_t FakePlatform::regOpenKey(RegistryRoot, const char* subKey, uint32_t access, Handle* key) {
    // The registry root is not looked at: the subkey path alone decides which key is meant.
    record("RegOpenKeyExA " + std::string(subKey) + " " + std::to_string(access));
    *key = nullptr;
    // Registry calls return their error code as the result, so the injected code is taken from the
    // thread's last error, where injectedFailure has just put it.
    if (injectedFailure("RegOpenKeyExA")) {
        return static_cast<int32_t>(threadLastError);
    }
    std::string path = subKey;
    {
        std::lock_guard lock(mutex_);
        if (registry.find(path) == registry.end()) {
            return static_cast<int32_t>(winerror::kFileNotFound);
        }
    }
    auto rec = std::make_unique<HandleRecord>();
    rec->kind = HandleRecord::Kind::key;
    rec->path = path;
    *key = newHandle(std::move(rec));
    return 0;
}

int32_t FakePlatform::regQueryValue(Handle key, const char* valueName, uint8_t* data,
                                    uint32_t* size) {
    record("RegQueryValueExA " + std::string(valueName) + " " + std::to_string(*size));
    if (injectedFailure("RegQueryValueExA")) {
        return static_cast<int32_t>(threadLastError);
    }
    HandleRecord* rec = liveHandle(key, "key");
    if (rec == nullptr) {
        return static_cast<int32_t>(winerror::kInvalidHandle);
    }
    // Locked only here, since record, injectedFailure and liveHandle each lock `mutex_`
    // themselves.
    std::lock_guard lock(mutex_);
    const auto& values = registry[rec->path];
    auto it = values.find(valueName);
    if (it == values.end()) {
        return static_cast<int32_t>(winerror::kFileNotFound);
    }
    // A text value's data counts its terminating NUL; a value with no data has size 0.
    const std::string& text = it->second;
    // "abc" needs 4 bytes: with room for 3, `*size` becomes 4, the data stays untouched and the
    // answer is kMoreData. An empty text needs 0 and succeeds with any room.
    uint32_t needed = text.empty() ? 0 : static_cast<uint32_t>(text.size() + 1);
    if (needed > *size) {
        *size = needed;
        return static_cast<int32_t>(winerror::kMoreData);
    }
    if (needed > 0) {
        std::memcpy(data, text.c_str(), needed);
    }
    *size = needed;
    return 0;
}

void FakePlatform::regCloseKey(Handle key) {
    record("RegCloseKey");
    if (HandleRecord* rec = liveHandle(key, "key")) {
        std::lock_guard lock(mutex_);
        rec->closed = true;
    }
}

// ---- libraries -----------------------------------------------------------------------------

Handle FakePlatform::loadLibrary(const char* path) {
    record("LoadLibraryA " + std::string(path));
    if (injectedFailure("LoadLibraryA")) {
        return nullptr;
    }
    {
        std::lock_guard lock(mutex_);
        if (libraries.find(path) == libraries.end()) {
            threadLastError = winerror::kModNotFound;
            return nullptr;
        }
        // Counts loads, not distinct paths: loading one path twice needs two freeLibrary calls,
        // each on its own handle.
        ++loadedModules_;
    }
    auto rec = std::make_unique<HandleRecord>();
    rec->kind = HandleRecord::Kind::module;
    rec->path = path;
    return newHandle(std::move(rec));
}

void* FakePlatform::resolveSymbol(Handle module, const char* name) {
    record("GetProcAddress " + std::string(name));
    if (injectedFailure("GetProcAddress")) {
        return nullptr;
    }
    HandleRecord* rec = liveHandle(module, "module");
    if (rec == nullptr) {
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    const auto& symbols = libraries[rec->path];
    auto it = symbols.find(name);
    if (it == symbols.end()) {
        threadLastError = winerror::kProcNotFound;
        return nullptr;
    }
    return it->second;
}

void FakePlatform::freeLibrary(Handle module) {
    record("FreeLibrary");
    // The hook runs before the module is marked closed and without `mutex_`, so it can call back
    // into this object and still finds the module loaded.
    if (onFreeLibrary) {
        onFreeLibrary();
    }
    if (HandleRecord* rec = liveHandle(module, "module")) {
        std::lock_guard lock(mutex_);
        rec->closed = true;
        --loadedModules_;
    }
}

// ---- named objects -------------------------------------------------------------------------

Handle FakePlatform::createSemaphore(int32_t initialCount, int32_t maximumCount, const char* name) {
    record("CreateSemaphoreA " + std::to_string(initialCount) + " " + std::to_string(maximumCount) +
           " " + name);
    if (injectedFailure("CreateSemaphoreA")) {
        return nullptr;
    }
    return openNamedObject(name, false, initialCount, maximumCount);
}

Handle FakePlatform::createMutex(const char* name) {
    record("CreateMutexA " + std::string(name));
    if (injectedFailure("CreateMutexA")) {
        return nullptr;
    }
    return openNamedObject(name, true, 0, 0);
}

Handle FakePlatform::openNamedObject(const char* name, bool isMutex, int32_t initialCount,
                                     int32_t maximumCount) {
    auto rec = std::make_unique<HandleRecord>();
    rec->kind = HandleRecord::Kind::object;
    std::lock_guard lock(mutex_);
    auto& obj = namedObjects_[name];
    // Cleared so that, after a successful open, lastError tells a new object (0) from one that
    // existed already (kAlreadyExists).
    threadLastError = 0;
    if (heldElsewhere.count(name) != 0) {
        // Replaced on every open, with count and maximum left at 0: a wait on such a semaphore
        // blocks, and a release does not raise it.
        obj = std::make_shared<NamedObject>();  // stands for the other process's object
        obj->name = name;
        obj->isMutex = isMutex;
        threadLastError = winerror::kAlreadyExists;
    } else if (obj && obj->handleCount > 0) {
        // The existing object keeps its state; the counts passed in this time are ignored.
        threadLastError = winerror::kAlreadyExists;
    } else {
        // A name without open handles starts afresh, as Windows drops a named object when its last
        // handle is closed.
        obj = std::make_shared<NamedObject>();
        obj->name = name;
        obj->isMutex = isMutex;
        obj->count = initialCount;
        obj->maximum = maximumCount;
    }
    ++obj->handleCount;
    rec->object = obj;
    // Entered into the table by hand, because newHandle would lock `mutex_` a second time.
    Handle h = rec.get();
    handles_[h] = std::move(rec);
    return h;
}

uint32_t FakePlatform::lastError() {
    return threadLastError;
}

WaitResult FakePlatform::waitForObject(Handle object) {
    HandleRecord* rec = liveHandle(object, "object");
    const std::string line =
        "WaitForSingleObject " + (rec && rec->object ? rec->object->name : std::string("?"));
    // Logged before the wait, so a test can see a thread that is still blocked. An ending armed
    // for this line strikes before the object is taken.
    record(line);
    endThreadIfAsked(line);
    if (rec == nullptr || rec->object == nullptr) {
        return WaitResult::failed;
    }
    std::shared_ptr<NamedObject> obj = rec->object;
    std::unique_lock lock(obj->m);
    if (obj->isMutex) {
        auto self = std::this_thread::get_id();
        // The owner passes at once and only deepens the recursion: after two waits it must release
        // twice.
        obj->cv.wait(lock, [&] { return obj->recursion == 0 || obj->owner == self; });
        obj->owner = self;
        ++obj->recursion;
        // The waiter already owns the mutex here and must release it like any other. The flag is
        // cleared, so only one waiter is told.
        if (obj->abandoned) {
            obj->abandoned = false;
            return WaitResult::abandoned;
        }
    } else {
        obj->cv.wait(lock, [&] { return obj->count > 0; });
        --obj->count;
    }
    return WaitResult::signaled;
}

void FakePlatform::releaseSemaphore(Handle semaphore) {
    HandleRecord* rec = liveHandle(semaphore, "semaphore");
    const std::string line =
        "ReleaseSemaphore " + (rec && rec->object ? rec->object->name : std::string("?"));
    record(line);
    // An ending here comes before the count is raised, so the unit the thread held is lost to the
    // other waiters.
    endThreadIfAsked(line);
    if (rec == nullptr || rec->object == nullptr) {
        return;
    }
    std::shared_ptr<NamedObject> obj = rec->object;
    std::lock_guard lock(obj->m);
    // At the maximum a release changes nothing.
    if (obj->count < obj->maximum) {
        ++obj->count;
        obj->cv.notify_all();
    }
}

void FakePlatform::releaseMutex(Handle mutex) {
    HandleRecord* rec = liveHandle(mutex, "mutex");
    record("ReleaseMutex " + (rec && rec->object ? rec->object->name : std::string("?")));
    if (rec == nullptr || rec->object == nullptr) {
        return;
    }
    std::shared_ptr<NamedObject> obj = rec->object;
    std::lock_guard lock(obj->m);
    // A release by a thread that is not the owner is logged and otherwise ignored. Waiters wake
    // only when the last of the nested holds is gone.
    if (obj->recursion > 0 && obj->owner == std::this_thread::get_id()) {
        if (--obj->recursion == 0) {
            obj->owner = {};
            obj->cv.notify_all();
        }
    }
}

void FakePlatform::closeHandle(Handle handle) {
    HandleRecord* rec = liveHandle(handle, "handle");
    record("CloseHandle " + (rec && rec->object ? rec->object->name
                             : rec              ? rec->path
                                                : std::string("?")));
    if (rec == nullptr) {
        return;
    }
    std::lock_guard lock(mutex_);
    rec->closed = true;
    if (rec->object) {
        // At 0 the next open of this name makes a new object. Closing does not release a mutex the
        // thread still holds.
        --rec->object->handleCount;
    }
}

// ---- drives --------------------------------------------------------------------------------

uint32_t FakePlatform::logicalDriveStrings(uint32_t bufferLength, char* buffer) {
    record("GetLogicalDriveStringsA " + std::to_string(bufferLength));
    if (driveListFails) {
        return 0;
    }
    // Returned whatever the buffer's length, with nothing written, so a test can claim a list of
    // any size.
    if (driveListNeedsLength != 0) {
        return driveListNeedsLength;
    }
    std::string list;
    for (const auto& d : drives) {
        list += d.root;
        list.push_back('\0');
    }
    // The roots "C:\" and "D:\" with their NULs make 8 bytes, and the closing NUL a ninth. A
    // buffer of 8 gets the answer 9 and stays untouched; a buffer of 9 is filled and the answer is
    // 8, without the closing NUL.
    if (list.size() + 1 > bufferLength) {
        return static_cast<uint32_t>(list.size() + 1);
    }
    std::memcpy(buffer, list.data(), list.size());
    buffer[list.size()] = '\0';
    return static_cast<uint32_t>(list.size());
}

uint32_t FakePlatform::driveTypeOf(const char* root) {
    record("GetDriveTypeA " + std::string(root));
    for (const auto& d : drives) {
        if (d.root == root) {
            return d.type;
        }
    }
    return driveType::kNoRootDir;
}

Handle FakePlatform::openVolume(const char* deviceName) {
    record("CreateFileA " + std::string(deviceName));
    std::string name = deviceName;
    for (size_t i = 0; i < drives.size(); ++i) {
        std::string root = drives[i].root;
        // A device name is matched without the root's last character: root "C:\" answers to
        // "\\.\C:".
        if (name == "\\\\.\\" + root.substr(0, root.size() - 1)) {
            if (drives[i].openError != 0) {
                threadLastError = drives[i].openError;
                return nullptr;
            }
            auto rec = std::make_unique<HandleRecord>();
            rec->kind = HandleRecord::Kind::volume;
            rec->path = name;
            // Kept as an index, so `drives` must not be reordered or shortened while a volume is
            // open.
            rec->drive = i;
            return newHandle(std::move(rec));
        }
    }
    threadLastError = winerror::kFileNotFound;
    return nullptr;
}

bool FakePlatform::flushVolume(Handle volume) {
    HandleRecord* rec = liveHandle(volume, "volume");
    record("FlushFileBuffers " + (rec ? rec->path : std::string("?")));
    if (rec == nullptr) {
        threadLastError = winerror::kInvalidHandle;
        return false;
    }
    // Looked up at each flush, so a test can change the error after the volume was opened.
    if (drives[rec->drive].flushError != 0) {
        threadLastError = drives[rec->drive].flushError;
        return false;
    }
    return true;
}

// ---- host facts ----------------------------------------------------------------------------

std::string FakePlatform::osLabel() {
    // Unlike the other host facts, this one leaves no line in the call log.
    return label;
}
OsVersionInfo FakePlatform::osVersion() {
    record("GetVersionExA");
    return os;
}
SystemInfo FakePlatform::systemInfo() {
    record("GetSystemInfo");
    return system;
}
MemoryStatus FakePlatform::memoryStatus() {
    record("GlobalMemoryStatus");
    return memory;
}

// ---- event log -----------------------------------------------------------------------------

Handle FakePlatform::registerEventSource(const char16_t* sourceName) {
    record("RegisterEventSourceW " + utf16ToAscii(sourceName));
    if (injectedFailure("RegisterEventSourceW")) {
        return nullptr;
    }
    auto rec = std::make_unique<HandleRecord>();
    rec->kind = HandleRecord::Kind::eventSource;
    rec->path = utf16ToAscii(sourceName);
    return newHandle(std::move(rec));
}

bool FakePlatform::reportEvent(Handle source, uint16_t type, uint16_t category, uint32_t eventId,
                               const char16_t* text) {
    // The line leaves out the text; a test reads that from reportedEvents, which holds accepted
    // events only.
    record("ReportEventW " + std::to_string(type) + " " + std::to_string(category) + " " +
           std::to_string(eventId));
    if (injectedFailure("ReportEventW")) {
        return false;
    }
    HandleRecord* rec = liveHandle(source, "eventSource");
    if (rec == nullptr) {
        return false;
    }
    // Counts UTF-16 units up to the NUL, so a surrogate pair counts as two.
    if (std::char_traits<char16_t>::length(text) > kMaxInsertionStringUnits) {
        threadLastError = winerror::kInvalidParameter;  // as Windows refuses it
        return false;
    }
    std::lock_guard lock(mutex_);
    // The path holds ASCII only, so widening it character by character is exact.
    std::u16string sourceName(rec->path.begin(), rec->path.end());
    reported_.push_back({sourceName, type, category, eventId, std::u16string(text)});
    return true;
}

void FakePlatform::deregisterEventSource(Handle source) {
    record("DeregisterEventSource");
    if (HandleRecord* rec = liveHandle(source, "eventSource")) {
        std::lock_guard lock(mutex_);
        rec->closed = true;
    }
}

}  // namespace quarndex::testing
