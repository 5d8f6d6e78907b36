// An allocation counter preloaded into the JVM (LD_PRELOAD). It counts every malloc, calloc,
// realloc, aligned allocation and operator new twice: on the calling thread, and, when the
// caller's return address lies in the armed library (the plug-in), as that library's own.
// Allocations that libstdc++ makes inside its own code on the library's behalf count on the
// thread only; the bench compares the thread counts with the floor's for that reason.
#include <link.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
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
std::atomic<uint64_t> armedCalls{0};
std::atomic<uint64_t> armedBytes{0};
__attribute__((tls_model("initial-exec"))) thread_local uint64_t threadCalls = 0;
__attribute__((tls_model("initial-exec"))) thread_local uint64_t threadBytes = 0;

inline void note(const void* caller, size_t size) {
    ++threadCalls;
    threadBytes += size;
    const auto address = reinterpret_cast<uintptr_t>(caller);
    if (address >= armedLow.load(std::memory_order_relaxed) &&
        address < armedHigh.load(std::memory_order_relaxed)) {
        armedCalls.fetch_add(1, std::memory_order_relaxed);
        armedBytes.fetch_add(size, std::memory_order_relaxed);
    }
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
    out[0] = armedCalls.load();
    out[1] = armedBytes.load();
    out[2] = threadCalls;
    out[3] = threadBytes;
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
