// An allocation counter preloaded into the JVM (LD_PRELOAD). It counts every malloc, calloc,
// realloc, aligned allocation and operator new twice: on the calling thread, and, when the
// caller's return address lies in the armed library (the plug-in), as that library's own.
// Allocations that libstdc++ makes inside its own code on the library's behalf count on the
// thread only; the bench compares the thread counts with the floor's for that reason. Every
// allocation counts a third time, for the whole process.
//
// The hosted form's host inherits the JVM's environment, so one LD_PRELOAD naming
// <dir>/$LIB/libquarndexbenchallocs.so puts the 64-bit build in the JVM and the 32-bit one in
// the host. With $QUARNDEX_BENCH_ALLOC_DIR set, a process keeps its library and process counts
// in the file <dir>/allocs.<pid>, four 64-bit counts that the bench in another process reads,
// and starts armed on its main program: in the host that is the host's and the core's own code,
// linked into it, as against the storage library's and the C++ runtime's.
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

std::atomic<uintptr_t> armedLow{0};
std::atomic<uintptr_t> armedHigh{0};

// The counts another process may read: laid out as the file allocs.<pid> holds them.
struct Counts {
    std::atomic<uint64_t> armedCalls;
    std::atomic<uint64_t> armedBytes;
    std::atomic<uint64_t> processCalls;
    std::atomic<uint64_t> processBytes;
};
static_assert(sizeof(Counts) == 32 && std::atomic<uint64_t>::is_always_lock_free);
Counts ownCounts{};
// Moved into the shared file before main runs, while this process has one thread.
Counts* counts = &ownCounts;

__attribute__((tls_model("initial-exec"))) thread_local uint64_t threadCalls = 0;
__attribute__((tls_model("initial-exec"))) thread_local uint64_t threadBytes = 0;

inline void note(const void* caller, size_t size) {
    ++threadCalls;
    threadBytes += size;
    counts->processCalls.fetch_add(1, std::memory_order_relaxed);
    counts->processBytes.fetch_add(size, std::memory_order_relaxed);
    const auto address = reinterpret_cast<uintptr_t>(caller);
    if (address >= armedLow.load(std::memory_order_relaxed) &&
        address < armedHigh.load(std::memory_order_relaxed)) {
        counts->armedCalls.fetch_add(1, std::memory_order_relaxed);
        counts->armedBytes.fetch_add(size, std::memory_order_relaxed);
    }
}

// The main program's loaded segments, from its program headers as the kernel handed them over.
void armMainProgram() {
    const auto* headers = reinterpret_cast<const ElfW(Phdr)*>(getauxval(AT_PHDR));
    const auto count = static_cast<size_t>(getauxval(AT_PHNUM));
    if (headers == nullptr) {
        return;
    }
    uintptr_t bias = 0;
    for (size_t i = 0; i < count; ++i) {
        if (headers[i].p_type == PT_PHDR) {
            bias = reinterpret_cast<uintptr_t>(headers) - headers[i].p_vaddr;
        }
    }
    uintptr_t low = 0;
    uintptr_t high = 0;
    for (size_t i = 0; i < count; ++i) {
        if (headers[i].p_type == PT_LOAD) {
            const uintptr_t start = bias + headers[i].p_vaddr;
            low = low == 0 || start < low ? start : low;
            high = start + headers[i].p_memsz > high ? start + headers[i].p_memsz : high;
        }
    }
    armedLow.store(low);
    armedHigh.store(high);
}

__attribute__((constructor)) void shareCounts() {
    const char* dir = std::getenv("QUARNDEX_BENCH_ALLOC_DIR");
    if (dir == nullptr) {
        return;
    }
    char path[4096];
    std::snprintf(path, sizeof path, "%s/allocs.%d", dir, static_cast<int>(getpid()));
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    void* shared = ftruncate(fd, sizeof(Counts)) == 0
                       ? mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                       : MAP_FAILED;
    close(fd);
    if (shared != MAP_FAILED) {
        counts = static_cast<Counts*>(shared);  // zero-filled by ftruncate
    }
    armMainProgram();
}

struct Search {
    const char* fragment;
    uintptr_t low;
    uintptr_t high;
};

int visit(dl_phdr_info* info, size_t, void* argument) {
    auto* search = static_cast<Search*>(argument);
    if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, search->fragment) == nullptr) {
        return 0;
    }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD) {
            continue;
        }
        const uintptr_t start = info->dlpi_addr + header.p_vaddr;
        const uintptr_t end = start + header.p_memsz;
        if (search->low == 0 || start < search->low) {
            search->low = start;
        }
        if (end > search->high) {
            search->high = end;
        }
    }
    return 1;
}

void* allocateNew(const void* caller, size_t size) {
    note(caller, size);
    void* p = __libc_malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void* allocateAligned(const void* caller, size_t size, size_t alignment) {
    note(caller, size);
    void* p = __libc_memalign(alignment, size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int quarndexBenchAllocArm(const char* fragment) {
    Search search{fragment, 0, 0};
    dl_iterate_phdr(visit, &search);
    armedLow.store(search.low);
    armedHigh.store(search.high);
    return search.high != 0 ? 1 : 0;
}

__attribute__((visibility("default"))) void quarndexBenchAllocCounts(uint64_t* out) {
    out[0] = counts->armedCalls.load();
    out[1] = counts->armedBytes.load();
    out[2] = threadCalls;
    out[3] = threadBytes;
    out[4] = counts->processCalls.load();
    out[5] = counts->processBytes.load();
}

__attribute__((visibility("default"))) void* malloc(size_t size) {
    note(__builtin_return_address(0), size);
    return __libc_malloc(size);
}

__attribute__((visibility("default"))) void* calloc(size_t count, size_t size) {
    note(__builtin_return_address(0), count * size);
    return __libc_calloc(count, size);
}

__attribute__((visibility("default"))) void* realloc(void* p, size_t size) {
    note(__builtin_return_address(0), size);
    return __libc_realloc(p, size);
}

__attribute__((visibility("default"))) void* memalign(size_t alignment, size_t size) {
    note(__builtin_return_address(0), size);
    return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) void* aligned_alloc(size_t alignment, size_t size) {
    note(__builtin_return_address(0), size);
    return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) int posix_memalign(void** out, size_t alignment,
                                                          size_t size) {
    note(__builtin_return_address(0), size);
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) {
        return 12;  // ENOMEM
    }
    *out = p;
    return 0;
}

}  // extern "C"

__attribute__((visibility("default"))) void* operator new(size_t size) {
    return allocateNew(__builtin_return_address(0), size);
}
__attribute__((visibility("default"))) void* operator new[](size_t size) {
    return allocateNew(__builtin_return_address(0), size);
}
__attribute__((visibility("default"))) void* operator new(size_t size,
                                                          const std::nothrow_t&) noexcept {
    note(__builtin_return_address(0), size);
    return __libc_malloc(size == 0 ? 1 : size);
}
__attribute__((visibility("default"))) void* operator new[](size_t size,
                                                            const std::nothrow_t&) noexcept {
    note(__builtin_return_address(0), size);
    return __libc_malloc(size == 0 ? 1 : size);
}
__attribute__((visibility("default"))) void* operator new(size_t size, std::align_val_t alignment) {
    return allocateAligned(__builtin_return_address(0), size, static_cast<size_t>(alignment));
}
__attribute__((visibility("default"))) void* operator new[](size_t size,
                                                            std::align_val_t alignment) {
    return allocateAligned(__builtin_return_address(0), size, static_cast<size_t>(alignment));
}
