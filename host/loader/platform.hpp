// Everything the host does differently on Linux and Windows, behind one
// interface (implemented in host/loader/platform.cpp, the only platform
// file): opening a library and finding a symbol, the path of the running
// executable, running work in a child process, and naming a crash.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "exit_codes.hpp"

namespace zelhost {

// A loaded shared library (dlopen / LoadLibraryW). Closed on destruction.
class Library {
public:
    // Null with a readable reason in `error` when the platform rejects the file.
    static std::unique_ptr<Library> open(const std::filesystem::path& file, std::string& error);
    ~Library();
    void* symbol(const char* name) const;  // null when absent

private:
    void* handle_ = nullptr;
};

// The running executable's path ("" when unknown).
std::filesystem::path executable_path();

// How a child process ended.
struct ChildResult {
    bool exited = false;  // ended through exit(); else crashed or was killed
    int code = 0;         // exit code when exited
    std::string how;      // "exit code 3", "signal 11 (Segmentation fault)", "exception 0xc0000005"
};

// Runs work in a child process and waits for it. On POSIX: fork(), the child
// runs `body` and exits with its result (its stdout/stderr are the parent's).
// On Windows: re-runs this executable with `self_args` (body is not used),
// inheriting the console. Flushes stdout/stderr first.
ChildResult run_child(const std::function<int()>& body, const std::vector<std::string>& self_args);

// In a child doing risky work: on a crash, write "<prefix><current activity>"
// to stdout (where findings go) and exit with exit_code::kCrashed; a watchdog ends the process
// with exit_code::kTimedOut after `timeout_seconds` (0: none).
void install_crash_reporter(const std::string& prefix, unsigned timeout_seconds);
// What the child is doing, reported on a crash (copied into a fixed buffer).
void set_activity(const std::string& what);

// While it lives, this process's stdout and stderr (descriptors 1 and 2, and
// so every print of a plug-in) go to a temporary file instead; the process's
// own report goes to report(), the original stdout, and so do crash reports.
class OutputCapture {
public:
    OutputCapture();
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;
    std::FILE* report() const { return report_; }
    // What was printed so far: its size in bytes and its first `keep` bytes.
    struct Printed {
        std::size_t bytes = 0;
        std::string start;
    };
    Printed printed(std::size_t keep = 200);

private:
    std::FILE* report_ = nullptr;
    std::FILE* file_ = nullptr;
    int saved_out_ = -1, saved_err_ = -1;
};

// Memory on pages of its own, zero-filled, that can be made read-only (for
// alloc::set_backing). A write into a guarded region is reported on a crash as
// "wrote to <what>".
void* allocate_pages(std::size_t bytes);  // null on failure
void release_pages(void* ptr, std::size_t bytes);
bool protect_pages(const void* ptr, std::size_t bytes, bool read_only);
void set_guarded_region(const void* ptr, std::size_t bytes, const std::string& what);  // null ptr: none

// Whether ptr lies in the stack of the calling thread: a table a plug-in
// passed from its own stack frame, which is gone once the call returns.
bool on_this_threads_stack(const void* ptr);

}  // namespace zelhost
