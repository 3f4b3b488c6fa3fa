// The host's only platform-specific code (see zelhost/platform.hpp).
#include "platform.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#else
#include <dlfcn.h>
#include <pthread.h>
#include <elf.h>
#include <signal.h>

#include <fstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace zelhost {

namespace {
// Fixed arrays rather than std::string, so a crash handler can read them without allocating or
// touching a heap that the crash may have damaged.
char g_prefix[256] = "";
char g_activity[512] = "";
// Where reports go: the original stdout while an OutputCapture lives.
#if defined(_WIN32)
std::FILE* g_report = nullptr;
#else
// A descriptor rather than a FILE*, because write() may be called from a signal handler and stdio
// may not.
int g_report_fd = 1;
#endif
// The guarded region and what a write into it is reported as.
std::atomic<uintptr_t> g_region_begin{0}, g_region_end{0};
// Formatted ahead of time by set_guarded_region, so a handler only has to pick this pointer as its
// text.
char g_region_message[160] = "";

// Writes the pieces as one line, for example the prefix, "crashed (SIGSEGV)", " while " and the
// current activity. Both crash handlers and the Windows watchdog thread end up here.
void write_crash(const char* what) {
    // Only async-signal-safe calls here.
    const char* parts[] = {g_prefix, what, " while ", g_activity, "\n"};
    for (const char* p : parts) {
#if defined(_WIN32)
        std::fputs(p, g_report != nullptr ? g_report : stdout);
#else
        ssize_t r = ::write(g_report_fd, p, std::strlen(p));
        (void)r;
#endif
    }
}
// Half-open test: the first byte is inside, begin + bytes is not. With both bounds at 0 no address
// matches, which is how "no region" is expressed.
bool in_guarded_region(const void* address) {
    const auto a = reinterpret_cast<uintptr_t>(address);
    return a >= g_region_begin.load() && a < g_region_end.load();
}
}  // namespace

void set_activity(const std::string& what) {
    std::strncpy(g_activity, what.c_str(), sizeof g_activity - 1);
    // strncpy adds no terminator when the text fills the space, so a longer activity is cut to 511
    // characters and ended here.
    g_activity[sizeof g_activity - 1] = '\0';
}

void set_guarded_region(const void* ptr, std::size_t bytes, const std::string& what) {
    g_region_begin.store(0);
    g_region_end.store(0);
    if (ptr == nullptr) return;
    std::snprintf(g_region_message, sizeof g_region_message, "wrote to %s", what.c_str());
    // The text is complete before the bounds are set, and while end is still 0 the range is empty.
    // A handler therefore cannot match the new region and print a half-written message.
    g_region_begin.store(reinterpret_cast<uintptr_t>(ptr));
    g_region_end.store(reinterpret_cast<uintptr_t>(ptr) + bytes);
}

#if defined(_WIN32)

