// Named semaphores and mutexes with the Windows semantics the event hand-off relies on.
//
// The objects live in this process. A name is held system-wide by abstract-namespace Unix
// sockets; the kernel frees an address when its socket is closed or its process dies, so a crash
// leaves nothing stale. Names are seen by every process of the same network namespace.
//
// - The process that made the object binds "\0quarndex-object/<name>" for as long as any of its
//   handles to the object is open.
// - A handle that another process obtained to the name binds a datagram socket to
//   "\0quarndex-object/<name>/<slot>", the first free of kHolderSlots, for as long as it is open.
//   So, as on Windows, a name lives while any handle to it is open anywhere: after its maker has
//   gone, a new creation still finds the name (last error 183) until those handles are closed.
// - A creation looks for such holders before it takes the name, by connecting to each slot
//   (which binds nothing, so two creations at once never see each other's look): a holder that
//   appears only because the name is being taken cannot then make its maker give up.
//
// - A name this process holds: a new handle to the same object, last error 183.
// - A name another process holds: a handle that holds the name but no object (waits and
//   releases on it return at once), last error 183. Only the name crosses processes, never the
//   object; the plug-in gives up on 183 anyway, as it does on Windows.
// - A fresh name: a new object, last error 0.
//
// The sockets are close-on-exec, so a program started from this process does not keep the
// names. A child made by fork() alone inherits them and holds the names while it lives.
//
// Not carried over from Windows: a mutex whose owning thread ends while owning it is not
// abandoned to the next waiter; it stays owned.
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "platform/posix/posix_platform.h"

namespace quarndex {

namespace {

constexpr std::string_view kNamePrefix = "quarndex-object/";
// Handles of other processes hold slots "/0" to "/63"; beyond them a handle holds nothing.
constexpr unsigned kHolderSlots = 64;
constexpr size_t kSlotSuffixLength = 3;
// The address is a NUL, the prefix, the name and a slot; sun_path holds no more.
constexpr size_t kMaxNameLength =
    sizeof(sockaddr_un::sun_path) - 1 - kNamePrefix.size() - kSlotSuffixLength;

enum class ObjectKind { semaphore, mutex };

// A semaphore is a POSIX semaphore that does the waiting and the waking, plus `level`, which
// keeps the Windows maximum: the count less the waiters that have claimed a unit and not yet had
// it. A waiter claims before it sleeps, and a release adds to the level only while the level is
// below the maximum; a negative level means waiters with a count of 0, so a release is always
// admitted then. A mutex is a recursive POSIX mutex: it keeps the owner and the recursion, and
// refuses to be unlocked by any other thread, as a Windows mutex does. Both are what the fastest
// hand-off is built of; a lock and a condition variable around a count cost a tenth more per
// event.
class NamedObject {
  public:
    NamedObject(ObjectKind k, std::string n, int holder, int32_t initialCount, int32_t maximumCount)
        : kind(k),
          name(std::move(n)),
          nameSocket(holder),
          maximum_(maximumCount),
          level_(initialCount) {
        if (kind == ObjectKind::semaphore) {
            if (sem_init(&semaphore_, 0, static_cast<unsigned>(initialCount)) != 0) {
                throw std::system_error(errno, std::generic_category(), "sem_init");
            }
            return;
        }
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
        const int failed = pthread_mutex_init(&mutex_, &attributes);
        pthread_mutexattr_destroy(&attributes);
        if (failed != 0) {
            throw std::system_error(failed, std::generic_category(), "pthread_mutex_init");
        }
    }
    ~NamedObject() {
        if (kind == ObjectKind::semaphore) {
            sem_destroy(&semaphore_);
        } else {
            pthread_mutex_destroy(&mutex_);
        }
    }
    NamedObject(const NamedObject&) = delete;
    NamedObject& operator=(const NamedObject&) = delete;

    void wait() {
        if (kind == ObjectKind::semaphore) {
            level_.fetch_sub(1, std::memory_order_acq_rel);
            while (sem_wait(&semaphore_) != 0 && errno == EINTR) {
            }
            return;
        }
        pthread_mutex_lock(&mutex_);  // the owner's own wait only counts one more
    }

    // False when the count is at its maximum; the count then stays.
    bool releaseSemaphore() {
        int32_t level = level_.load(std::memory_order_relaxed);
        do {
            if (level >= maximum_) {
                return false;
            }
        } while (!level_.compare_exchange_weak(level, level + 1, std::memory_order_acq_rel,
                                               std::memory_order_relaxed));
        sem_post(&semaphore_);
        return true;
    }

    // False when this thread does not own the mutex.
    bool releaseMutex() { return pthread_mutex_unlock(&mutex_) == 0; }

    const ObjectKind kind;
    const std::string name;  // empty for an unnamed object
    const int nameSocket;    // holds the name; -1 for an unnamed object
    uint32_t handles = 0;    // open handles; guarded by the table lock

