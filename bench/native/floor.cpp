// The floors the plug-in is measured against, and the bench's small helpers, as the JNI library
// quarndexbenchfloor of class bench.Floor.
//
// Command floor: get the array's elements, call an empty function through a pointer into a
// separately loaded library, release with copy-back; the least any JNI plug-in can do for a
// command. commandToLibrary does the same into a given storage library's ProcessLibCommand, to
// show what the library itself costs.
//
// Hand-off floor: a native thread takes a mutex, publishes a pointer, posts one semaphore and
// waits on another; a Java thread parked in handoffLoop waits, copies the array's length of
// bytes into it, calls an empty Java method and posts back. The raising threads do the
// simulator's own per-event work too (a serial and a count under a lock, the record filled in),
// so that the ratio of the plug-in's delivery to this floor shows the hand-off alone.
#include <dirent.h>
#include <dlfcn.h>
#include <jni.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

using PfnCommand = int32_t (*)(uint8_t*);
PfnCommand pfnEmpty = nullptr;
PfnCommand pfnLibrary = nullptr;

// ---- hand-off floor --------------------------------------------------------------------------

pthread_mutex_t handoffMutex = PTHREAD_MUTEX_INITIALIZER;
sem_t waitSemaphore;
sem_t processedSemaphore;
std::atomic<const uint8_t*> pendingEvent{nullptr};
std::atomic<bool> stopRequested{false};

// What the simulator does around each callback.
std::mutex countsMutex;
uint32_t nextSerial = 0;
uint64_t raised = 0;
uint64_t returned = 0;

int32_t handoffCallback(const uint8_t* event) {
    pthread_mutex_lock(&handoffMutex);
    pendingEvent.store(event);
    sem_post(&waitSemaphore);
    while (sem_wait(&processedSemaphore) != 0) {
    }
    pthread_mutex_unlock(&handoffMutex);
    return 1;
}

int32_t (*volatile pfnHandoff)(const uint8_t*) = handoffCallback;

struct RaiseJob {
    uint32_t threadIndex;
    uint32_t events;
    uint32_t length;
};

void* raiseThread(void* argument) {
    const RaiseJob job = *static_cast<RaiseJob*>(argument);
    std::vector<uint8_t> record(job.length);
    for (uint32_t sequence = 0; sequence < job.events; ++sequence) {
        uint32_t serial = 0;
        {
            std::lock_guard lock(countsMutex);
            serial = nextSerial++;
            ++raised;
        }
        std::memset(record.data(), 0, 26);
        std::memcpy(record.data(), &job.threadIndex, 4);
        std::memcpy(record.data() + 4, &sequence, 4);
        std::memcpy(record.data() + 8, &serial, 4);
        for (size_t i = 26; i < record.size(); ++i) {
            record[i] = static_cast<uint8_t>(serial + i);
        }
        const int32_t answer = pfnHandoff(record.data());
        std::lock_guard lock(countsMutex);
        returned += static_cast<uint64_t>(answer);
    }
    return nullptr;
}

// What the JVM does for a command's elements, on native threads that share nothing: a copy of
// 400 bytes into fresh memory from malloc and back, then free. Its speed-up over threads is what
// the machine itself gives, the ceiling of every scaling figure taken on it.
void* machineThread(void* argument) {
    const auto iterations = *static_cast<uint32_t*>(argument);
    uint8_t array[400] = {};
    for (uint32_t i = 0; i < iterations; ++i) {
        auto* copy = static_cast<uint8_t*>(std::malloc(sizeof array));
        if (copy == nullptr) {
            break;
        }
        std::memcpy(copy, array, sizeof array);
        copy[i % sizeof array] = static_cast<uint8_t>(i);
        asm volatile("" : : "r"(copy) : "memory");  // the copy is made, not optimised away
        std::memcpy(array, copy, sizeof array);
        std::free(copy);
    }
    asm volatile("" : : "r"(array) : "memory");
    return nullptr;
}

using PfnAllocCounts = void (*)(uint64_t*);
using PfnAllocArm = int (*)(const char*);

}  // namespace