std::unique_ptr<Library> Library::open(const std::filesystem::path& file, std::string& error) {
    HMODULE h = ::LoadLibraryW(file.c_str());
    if (h == nullptr) {
        // Read at once, since a later system call may overwrite the thread's last error.
        const DWORD e = ::GetLastError();
        char buf[512] = "";
        ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, e, 0, buf, sizeof buf, nullptr);
        error = std::string(buf);
        while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) error.pop_back();
        // The system has no text for some codes; the number then keeps the reason from being
        // empty.
        if (error.empty()) error = "LoadLibrary error " + std::to_string(e);
        return nullptr;
    }
    auto lib = std::unique_ptr<Library>(new Library);
    lib->handle_ = h;
    return lib;
}
Library::~Library() {
    if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
}
void* Library::symbol(const char* name) const {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

std::filesystem::path executable_path() {
    wchar_t buf[32768];
    // n does not count the terminator. A result of 0 means failure and becomes the empty path.
    const DWORD n = ::GetModuleFileNameW(nullptr, buf, 32768);
    return n == 0 ? std::filesystem::path{} : std::filesystem::path(std::wstring(buf, n));
}

ChildResult run_child(const std::function<int()>&, const std::vector<std::string>& self_args) {
    // Text still buffered here would otherwise appear after the child's own output on the shared
    // console.
    std::fflush(stdout);
    std::fflush(stderr);
    std::wstring exe = executable_path().wstring();
    std::wstring cmd = L"\"" + exe + L"\"";
    for (const auto& a : self_args) {
        // UTF-8 argument to UTF-16, quoted by the rules the C runtime parses
        // with: backslashes are literal except before a quote, where each one
        // and the quote itself are escaped.
        const std::wstring w = std::filesystem::path(std::u8string(a.begin(), a.end())).wstring();
        cmd += L" \"";
        std::size_t backslashes = 0;
        // Backslashes are held back until the next character shows how to write them. In a\"b one
        // is pending when the quote arrives, so 2*1+1 = 3 are written and then the quote; in a\b
        // the single one is written as it stands.
        for (wchar_t c : w) {
            if (c == L'\\') {
                ++backslashes;
                continue;
            }
            cmd.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
            backslashes = 0;
            cmd += c;
        }
        cmd.append(2 * backslashes, L'\\');
        cmd += L"\"";
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may modify the command line in place, so it gets a writable, terminated copy.
    std::vector<wchar_t> line(cmd.begin(), cmd.end());
    line.push_back(L'\0');
    ChildResult r;
    if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        r.how = "could not start a child process (error " + std::to_string(::GetLastError()) + ")";
        return r;
    }
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    // Codes from 0xC0000000 up are where Windows puts error statuses such as an access violation,
    // 0xC0000005. They are reported as an exception, with exited left false.
    if (code >= 0xC0000000u) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "exception 0x%08lx", static_cast<unsigned long>(code));
        r.how = buf;
    } else {
        r.exited = true;
        r.code = static_cast<int>(code);
        r.how = "exit code " + std::to_string(code);
    }
    return r;
}

namespace {
// Last stop for an exception nobody handled: it prints one line and ends the process with
// kCrashed, so the parent sees a plain exit code rather than an exception status.
LONG WINAPI on_exception(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* e = info->ExceptionRecord;
    char buf[64];
    std::snprintf(buf, sizeof buf, "crashed (exception 0x%08lx)", static_cast<unsigned long>(e->ExceptionCode));
    // For an access violation the first parameter is the kind of access, 1 meaning a write, and
    // the second is the address touched. Only a write inside the region gets the region's message;
    // a read there is reported as an ordinary crash.
    const bool guarded_write = e->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && e->NumberParameters >= 2 &&
                               e->ExceptionInformation[0] == 1 &&
                               in_guarded_region(reinterpret_cast<const void*>(e->ExceptionInformation[1]));
    write_crash(guarded_write ? g_region_message : buf);
    std::fflush(g_report != nullptr ? g_report : stdout);
    ::ExitProcess(exit_code::kCrashed);
    return EXCEPTION_EXECUTE_HANDLER;
}
}  // namespace

// The error mode suppresses the system's error dialogs, which would leave an unattended child
// waiting for a click. g_prefix starts zeroed and its last byte is not copied over, so it stays
// terminated without a separate step.
void install_crash_reporter(const std::string& prefix, unsigned timeout_seconds) {
    std::strncpy(g_prefix, prefix.c_str(), sizeof g_prefix - 1);
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    ::SetUnhandledExceptionFilter(on_exception);
    if (timeout_seconds > 0) {
        // A detached thread serves as the watchdog: it sleeps through the limit and then ends the
        // whole process, whatever the other threads are doing. If the work finishes first, process
        // exit takes the thread with it.
        std::thread([timeout_seconds] {
            std::this_thread::sleep_for(std::chrono::seconds(timeout_seconds));
            write_crash("timed out");
            std::fflush(g_report != nullptr ? g_report : stdout);
            ::ExitProcess(exit_code::kTimedOut);
        }).detach();
    }
}

