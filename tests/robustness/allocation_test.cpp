// After setup no method of any plug-in allocates, and setup allocates exactly
// once: its parameter block, through vql_calloc, which cleanup hands back to
// vql_free.
//
// This process replaces the C library's allocation functions (malloc, calloc,
// realloc, free, the aligned forms) and operator new/delete with counting
// ones, so any allocation a plug-in makes is seen, whichever way it asks. The
// host's own functions the plug-in calls (vql_calloc, vql_free,
// ne_eqn_get_parameter) are wrapped too - their bookkeeping allocates, and is
// not the plug-in's - and each plug-in call to them is counted on its own.
// The executable exports these symbols, so the plug-ins it loads bind to them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <new>

#include "sweep.hpp"

extern "C" {
// These glibc entry points reach the real allocator directly. The replacements below must use
// them, because calling malloc from the replaced malloc would recurse without end, and looking it
// up through dlsym could allocate and re-enter it.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

// Counts of the calling thread while `counting` is set. Plain thread_locals
// of the executable: no initialiser runs, nothing allocates.
struct Counts {
    long allocations = 0;  // outside the host's functions
    long frees = 0;        // outside the host's functions
    long vql_callocs = 0;
    long vql_frees = 0;
    // Size of the latest counted vql_calloc, not a sum, so it describes the one block only when
    // vql_callocs is 1.
    std::size_t vql_bytes = 0;
    // Both block pointers are kept only to be compared by address; freed_block is already released
    // when a test looks at it.
    const void* vql_block = nullptr;
    const void* freed_block = nullptr;
};
thread_local bool counting = false;
// A depth rather than a flag: if a host function calls another wrapped one, the depth goes 1, 2,
// 1, and the outer call stays excluded until it returns.
thread_local int in_host = 0;
thread_local Counts counts;

inline void note_allocation() {
    if (counting && in_host == 0) ++counts.allocations;
}
// Freeing a null pointer releases nothing, so it is not counted.
inline void note_free(void* p) {
    if (counting && in_host == 0 && p != nullptr) ++counts.frees;
}

// Finds the definition that follows this executable's own in the symbol search order, which is the
// host's real function behind the wrapper. The depth is raised around dlsym because dlsym may
// allocate on its own account, and that must not be charged to the plug-in.
template <class Fn>
Fn next_symbol(const char* name) {
    ++in_host;
    void* f = dlsym(RTLD_NEXT, name);
    --in_host;
    if (f == nullptr) std::abort();
    return reinterpret_cast<Fn>(f);
}

// Measures what fn does on this thread.
template <class Fn>
Counts measure(Fn&& fn) {
    // Resetting here makes each measurement independent. Calls must not nest: an inner one would
    // clear the outer one's counts and switch counting off early.
    counts = Counts{};
    counting = true;
    fn();
    counting = false;
    return counts;
}

}  // namespace

// ---- the C library's allocator ---------------------------------------------------
extern "C" {
void* malloc(size_t n) {
    note_allocation();
    return __libc_malloc(n);
}
void* calloc(size_t c, size_t n) {
    note_allocation();
    return __libc_calloc(c, n);
}
void* realloc(void* p, size_t n) {
    // A realloc counts as one allocation whatever it does with the old block; it is never entered
    // as a free.
    note_allocation();
    return __libc_realloc(p, n);
}
void free(void* p) {
    note_free(p);
    __libc_free(p);
}
void* memalign(size_t a, size_t n) {
    note_allocation();
    return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) {
    note_allocation();
    return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
    note_allocation();
    *out = __libc_memalign(a, n);
    // posix_memalign reports failure through its return value, so a null block becomes ENOMEM
    // here.
    return *out != nullptr ? 0 : ENOMEM;
}
}

