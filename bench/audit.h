/* Counting of heap allocations and lock acquisitions while a window is open.
 *
 * The benchmark executable defines malloc, calloc, realloc, free and the
 * pthread lock entry points itself (audit.c) and forwards them to the C
 * library. The plug-ins, loaded later, bind to these definitions, so any heap
 * use or locking inside a plug-in method shows up in the counters while
 * zel_audit_begin() ... zel_audit_end() brackets the calls. */
#ifndef ZEL_BENCH_AUDIT_H
#define ZEL_BENCH_AUDIT_H

#ifdef __cplusplus
extern "C" {
#endif

struct zel_audit_counts {
    long allocations; /* malloc, calloc, realloc (new and vql_calloc end here) */
    long frees;
    long locks; /* mutex, rwlock, spin lock, semaphore, guarded static init */
};

void zel_audit_begin(void);
struct zel_audit_counts zel_audit_end(void);

#ifdef __cplusplus
}
#endif

#endif