// Flushing first sends text printed before the capture to the original stdout instead of into the
// file.
OutputCapture::OutputCapture() {
    std::fflush(stdout);
    std::fflush(stderr);
    report_ = stdout;
    file_ = std::tmpfile();
    // Without a temporary file nothing is redirected: report() stays stdout, printed() returns
    // zeros and the destructor does nothing.
    if (file_ == nullptr) return;
    saved_out_ = ::_dup(1);
    saved_err_ = ::_dup(2);
    // The report stream owns a second duplicate, so closing it in the destructor leaves saved_out_
    // to its own close.
    report_ = ::_fdopen(::_dup(saved_out_), "w");
    ::_dup2(::_fileno(file_), 1);
    ::_dup2(::_fileno(file_), 2);
    // Code that writes through GetStdHandle bypasses descriptors 1 and 2, so the standard handles
    // are pointed at the file as well.
    const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file_)));
    ::SetStdHandle(STD_OUTPUT_HANDLE, h);
    ::SetStdHandle(STD_ERROR_HANDLE, h);
    g_report = report_;
}
OutputCapture::~OutputCapture() {
    if (file_ == nullptr) return;
    // Buffered prints must reach the file before the descriptors are switched back, or they would
    // spill onto the original stdout.
    std::fflush(stdout);
    std::fflush(stderr);
    std::fflush(report_);
    // Reset before report_ is closed, so a later crash report falls back to stdout rather than to
    // a closed stream.
    g_report = nullptr;
    ::_dup2(saved_out_, 1);
    ::_dup2(saved_err_, 2);
    ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(1)));
    ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(2)));
    ::_close(saved_out_);
    ::_close(saved_err_);
    std::fclose(report_);
    std::fclose(file_);
}
OutputCapture::Printed OutputCapture::printed(std::size_t keep) {
    Printed p;
    if (file_ == nullptr) return p;
    std::fflush(stdout);
    std::fflush(stderr);
    // The read moves the file position that descriptors 1 and 2 share, so it is put back at the
    // end afterwards; otherwise the next print would overwrite captured text.
    const int fd = ::_fileno(file_);
    const long long size = ::_filelengthi64(fd);
    p.bytes = size > 0 ? static_cast<std::size_t>(size) : 0;
    p.start.resize(std::min(keep, p.bytes));
    ::_lseeki64(fd, 0, SEEK_SET);
    const int got = p.start.empty() ? 0 : ::_read(fd, p.start.data(), static_cast<unsigned>(p.start.size()));
    p.start.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    ::_lseeki64(fd, 0, SEEK_END);
    return p;
}

