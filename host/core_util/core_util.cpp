// The stand-in allocator with accounting (see zelhost/allocator.hpp).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "allocator.hpp"

namespace {

// Keeps one account behind one mutex: vql_calloc and vql_free change it, and the functions in
// zelhost::alloc copy from it or set its hooks. A block's address moves from live to freed when it
// is released, and leaves freed once it is handed out again. Each entry point takes the lock
// itself and the lock is not recursive, so a backing's allocate or release function, which runs
// with it held, must not call back into this allocator.
struct Live {
    std::size_t size;   // requested (count x size)
    std::size_t bytes;  // allocated
    zelhost::alloc::ReleaseFn release;  // null: std::free
};
struct Account {
    std::mutex mu;
    std::map<const void*, Live> live;
    std::set<const void*> freed;  // freed and not handed out again
    std::vector<zelhost::alloc::Call> calls;
    std::vector<zelhost::alloc::Problem> problems;
    int fail_next = 0;
    std::size_t call_count = 0;
    zelhost::alloc::AllocateFn allocate = nullptr;
    zelhost::alloc::ReleaseFn release = nullptr;
};
Account& account() {
    static Account* a = new Account;  // never destroyed: plug-ins may free at exit
    return *a;
}
std::string hex(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

}  // namespace

extern "C" {

void* vql_calloc(size_t count, size_t size) {
    Account& a = account();
    std::lock_guard<std::mutex> l(a.mu);
    ++a.call_count;
    // An injected failure comes before the overflow test, so an overflowing request made while
    // failures are pending uses one up and records no Overflow problem.
    if (a.fail_next > 0) {
        --a.fail_next;
        a.calls.push_back({zelhost::alloc::Call::Calloc, nullptr, count, size});
        return nullptr;
    }
    // Dividing avoids the wrap it tests for: with a 64-bit size_t and size 8 the limit is 2^61 -
    // 1, so a count of 2^61 is refused. The size != 0 test guards the division.
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) {
        a.problems.push_back({zelhost::alloc::Problem::Overflow, nullptr,
                              "vql_calloc(" + std::to_string(count) + ", " + std::to_string(size) + ") overflows"});
        a.calls.push_back({zelhost::alloc::Call::Calloc, nullptr, count, size});
        return nullptr;
    }
    // A zero-byte request still gets a distinct block.
    const std::size_t bytes = (count == 0 ? 1 : count) * (size == 0 ? 1 : size);
    void* p = a.allocate != nullptr ? a.allocate(bytes) : std::calloc(bytes, 1);
    if (p != nullptr) {
        // Keeps both sizes because they differ for empty requests: vql_calloc(0, 8) records size 0
        // but bytes 8. The release function is stored per block, so a later set_backing does not
        // change how this one is freed.
        a.live[p] = {count * size, bytes, a.allocate != nullptr ? a.release : nullptr};
        // The address may be a reused one; erasing it keeps an address out of live and freed at
        // the same time.
        a.freed.erase(p);
    }
    a.calls.push_back({zelhost::alloc::Call::Calloc, p, count, size});
    return p;
}

void vql_free(void* block) {
    Account& a = account();
    std::lock_guard<std::mutex> l(a.mu);
    ++a.call_count;
    a.calls.push_back({zelhost::alloc::Call::Free, block, 0, 0});
    if (block == nullptr) {
        a.problems.push_back({zelhost::alloc::Problem::NullFree, nullptr, "vql_free of a null pointer"});
        return;
    }
    auto it = a.live.find(block);
    if (it == a.live.end()) {
        const bool twice = a.freed.count(block) != 0;
        a.problems.push_back({twice ? zelhost::alloc::Problem::DoubleFree : zelhost::alloc::Problem::UnknownFree, block,
                              (twice ? "double free of " : "free of a pointer vql_calloc never returned: ") + hex(block)});
        return;  // never passed on: the C library would abort
    }
    // Copied because erase invalidates the iterator, and the release function and byte count are
    // still needed below.
    const Live freed = it->second;
    a.live.erase(it);
    a.freed.insert(block);
    if (freed.release != nullptr) freed.release(block, freed.bytes);
    else std::free(block);
}

}  // extern "C"

namespace zelhost::alloc {

std::vector<Block> live_blocks() {
    Account& a = account();
    std::lock_guard<std::mutex> l(a.mu);
    std::vector<Block> v;
    for (const auto& [p, b] : a.live) v.push_back({p, b.size, b.release != nullptr});
    return v;
}
std::vector<Call> calls() {
    Account& a = account();
    std::lock_guard<std::mutex> l(a.mu);
    return a.calls;
}
std::size_t calls_recorded() {
    Account& a = account();
    std::lock_guard<std::mutex> l(a.mu);
    return a.calls.size();
}
std::vector<Call> calls_since(std::size_t first) {
    Account& a = account();
    std::lock_guard<std::mutex> l(a.mu);
    // A `first` past the end, such as an index taken before a reset(), gives an empty list.
    return {a.calls.begin() + static_cast<std::ptrdiff_t>(std::min(first, a.calls.size())), a.calls.end()};
}
std::vector<Problem> problems() {
    Account& a = account();
    std::lock_guard<std::mutex> l(a.mu);
    return a.problems;
}
void reset() {
    Account& a = account();
    std::lock_guard<std::mutex> l(a.mu);
    a.calls.clear();
    a.problems.clear();
    // Failures still pending from fail_next_calloc are dropped too; call_count is left running.
    a.fail_next = 0;
}
std::size_t call_count() {
    Account& a = account();
    std::lock_guard<std::mutex> l(a.mu);
    return a.call_count;
}
void set_backing(AllocateFn allocate, ReleaseFn release) {
    Account& a = account();
    std::lock_guard<std::mutex> l(a.mu);
    a.allocate = allocate;
    a.release = release;
}
void fail_next_calloc(int n) {
    Account& a = account();
    std::lock_guard<std::mutex> l(a.mu);
    // Replaces the pending number instead of adding to it: 2 followed by 1 leaves one failure, and
    // 0 cancels them.
    a.fail_next = n;
}

}  // namespace zelhost::alloc
