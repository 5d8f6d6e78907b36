// Named semaphores and mutexes with the Windows semantics the event hand-off relies on.
//
// The objects live in this process. A name is held system-wide by an abstract-namespace Unix
// socket bound to "\0quarndex-object/<name>" for as long as any handle of this process to the
// object is open; the kernel frees the address when the socket is closed or the process dies, so
// a crash leaves nothing stale. Names are seen by every process of the same network namespace.
//
// - A name this process holds: a new handle to the same object, last error 183.
// - A name another process holds: a handle that holds nothing (waits and releases on it return
//   at once), last error 183. Only the name crosses processes, never the object; the plug-in
//   gives up on 183 anyway, as it does on Windows.
// - A fresh name: a new object, last error 0.
//
// The sockets are close-on-exec, so a program started from this process does not keep the
// names. A child made by fork() alone inherits them and holds the names while it lives.
//
// Not carried over from Windows: a mutex whose owning thread ends while owning it is not
// abandoned to the next waiter; it stays owned.
#include <errno.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "platform/posix/posix_platform.h"

namespace quarndex {

namespace {

constexpr std::string_view kNamePrefix = "quarndex-object/";
// The address is a NUL, the prefix and the name; sun_path holds no more.
constexpr size_t kMaxNameLength = sizeof(sockaddr_un::sun_path) - 1 - kNamePrefix.size();

enum class ObjectKind { semaphore, mutex };

struct NamedObject {
    NamedObject(ObjectKind k, std::string n, int holder, int32_t initialCount, int32_t maximumCount)
        : kind(k),
          name(std::move(n)),
          nameSocket(holder),
          count(initialCount),
          maximum(maximumCount) {}

    const ObjectKind kind;
    const std::string name;  // empty for an unnamed object
    const int nameSocket;    // holds the name; -1 for an unnamed object
    uint32_t handles = 0;    // open handles; guarded by the table lock

    std::mutex lock;
    std::condition_variable changed;  // every waiter of one object waits for the same thing
    int32_t count;                    // semaphore
    const int32_t maximum;            // semaphore
    std::thread::id owner;            // mutex: the owning thread, or none
    uint32_t recursion = 0;           // mutex: the owner's waits not yet released
};

struct ObjectHandle : posix::HandleRecord {
    static constexpr posix::HandleKind kKind = posix::HandleKind::namedObject;
    explicit ObjectHandle(std::shared_ptr<NamedObject> o)
        : HandleRecord(kKind), object(std::move(o)) {}
    // Null when another process holds the name. A wait keeps its own reference, so an object
    // whose last handle is closed during the wait outlives it.
    const std::shared_ptr<NamedObject> object;
};

// The names this process holds. Never destroyed, so that a handle closed during the process's
// exit still finds it.
struct ObjectTable {
    std::mutex lock;
    std::unordered_map<std::string, std::shared_ptr<NamedObject>> byName;
};
ObjectTable& objectTable() {
    static ObjectTable* table = new ObjectTable;
    return *table;
}

// The object behind a handle, if the handle is one of this kind. An answer of false has set
// the last error; an answer of true with a null object is a handle that holds nothing.
bool objectOf(Handle handle, ObjectKind kind, std::shared_ptr<NamedObject>& object) {
    ObjectHandle* record = posix::recordOf<ObjectHandle>(handle);
    if (record == nullptr || (record->object != nullptr && record->object->kind != kind)) {
        posix::setLastError(winerror::kInvalidHandle);
        return false;
    }
    object = record->object;
    return true;
}

// Takes the name system-wide: the bound socket, or -errno (-EADDRINUSE when it is taken).
int holdName(std::string_view name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    address.sun_path[0] = '\0';  // the abstract namespace: no file, gone with the socket
    std::memcpy(address.sun_path + 1, kNamePrefix.data(), kNamePrefix.size());
    std::memcpy(address.sun_path + 1 + kNamePrefix.size(), name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                               kNamePrefix.size() + name.size());
    // A stream socket that never listens: it only holds the address and accepts nothing.
    posix::ScopedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return -errno;
    }
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        return -errno;
    }
    return fd.release();
}