// Zero bytes are asked for as one, since VirtualAlloc rejects an empty size; protect_pages does
// the same to match.
void* allocate_pages(std::size_t bytes) {
    return ::VirtualAlloc(nullptr, bytes == 0 ? 1 : bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}
// MEM_RELEASE requires size 0 and the base address that allocate_pages returned; it frees the
// whole reservation.
void release_pages(void* ptr, std::size_t) { ::VirtualFree(ptr, 0, MEM_RELEASE); }
bool protect_pages(const void* ptr, std::size_t bytes, bool read_only) {
    DWORD old = 0;
    return ::VirtualProtect(const_cast<void*>(ptr), bytes == 0 ? 1 : bytes, read_only ? PAGE_READONLY : PAGE_READWRITE, &old) != 0;
}


bool on_this_threads_stack(const void* ptr) {
    ULONG_PTR low = 0, high = 0;
    ::GetCurrentThreadStackLimits(&low, &high);
    const auto a = reinterpret_cast<uintptr_t>(ptr);
    return a >= low && a < high;
}

#else  // POSIX

namespace {
// dlopen maps a library's segments without checking that the file holds them,
// and the first touch of a page past the end of a truncated file is a SIGBUS
// inside dlopen. So the program headers and every loadable segment must lie
// within the file. Files that are not 64-bit ELF are left to dlopen to word.
bool segments_within_file(const std::filesystem::path& file, std::string& error) {
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(file, ec);
    std::ifstream in(file, std::ios::binary);
    Elf64_Ehdr eh{};
    // True here means "no objection", not "valid": an unreadable file goes on to dlopen, which
    // gives the reason.
    if (ec || !in || !in.read(reinterpret_cast<char*>(&eh), sizeof eh)) return true;
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return true;
    // The offset is compared first so that size - e_phoff cannot wrap, and dividing avoids an
    // overflowing product. With 1000 bytes and headers at 64, 936 / 56 lets 16 headers fit.
    if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phoff > size ||
        eh.e_phnum > (size - eh.e_phoff) / sizeof(Elf64_Phdr)) {
        error = "truncated or damaged ELF file: its program headers lie beyond its " + std::to_string(size) + " bytes";
        return false;
    }
    in.seekg(static_cast<std::streamoff>(eh.e_phoff));
    for (int i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph{};
        if (!in.read(reinterpret_cast<char*>(&ph), sizeof ph)) return true;
        // Same order as above: p_offset is known to be within the file before it is subtracted.
        // Only p_filesz counts, because memory beyond it is zero-filled and needs no bytes in the
        // file.
        if (ph.p_type == PT_LOAD && (ph.p_offset > size || ph.p_filesz > size - ph.p_offset)) {
            error = "truncated ELF file: a loadable segment ends at byte " + std::to_string(ph.p_offset + ph.p_filesz) +
                    ", the file has " + std::to_string(size);
            return false;
        }
    }
    return true;
}
}  // namespace

std::unique_ptr<Library> Library::open(const std::filesystem::path& file, std::string& error) {
    if (!segments_within_file(file, error)) return nullptr;
    ::dlerror();
    // Any stale dlerror text is cleared first. RTLD_NOW makes an unresolved function fail here
    // with a message instead of at its first call, and RTLD_LOCAL keeps one plug-in's symbols from
    // satisfying another's.
    void* h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const char* e = ::dlerror();
        error = e ? e : "dlopen failed";
        return nullptr;
    }
    auto lib = std::unique_ptr<Library>(new Library);
    lib->handle_ = h;
    return lib;
}
Library::~Library() {
    if (handle_ != nullptr) ::dlclose(handle_);
}
void* Library::symbol(const char* name) const { return ::dlsym(handle_, name); }

std::filesystem::path executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path{} : p;
}

ChildResult run_child(const std::function<int()>& body, const std::vector<std::string>&) {
    // fork copies unflushed buffers, and parent and child would then each print the same text.
    std::fflush(stdout);
    std::fflush(stderr);
    ChildResult r;
    const pid_t pid = ::fork();
    if (pid < 0) {
        r.how = "could not fork";
        return r;
    }
    if (pid == 0) {
        int code = 1;
        code = body();
        // _exit skips stdio flushing and the exit handlers inherited from the parent, so the
        // child's output has to be flushed by hand.
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status)) {
        r.exited = true;
        r.code = WEXITSTATUS(status);
        r.how = "exit code " + std::to_string(r.code);
    } else if (WIFSIGNALED(status)) {
        const int s = WTERMSIG(status);
        r.how = "signal " + std::to_string(s) + " (" + ::strsignal(s) + ")";
    }
    return r;
}

namespace {
void on_signal(int sig, siginfo_t* info, void*) {
    const char* what = "crashed";
    switch (sig) {
        case SIGSEGV: what = "crashed (SIGSEGV)"; break;
        case SIGBUS: what = "crashed (SIGBUS)"; break;
        case SIGFPE: what = "crashed (SIGFPE)"; break;
        case SIGILL: what = "crashed (SIGILL)"; break;
        case SIGABRT: what = "crashed (SIGABRT)"; break;
        case SIGALRM: what = "timed out"; break;
    }
    // Read-only pages can still be read, so a fault inside the region is taken to be a write.
    // si_addr is consulted only for the two signals where it is the address accessed.
    if ((sig == SIGSEGV || sig == SIGBUS) && info != nullptr && in_guarded_region(info->si_addr)) what = g_region_message;
    write_crash(what);
    ::_exit(sig == SIGALRM ? exit_code::kTimedOut : exit_code::kCrashed);
}
}  // namespace

