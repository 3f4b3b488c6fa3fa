// The host's only platform-specific code (see zelhost/platform.hpp).
#include "zelhost/platform.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#include <process.h>
#else
#include <dlfcn.h>
#include <elf.h>
#include <signal.h>

#include <fstream>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace zelhost {

namespace {
char g_prefix[256] = "";
char g_activity[512] = "";

void write_crash(const char* what) {
    // Only async-signal-safe calls here.
    const char* parts[] = {g_prefix, what, " while ", g_activity, "\n"};
    for (const char* p : parts) {
#if defined(_WIN32)
        std::fputs(p, stdout);
#else
        ssize_t r = ::write(1, p, std::strlen(p));
        (void)r;
#endif
    }
}
}  // namespace

void set_activity(const std::string& what) {
    std::strncpy(g_activity, what.c_str(), sizeof g_activity - 1);
    g_activity[sizeof g_activity - 1] = '\0';
}

#if defined(_WIN32)

std::unique_ptr<Library> Library::open(const std::filesystem::path& file, std::string& error) {
    HMODULE h = ::LoadLibraryW(file.c_str());
    if (h == nullptr) {
        const DWORD e = ::GetLastError();
        char buf[512] = "";
        ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, e, 0, buf, sizeof buf, nullptr);
        error = std::string(buf);
        while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) error.pop_back();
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
    const DWORD n = ::GetModuleFileNameW(nullptr, buf, 32768);
    return n == 0 ? std::filesystem::path{} : std::filesystem::path(std::wstring(buf, n));
}

ChildResult run_child(const std::function<int()>&, const std::vector<std::string>& self_args) {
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
LONG WINAPI on_exception(EXCEPTION_POINTERS* info) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "crashed (exception 0x%08lx)",
                  static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode));
    write_crash(buf);
    std::fflush(stdout);
    ::ExitProcess(kCrashExit);
    return EXCEPTION_EXECUTE_HANDLER;
}
}  // namespace

void install_crash_reporter(const std::string& prefix, unsigned timeout_seconds) {
    std::strncpy(g_prefix, prefix.c_str(), sizeof g_prefix - 1);
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    ::SetUnhandledExceptionFilter(on_exception);
    if (timeout_seconds > 0) {
        std::thread([timeout_seconds] {
            std::this_thread::sleep_for(std::chrono::seconds(timeout_seconds));
            write_crash("timed out");
            std::fflush(stdout);
            ::ExitProcess(kTimeoutExit);
        }).detach();
    }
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
    if (ec || !in || !in.read(reinterpret_cast<char*>(&eh), sizeof eh)) return true;
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return true;
    if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phoff > size ||
        eh.e_phnum > (size - eh.e_phoff) / sizeof(Elf64_Phdr)) {
        error = "truncated or damaged ELF file: its program headers lie beyond its " + std::to_string(size) + " bytes";
        return false;
    }
    in.seekg(static_cast<std::streamoff>(eh.e_phoff));
    for (int i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph{};
        if (!in.read(reinterpret_cast<char*>(&ph), sizeof ph)) return true;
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
void on_signal(int sig) {
    const char* what = "crashed";
    switch (sig) {
        case SIGSEGV: what = "crashed (SIGSEGV)"; break;
        case SIGBUS: what = "crashed (SIGBUS)"; break;
        case SIGFPE: what = "crashed (SIGFPE)"; break;
        case SIGILL: what = "crashed (SIGILL)"; break;
        case SIGABRT: what = "crashed (SIGABRT)"; break;
        case SIGALRM: what = "timed out"; break;
    }
    write_crash(what);
    ::_exit(sig == SIGALRM ? kTimeoutExit : kCrashExit);
}
}  // namespace

void install_crash_reporter(const std::string& prefix, unsigned timeout_seconds) {
    std::strncpy(g_prefix, prefix.c_str(), sizeof g_prefix - 1);
    // The handler runs on its own stack, so a stack overflow is reported too.
    static char alt_stack[1 << 16];
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_ONSTACK;
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGALRM}) ::sigaction(s, &sa, nullptr);
    if (timeout_seconds > 0) ::alarm(timeout_seconds);
}

#endif

}  // namespace zelhost