// ---- operator new / delete ---------------------------------------------------------
namespace {
// Goes straight to __libc_malloc so that one new counts once; through the replaced malloc it would
// count twice. A size of 0 is raised to 1 because operator new must return a non-null pointer even
// then.
void* counted_new(std::size_t n) {
    note_allocation();
    if (void* p = __libc_malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* counted_new_aligned(std::size_t n, std::align_val_t a) {
    note_allocation();
    if (void* p = __libc_memalign(static_cast<std::size_t>(a), n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// One release path serves plain and aligned blocks alike, since __libc_free also accepts what
// __libc_memalign returned. This is why the delete forms below can ignore size and alignment.
void counted_delete(void* p) noexcept {
    note_free(p);
    __libc_free(p);
}
}  // namespace
void* operator new(std::size_t n) { return counted_new(n); }
void* operator new[](std::size_t n) { return counted_new(n); }
// The nothrow forms return null on failure, so they cannot share counted_new, which throws.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    note_allocation();
    return __libc_malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    note_allocation();
    return __libc_malloc(n == 0 ? 1 : n);
}
void* operator new(std::size_t n, std::align_val_t a) { return counted_new_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_new_aligned(n, a); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_delete(p); }

// ---- the host functions a plug-in calls --------------------------------------------
extern "C" {
// The real function is looked up once, on the first call. The depth is lowered again before the
// check, so a call made directly by the plug-in is recorded at depth 0, while one made from inside
// another host function is not.
void* vql_calloc(size_t count, size_t size) {
    static const auto real = next_symbol<void* (*)(size_t, size_t)>("vql_calloc");
    ++in_host;
    void* p = real(count, size);
    --in_host;
    if (counting && in_host == 0) {
        ++counts.vql_callocs;
        counts.vql_bytes = count * size;
        counts.vql_block = p;
    }
    return p;
}
void vql_free(void* block) {
    static const auto real = next_symbol<void (*)(void*)>("vql_free");
    // Recorded before the depth is raised; inside the raised section the check would never pass.
    if (counting && in_host == 0) {
        ++counts.vql_frees;
        counts.freed_block = block;
    }
    ++in_host;
    real(block);
    --in_host;
}
// Looking up a parameter is allowed and has no count of its own; the wrapper only keeps
// allocations made during the lookup out of the plug-in's count.
const double* ne_eqn_get_parameter(ParamSource src, const char* name) {
    static const auto real = next_symbol<const double* (*)(ParamSource, const char*)>("ne_eqn_get_parameter");
    ++in_host;
    const double* v = real(src, name);
    --in_host;
    return v;
}
}

namespace {

using zelrob::Method;

class Allocation : public testing::TestWithParam<std::string> {};

TEST_P(Allocation, SetupAllocatesOnlyItsBlockAndNoMethodAllocates) {
    const auto plugin = zelrob::load(GetParam());
    const zelhost::GroupModel& g = plugin->group();
    const auto methods = zelrob::methods_of(*plugin);
    const std::size_t n = static_cast<std::size_t>(plugin->n_variables());
    // The manifest's block length is in doubles, so a length of 3 means setup must ask for 24
    // bytes.
    const std::size_t block_bytes = static_cast<std::size_t>(plugin->manifest()->block_length()) * sizeof(double);
    // Seeding from the plug-in's name instead of the clock ties the drawn values to the plug-in.
    zelrob::Sampler s(std::hash<std::string>{}(GetParam()));

    for (const bool supplied : {true, false}) {
        SCOPED_TRACE(supplied ? "every parameter supplied" : "no parameter supplied");
        const zelhost::ParamSet params = supplied ? zelrob::params_for(*plugin, [&] { return s.moderate(); }, s)
                                                  : zelhost::ParamSet{};
        const ParamSource src = params.source();

        // Stays null for a plug-in without setup, and its methods are then called with a null
        // block.
        double* block = nullptr;
        if (g.setup != nullptr) {
            const Counts c = measure([&] { block = g.setup(src); });
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(c.vql_callocs, 1) << "setup must allocate its block once, through vql_calloc";
            EXPECT_EQ(c.vql_bytes, block_bytes) << "the block holds one double per parameter element";
            EXPECT_EQ(c.vql_block, block) << "setup returns the block vql_calloc made";
            EXPECT_EQ(c.allocations, 0) << "setup allocated besides its block";
            EXPECT_EQ(c.frees + c.vql_frees, 0) << "setup freed memory";
        }

        // Output buffers are made before any measurement. The 8 spare bytes also give a method
        // with no output a non-null pointer.
        std::vector<std::vector<unsigned char>> out;
        for (const auto& m : methods) out.emplace_back(m.bytes() + 8);
        std::vector<double> x(n);
        for (int k = 0; k < 16; ++k) {
            for (double& v : x) v = s.wild();
            // Even points use the modes that belong to x, odd points overwrite them with sampled
            // ones, so branches that x alone would not select are tried too. This may allocate,
            // which is harmless outside measure.
            std::vector<int32_t> modes = zelrob::modes_at(*plugin, x.data(), block);
            if (k % 2 == 1)
                for (int32_t& m : modes) m = s.mode();
            for (std::size_t j = 0; j < methods.size(); ++j) {
                // Only the call itself is measured; the vectors and the failure text around it
                // allocate freely.
                const Counts c = measure([&] {
                    zelrob::call(*plugin, methods[j], x.data(), modes.empty() ? nullptr : modes.data(), block, out[j].data());
                });
                const long total = c.allocations + c.frees + c.vql_callocs + c.vql_frees;
                EXPECT_EQ(total, 0) << methods[j].where << " made " << c.allocations + c.vql_callocs << " allocation(s) and "
                                    << c.frees + c.vql_frees << " free(s)";
                // Stops at the first offending method, since the same failure would otherwise
                // repeat over the remaining points.
                if (total != 0) return;
            }
        }

        if (g.cleanup != nullptr) {
            const Counts c = measure([&] { g.cleanup(block); });
            EXPECT_EQ(c.vql_frees, 1) << "cleanup must free the block once, through vql_free";
            EXPECT_EQ(c.freed_block, block) << "cleanup frees the block setup made";
            // A block handed to plain free or operator delete instead of vql_free shows up here as
            // c.frees.
            EXPECT_EQ(c.allocations + c.vql_callocs + c.frees, 0) << "cleanup allocated or freed anything else";
        }
    }
}

// The plug-in's name becomes the test's name, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(EveryPlugin, Allocation, testing::ValuesIn(zelrob::plugin_names()),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });
// Keeps an empty list of plug-ins from being reported as a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Allocation);

}  // namespace