void install_crash_reporter(const std::string& prefix, unsigned timeout_seconds) {
    std::strncpy(g_prefix, prefix.c_str(), sizeof g_prefix - 1);
    // The handler runs on its own stack, so a stack overflow is reported too.
    static char alt_stack[1 << 16];
    stack_t ss{};
    // The stack is static because it must stay valid for as long as the handler is installed.
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa{};
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_ONSTACK | SA_SIGINFO;
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGALRM}) ::sigaction(s, &sa, nullptr);
    // The watchdog is SIGALRM, handled by on_signal like the crashes but ending with kTimedOut.
    if (timeout_seconds > 0) ::alarm(timeout_seconds);
}

OutputCapture::OutputCapture() {
    std::fflush(stdout);
    std::fflush(stderr);
    report_ = stdout;
    file_ = std::tmpfile();
    if (file_ == nullptr) return;
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    report_ = ::fdopen(::dup(saved_out_), "w");
    ::dup2(::fileno(file_), 1);
    ::dup2(::fileno(file_), 2);
    // Crash reports bypass the FILE* and go straight to its descriptor.
    g_report_fd = ::fileno(report_);
}
OutputCapture::~OutputCapture() {
    if (file_ == nullptr) return;
    std::fflush(stdout);
    std::fflush(stderr);
    std::fflush(report_);
    // Must precede closing report_, whose descriptor number would otherwise be left in use by the
    // crash handler.
    g_report_fd = 1;
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    std::fclose(report_);
    std::fclose(file_);
}
OutputCapture::Printed OutputCapture::printed(std::size_t keep) {
    Printed p;
    if (file_ == nullptr) return p;
    std::fflush(stdout);
    std::fflush(stderr);
    struct stat st{};
    if (::fstat(::fileno(file_), &st) != 0) return p;
    p.bytes = static_cast<std::size_t>(st.st_size);
    p.start.resize(std::min(keep, p.bytes));
    // pread leaves the shared file position alone, so capturing goes on at the end with no seek
    // back.
    const ssize_t got = p.start.empty() ? 0 : ::pread(::fileno(file_), p.start.data(), p.start.size(), 0);
    p.start.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return p;
}

namespace {
// Rounds up to full pages, with at least one: for 4096-byte pages 0 gives 4096 and 5000 gives
// 8192. Allocation, release and protection all use it, so the same byte count always covers the
// same pages.
std::size_t whole_pages(std::size_t bytes) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (std::max<std::size_t>(bytes, 1) + page - 1) / page * page;
}
}  // namespace
void* allocate_pages(std::size_t bytes) {
    void* p = ::mmap(nullptr, whole_pages(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}
void release_pages(void* ptr, std::size_t bytes) { ::munmap(ptr, whole_pages(bytes)); }
// mprotect needs a page-aligned start, so ptr should be what allocate_pages returned.
bool protect_pages(const void* ptr, std::size_t bytes, bool read_only) {
    return ::mprotect(const_cast<void*>(ptr), whole_pages(bytes), read_only ? PROT_READ : PROT_READ | PROT_WRITE) == 0;
}


bool on_this_threads_stack(const void* ptr) {
    pthread_attr_t attr;
    // When the stack's bounds cannot be found the answer is false, so a pointer is not accused
    // without evidence.
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return false;
    void* low = nullptr;
    std::size_t size = 0;
    const bool known = ::pthread_attr_getstack(&attr, &low, &size) == 0;
    ::pthread_attr_destroy(&attr);
    const auto a = reinterpret_cast<uintptr_t>(ptr), b = reinterpret_cast<uintptr_t>(low);
    return known && a >= b && a < b + size;
}

#endif

}  // namespace zelhost