extern "C" {

JNIEXPORT jboolean JNICALL Java_bench_Floor_bind(JNIEnv* env, jclass, jstring emptyPath,
                                                 jstring libraryPath) {
    const char* empty = env->GetStringUTFChars(emptyPath, nullptr);
    const char* library = env->GetStringUTFChars(libraryPath, nullptr);
    void* emptyModule = dlopen(empty, RTLD_NOW | RTLD_LOCAL);
    void* libraryModule = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    env->ReleaseStringUTFChars(emptyPath, empty);
    env->ReleaseStringUTFChars(libraryPath, library);
    if (emptyModule == nullptr || libraryModule == nullptr) {
        return JNI_FALSE;
    }
    pfnEmpty = reinterpret_cast<PfnCommand>(dlsym(emptyModule, "benchEmptyCommand"));
    pfnLibrary = reinterpret_cast<PfnCommand>(dlsym(libraryModule, "ProcessLibCommand"));
    sem_init(&waitSemaphore, 0, 0);
    sem_init(&processedSemaphore, 0, 0);
    return pfnEmpty != nullptr && pfnLibrary != nullptr ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_bench_Floor_command(JNIEnv* env, jclass, jbyteArray array) {
    jbyte* elements = env->GetByteArrayElements(array, nullptr);
    if (elements == nullptr) {
        return JNI_FALSE;
    }
    pfnEmpty(reinterpret_cast<uint8_t*>(elements) + 4);
    env->ReleaseByteArrayElements(array, elements, 0);
    return JNI_TRUE;
}

JNIEXPORT jboolean JNICALL Java_bench_Floor_commandToLibrary(JNIEnv* env, jclass,
                                                             jbyteArray array) {
    jbyte* elements = env->GetByteArrayElements(array, nullptr);
    if (elements == nullptr) {
        return JNI_FALSE;
    }
    auto* bytes = reinterpret_cast<uint8_t*>(elements);
    uint8_t* data = bytes + 44;
    std::memcpy(bytes + 36, &data, sizeof data);
    const int32_t result = pfnLibrary(bytes + 4);
    std::memcpy(bytes, &result, sizeof result);
    env->ReleaseByteArrayElements(array, elements, 0);
    return JNI_TRUE;
}

JNIEXPORT void JNICALL Java_bench_Floor_handoffLoop(JNIEnv* env, jobject self, jbyteArray buffer) {
    jclass type = env->GetObjectClass(self);
    jmethodID callback = env->GetMethodID(type, "pluginCallback", "([B)I");
    env->DeleteLocalRef(type);
    if (callback == nullptr) {
        return;
    }
    const jsize length = env->GetArrayLength(buffer);
    for (;;) {
        while (sem_wait(&waitSemaphore) != 0) {
        }
        if (stopRequested.load()) {
            return;
        }
        jbyte* elements = env->GetByteArrayElements(buffer, nullptr);
        if (elements != nullptr) {
            std::memcpy(elements, pendingEvent.load(), static_cast<size_t>(length));
            env->ReleaseByteArrayElements(buffer, elements, 0);
        }
        env->CallIntMethod(self, callback, buffer);
        env->ExceptionClear();
        sem_post(&processedSemaphore);
    }
}

// Raises the events and returns when every raising thread has finished.
JNIEXPORT jboolean JNICALL Java_bench_Floor_handoffRaise(JNIEnv*, jclass, jint threads,
                                                         jint eventsPerThread, jint length) {
    std::vector<pthread_t> ids(static_cast<size_t>(threads));
    std::vector<RaiseJob> jobs(static_cast<size_t>(threads));
    for (size_t i = 0; i < ids.size(); ++i) {
        jobs[i] = {static_cast<uint32_t>(i), static_cast<uint32_t>(eventsPerThread),
                   static_cast<uint32_t>(length)};
        if (pthread_create(&ids[i], nullptr, raiseThread, &jobs[i]) != 0) {
            return JNI_FALSE;
        }
    }
    for (pthread_t id : ids) {
        pthread_join(id, nullptr);
    }
    return JNI_TRUE;
}

// Runs machineThread on the given number of threads at once; returns when all have finished.
JNIEXPORT jboolean JNICALL Java_bench_Floor_machineLoop(JNIEnv*, jclass, jint threads,
                                                        jint iterationsPerThread) {
    std::vector<pthread_t> ids(static_cast<size_t>(threads));
    auto iterations = static_cast<uint32_t>(iterationsPerThread);
    for (pthread_t& id : ids) {
        if (pthread_create(&id, nullptr, machineThread, &iterations) != 0) {
            return JNI_FALSE;
        }
    }
    for (pthread_t id : ids) {
        pthread_join(id, nullptr);
    }
    return JNI_TRUE;
}

JNIEXPORT void JNICALL Java_bench_Floor_handoffStop(JNIEnv*, jclass) {
    stopRequested.store(true);
    sem_post(&waitSemaphore);
}

JNIEXPORT void JNICALL Java_bench_Floor_setEnvironment(JNIEnv* env, jclass, jstring name,
                                                       jstring value) {
    const char* n = env->GetStringUTFChars(name, nullptr);
    if (value == nullptr) {
        unsetenv(n);
    } else {
        const char* v = env->GetStringUTFChars(value, nullptr);
        setenv(n, v, 1);
        env->ReleaseStringUTFChars(value, v);
    }
    env->ReleaseStringUTFChars(name, n);
}

// Pins every thread of a process (0: only the calling thread) to one processor, or lets them
// run on any of those the bench was started on (cpu -1): a bench confined with taskset stays
// so. The threads a pinned process starts meanwhile inherit the pin.
JNIEXPORT jboolean JNICALL Java_bench_Floor_pin(JNIEnv*, jclass, jlong pid, jint cpu) {
    // Read at the first call, before any pin: the calling thread's processors are still the
    // bench's own.
    static const cpu_set_t started = [] {
        cpu_set_t all;
        CPU_ZERO(&all);
        if (sched_getaffinity(0, sizeof all, &all) != 0) {
            for (int i = 0; i < CPU_SETSIZE && i < sysconf(_SC_NPROCESSORS_CONF); ++i) {
                CPU_SET(i, &all);
            }
        }
        return all;
    }();
    cpu_set_t set = started;
    if (cpu >= 0) {
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
    }
    if (pid == 0) {
        return sched_setaffinity(0, sizeof set, &set) == 0 ? JNI_TRUE : JNI_FALSE;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%lld/task", static_cast<long long>(pid));
    DIR* tasks = opendir(path);
    if (tasks == nullptr) {
        return JNI_FALSE;
    }
    bool pinned = true;
    while (const dirent* task = readdir(tasks)) {
        if (task->d_name[0] != '.') {
            // A thread that ended since it was listed (a library thread of the last events)
            // needs no pin.
            const bool done = sched_setaffinity(std::atoi(task->d_name), sizeof set, &set) == 0;
            pinned = (done || errno == ESRCH) && pinned;
        }
    }
    closedir(tasks);
    return pinned ? JNI_TRUE : JNI_FALSE;
}

// The allocation counter of the preloaded shim (alloc_counter.cpp), when it is there.
JNIEXPORT jboolean JNICALL Java_bench_Floor_allocArm(JNIEnv* env, jclass, jstring fragment) {
    auto arm = reinterpret_cast<PfnAllocArm>(dlsym(RTLD_DEFAULT, "quarndexBenchAllocArm"));
    if (arm == nullptr) {
        return JNI_FALSE;
    }
    const char* f = env->GetStringUTFChars(fragment, nullptr);
    const int found = arm(f);
    env->ReleaseStringUTFChars(fragment, f);
    return found != 0 ? JNI_TRUE : JNI_FALSE;
}

// {calls, bytes} from the armed library's own code, then {calls, bytes} on this thread, then
// {calls, bytes} in the whole process.
JNIEXPORT jlongArray JNICALL Java_bench_Floor_allocCounts(JNIEnv* env, jclass) {
    auto counts = reinterpret_cast<PfnAllocCounts>(dlsym(RTLD_DEFAULT, "quarndexBenchAllocCounts"));
    uint64_t values[6] = {};
    if (counts != nullptr) {
        counts(values);
    }
    jlong out[6];
    for (int i = 0; i < 6; ++i) {
        out[i] = static_cast<jlong>(values[i]);
    }
    jlongArray result = env->NewLongArray(6);
    if (result != nullptr) {
        env->SetLongArrayRegion(result, 0, 6, out);
    }
    return result;
}

// The CPU time, in nanoseconds, that a process (0: this one) has used so far on all its threads,
// the ended ones included; -1 when it cannot be read.
JNIEXPORT jlong JNICALL Java_bench_Floor_cpuNanos(JNIEnv*, jclass, jlong pid) {
    clockid_t clock = CLOCK_PROCESS_CPUTIME_ID;
    if (pid != 0 && clock_getcpuclockid(static_cast<pid_t>(pid), &clock) != 0) {
        return -1;
    }
    timespec now{};
    if (clock_gettime(clock, &now) != 0) {
        return -1;
    }
    return static_cast<jlong>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

}  // extern "C"
