// Everything the host does differently on Linux and Windows, behind one
// interface (implemented in host/loader/platform.cpp, the only platform
// file): opening a library and finding a symbol, the path of the running
// executable, running work in a child process, and naming a crash.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
// to stdout (where findings go) and exit with kCrashExit; a watchdog ends the process with
// kTimeoutExit after `timeout_seconds` (0: none).
constexpr int kCrashExit = 70;
constexpr int kTimeoutExit = 71;
void install_crash_reporter(const std::string& prefix, unsigned timeout_seconds);
// What the child is doing, reported on a crash (copied into a fixed buffer).
void set_activity(const std::string& what);

}  // namespace zelhost