Handle createObject(ObjectKind kind, const char* name, int32_t initialCount, int32_t maximumCount) {
    const std::string_view nameText = name != nullptr ? name : "";
    try {
        if (nameText.empty()) {
            auto object =
                std::make_shared<NamedObject>(kind, std::string(), -1, initialCount, maximumCount);
            object->handles = 1;
            Handle handle = new ObjectHandle(std::move(object));
            posix::setLastError(winerror::kSuccess);
            return handle;
        }
        // Windows takes names up to MAX_PATH; a socket address holds fewer.
        if (nameText.size() > kMaxNameLength) {
            posix::setLastError(posix::winerror::kFilenameTooLong);
            return nullptr;
        }
        ObjectTable& table = objectTable();
        std::lock_guard<std::mutex> guard(table.lock);
        std::string key(nameText);
        auto found = table.byName.find(key);
        if (found != table.byName.end()) {
            // Windows refuses a name that belongs to an object of the other kind.
            if (found->second->kind != kind) {
                posix::setLastError(winerror::kInvalidHandle);
                return nullptr;
            }
            Handle handle = new ObjectHandle(found->second);
            ++found->second->handles;
            posix::setLastError(winerror::kAlreadyExists);
            return handle;
        }
        const int held = holdName(nameText);
        if (held == -EADDRINUSE) {
            Handle handle = new ObjectHandle(nullptr);
            posix::setLastError(winerror::kAlreadyExists);
            return handle;
        }
        if (held < 0) {
            posix::setLastError(posix::windowsErrorFromErrno(-held));
            return nullptr;
        }
        posix::ScopedFd nameSocket(held);
        auto object =
            std::make_shared<NamedObject>(kind, key, nameSocket.get(), initialCount, maximumCount);
        auto handle = std::make_unique<ObjectHandle>(object);
        table.byName.emplace(std::move(key), object);
        nameSocket.release();  // the object holds the name from here on
        object->handles = 1;
        posix::setLastError(winerror::kSuccess);
        return handle.release();
    } catch (const std::bad_alloc&) {
        posix::setLastError(winerror::kNotEnoughMemory);
        return nullptr;
    } catch (const std::exception&) {
        posix::setLastError(winerror::kInvalidFunction);  // a lock that could not be taken
        return nullptr;
    }
}

}  // namespace

Handle PosixPlatform::createSemaphore(int32_t initialCount, int32_t maximumCount,
                                      const char* name) {
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        posix::setLastError(winerror::kInvalidParameter);
        return nullptr;
    }
    return createObject(ObjectKind::semaphore, name, initialCount, maximumCount);
}

// Created not owned: the hand-off mutex is taken only by the threads that use it.
Handle PosixPlatform::createMutex(const char* name) {
    return createObject(ObjectKind::mutex, name, 0, 0);
}

void PosixPlatform::waitForObject(Handle object) {
    ObjectHandle* record = posix::recordOf<ObjectHandle>(object);
    if (record == nullptr) {
        posix::setLastError(winerror::kInvalidHandle);
        return;
    }
    const std::shared_ptr<NamedObject> target = record->object;
    if (target == nullptr) {
        return;  // holds nothing
    }
    std::unique_lock<std::mutex> guard(target->lock);
    if (target->kind == ObjectKind::semaphore) {
        target->changed.wait(guard, [&] { return target->count > 0; });
        --target->count;
        return;
    }
    const std::thread::id self = std::this_thread::get_id();
    if (target->owner == self) {
        ++target->recursion;
        return;
    }
    target->changed.wait(guard, [&] { return target->owner == std::thread::id(); });
    target->owner = self;
    target->recursion = 1;
}

void PosixPlatform::releaseSemaphore(Handle semaphore) {
    std::shared_ptr<NamedObject> target;
    if (!objectOf(semaphore, ObjectKind::semaphore, target) || target == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(target->lock);
        if (target->count >= target->maximum) {
            posix::setLastError(posix::winerror::kTooManyPosts);  // the count stays
            return;
        }
        ++target->count;
    }
    // After unlocking, so that the woken waiter does not at once block on the lock still held
    // here. No wakeup is lost: the waiter looks at the count under the lock, and this thread
    // changed it under the lock. `target` keeps the object alive until the notify is made.
    target->changed.notify_one();
}

void PosixPlatform::releaseMutex(Handle mutex) {
    std::shared_ptr<NamedObject> target;
    if (!objectOf(mutex, ObjectKind::mutex, target) || target == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(target->lock);
        if (target->owner != std::this_thread::get_id()) {
            posix::setLastError(posix::winerror::kNotOwner);  // only the owner gives it up
            return;
        }
        if (--target->recursion > 0) {
            return;
        }
        target->owner = std::thread::id();
    }
    target->changed.notify_one();  // after unlocking, as in releaseSemaphore
}

namespace posix {

// The last handle frees the name at once; the object itself goes with the last reference.
void closeNamedObject(HandleRecord* record) {
    auto* handle = static_cast<ObjectHandle*>(record);
    NamedObject* object = handle->object.get();
    if (object != nullptr) {
        ObjectTable& table = objectTable();
        std::lock_guard<std::mutex> guard(table.lock);
        if (--object->handles == 0 && object->nameSocket >= 0) {
            close(object->nameSocket);
            table.byName.erase(object->name);
        }
    }
    delete handle;
}

}  // namespace posix
}  // namespace quarndex
