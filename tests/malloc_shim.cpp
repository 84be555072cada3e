// malloc_shim.cpp: a malloc that fails on request, preloaded (LD_PRELOAD)
// into an interpreter by the Python tests of allocation failures. A test
// sets the variables below through ctypes: allocations of exactly
// numkern_shim_fail_size bytes fail while numkern_shim_fail_count is not 0
// (each failure takes one off; a negative count fails them all), and
// numkern_shim_failures counts the failures. Everything else goes to
// glibc's allocator. Aligned allocations (operator new with an alignment
// comes here through aligned_alloc) fail by the same rule.
#include <cerrno>
#include <cstddef>

extern "C" {

void *__libc_malloc(std::size_t size);

std::size_t numkern_shim_fail_size = 0;
long numkern_shim_fail_count = 0;
long numkern_shim_failures = 0;

void *__libc_memalign(std::size_t alignment, std::size_t size);

// Whether this allocation is one to fail (taking one off the count).
static bool fail_now(std::size_t size) {
    if (size == 0 || size != __atomic_load_n(&numkern_shim_fail_size, __ATOMIC_RELAXED)) {
        return false;
    }
    // Take one failure off the count, unless it is negative (all fail) or 0.
    long left = __atomic_load_n(&numkern_shim_fail_count, __ATOMIC_RELAXED);
    while (left != 0) {
        const long next = left > 0 ? left - 1 : left;
        if (__atomic_compare_exchange_n(&numkern_shim_fail_count, &left, next, false,
                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
            __atomic_fetch_add(&numkern_shim_failures, 1, __ATOMIC_RELAXED);
            return true;
        }
    }
    return false;
}

void *malloc(std::size_t size) { return fail_now(size) ? nullptr : __libc_malloc(size); }

void *aligned_alloc(std::size_t alignment, std::size_t size) {
    return fail_now(size) ? nullptr : __libc_memalign(alignment, size);
}

void *memalign(std::size_t alignment, std::size_t size) {
    return fail_now(size) ? nullptr : __libc_memalign(alignment, size);
}

int posix_memalign(void **to, std::size_t alignment, std::size_t size) {
    if (fail_now(size)) return ENOMEM;
    void *p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *to = p;
    return 0;
}

}  // extern "C"
