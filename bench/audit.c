/* See audit.h. Only glibc targets (the benchmarks are native Linux tools). */
#define _GNU_SOURCE
#include "audit.h"

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void __libc_free(void*);

static volatile int g_on;
static struct zel_audit_counts g_counts;

void zel_audit_begin(void) {
    memset(&g_counts, 0, sizeof g_counts);
    __atomic_store_n(&g_on, 1, __ATOMIC_SEQ_CST);
}

struct zel_audit_counts zel_audit_end(void) {
    __atomic_store_n(&g_on, 0, __ATOMIC_SEQ_CST);
    return g_counts;
}

static void count(long* c) {
    if (__atomic_load_n(&g_on, __ATOMIC_RELAXED)) __atomic_add_fetch(c, 1, __ATOMIC_RELAXED);
}

void* malloc(size_t n) {
    count(&g_counts.allocations);
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    count(&g_counts.allocations);
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    count(&g_counts.allocations);
    return __libc_realloc(p, n);
}
void free(void* p) {
    if (p) count(&g_counts.frees);
    __libc_free(p);
}

/* The next definition of a symbol after this executable's, resolved once.
 * A plain pointer (no guarded static) so that resolving takes no lock itself. */
static void* next_symbol(void** cache, const char* name) {
    void* s = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
    if (!s) {
        s = dlsym(RTLD_NEXT, name);
        __atomic_store_n(cache, s, __ATOMIC_RELEASE);
    }
    return s;
}

#define FORWARD(ret, name, params, args)                     \
    ret name params {                                        \
        static void* cache;                                  \
        ret(*fn) params;                                     \
        void* sym = next_symbol(&cache, #name);              \
        memcpy(&fn, &sym, sizeof fn);                        \
        count(&g_counts.locks);                              \
        return fn args;                                      \
    }

FORWARD(int, pthread_mutex_lock, (pthread_mutex_t * m), (m))
FORWARD(int, pthread_mutex_trylock, (pthread_mutex_t * m), (m))
FORWARD(int, pthread_rwlock_rdlock, (pthread_rwlock_t * l), (l))
FORWARD(int, pthread_rwlock_wrlock, (pthread_rwlock_t * l), (l))
FORWARD(int, pthread_spin_lock, (pthread_spinlock_t * l), (l))
FORWARD(int, sem_wait, (sem_t * s), (s))
/* The C++ runtime's guard of a function-local static with a dynamic initialiser. */
FORWARD(int, __cxa_guard_acquire, (int64_t * g), (g))