  private:
    const int32_t maximum_;  // semaphore
    std::atomic<int32_t> level_;
    sem_t semaphore_{};
    pthread_mutex_t mutex_{};
};

struct ObjectHandle : posix::HandleRecord {
    static constexpr posix::HandleKind kKind = posix::HandleKind::namedObject;
    explicit ObjectHandle(std::shared_ptr<NamedObject> o, int slot = -1)
        : HandleRecord(kKind), object(std::move(o)), slotSocket(slot) {}
    // Null when another process holds the name. A wait keeps its own reference, so an object
    // whose last handle is closed during the wait outlives it.
    const std::shared_ptr<NamedObject> object;
    // The holder slot of a handle to another process's name; -1 when it holds none.
    const int slotSocket;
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

// The abstract address of the name itself (slot -1) or of one of its holder slots.
struct NameAddress {
    sockaddr_un address{};
    socklen_t length = 0;
    NameAddress(std::string_view name, int slot) {
        std::string text(kNamePrefix);
        text += name;
        if (slot >= 0) {
            text += '/';
            text += std::to_string(slot);
        }
        address.sun_family = AF_UNIX;
        address.sun_path[0] = '\0';  // the abstract namespace: no file, gone with the socket
        std::memcpy(address.sun_path + 1, text.data(), text.size());
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
    }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

// Takes the name system-wide (a stream socket that never listens: it only holds the address),
// or one of its holder slots (a datagram socket, which a look can find by connecting): the
// bound socket, or -errno (-EADDRINUSE when it is taken).
int holdName(std::string_view name, int slot = -1) {
    const NameAddress address(name, slot);
    posix::ScopedFd fd(socket(AF_UNIX, (slot < 0 ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return -errno;
    }
    if (bind(fd.get(), address.get(), address.length) != 0) {
        return -errno;
    }
    return fd.release();
}

// True when a handle of another process holds one of the name's slots. A datagram socket
// connects to a bound address and is refused by a free one; nothing is bound for the look.
bool slotHeldElsewhere(std::string_view name) {
    posix::ScopedFd probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (probe.get() < 0) {
        return false;
    }
    for (unsigned slot = 0; slot < kHolderSlots; ++slot) {
        const NameAddress address(name, static_cast<int>(slot));
        if (connect(probe.get(), address.get(), address.length) == 0) {
            return true;
        }
    }
    return false;
}

// A handle to a name that another process holds: it keeps the name alive through the first
// free slot (or holds nothing when all are taken), last error 183.
Handle handleToNameHeldElsewhere(std::string_view name) {
    int slot = -1;
    for (unsigned i = 0; i < kHolderSlots && slot < 0; ++i) {
        const int held = holdName(name, static_cast<int>(i));
        if (held >= 0) {
            slot = held;
        }
    }
    posix::ScopedFd slotSocket(slot);
    Handle handle = new ObjectHandle(nullptr, slotSocket.get());
    slotSocket.release();
    posix::setLastError(winerror::kAlreadyExists);
    return handle;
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
        // Its maker may have gone while another process's handle keeps the name alive.
        if (slotHeldElsewhere(nameText)) {
            return handleToNameHeldElsewhere(nameText);
        }
        const int held = holdName(nameText);
        if (held == -EADDRINUSE) {
            return handleToNameHeldElsewhere(nameText);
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
    } catch (const std::system_error& failure) {
        // The table's lock, or the object's semaphore or mutex, could not be had.
        posix::setLastError(posix::windowsErrorFromErrno(failure.code().value()));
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

// Never abandoned: the mutex is an ordinary recursive POSIX mutex, which a thread that ends while
// it holds it leaves taken for good (platform.h).
WaitResult PosixPlatform::waitForObject(Handle object) {
    ObjectHandle* record = posix::recordOf<ObjectHandle>(object);
    if (record == nullptr) {
        posix::setLastError(winerror::kInvalidHandle);
        return WaitResult::failed;
    }
    // Its own reference: a handle closed during the wait leaves the object alive until it ends.
    const std::shared_ptr<NamedObject> target = record->object;
    if (target != nullptr) {  // null: holds nothing
        target->wait();
    }
    return WaitResult::signaled;
}

void PosixPlatform::releaseSemaphore(Handle semaphore) {
    std::shared_ptr<NamedObject> target;
    if (objectOf(semaphore, ObjectKind::semaphore, target) && target != nullptr &&
        !target->releaseSemaphore()) {
        posix::setLastError(posix::winerror::kTooManyPosts);
    }
}

void PosixPlatform::releaseMutex(Handle mutex) {
    std::shared_ptr<NamedObject> target;
    if (objectOf(mutex, ObjectKind::mutex, target) && target != nullptr &&
        !target->releaseMutex()) {
        posix::setLastError(posix::winerror::kNotOwner);  // only the owner gives it up
    }
}

namespace posix {

// The last handle frees the name at once; the object itself goes with the last reference.
void closeNamedObject(HandleRecord* record) {
    auto* handle = static_cast<ObjectHandle*>(record);
    if (handle->slotSocket >= 0) {
        close(handle->slotSocket);
    }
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
