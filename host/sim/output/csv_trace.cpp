/*
 * Streams simulation rows into a CSV file through one memory buffer. The calls go open, begin,
 * then row as often as needed, and last finish or finish_from_signal. Lines gather in buffer_,
 * committed_ marks the end of the last whole one, and flush hands them to the descriptor when
 * space runs short. The first write error is kept in write_errno_ and comes out only in finish.
 */
#include "csv_trace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(_WIN32)
#include <io.h>
#endif

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace zelsim {

namespace {
#if defined(_WIN32)
constexpr int kOpenFlags = O_WRONLY | O_BINARY;
#else
constexpr int kOpenFlags = O_WRONLY | O_CLOEXEC;
#endif
constexpr std::size_t kBufferBytes = 1 << 16;
// The longest number is 24 characters, as in -2.2250738585072014e-308, and the comma or line break
// makes 25.
constexpr std::size_t kNumberBytes = 25;  // the shortest exact form of a double, with its separator

bool write_all(int fd, const char* p, std::size_t n) noexcept {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may take only part of the bytes, so the rest is offered again from where it
        // stopped.
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}
}  // namespace

CsvTrace::~CsvTrace() {
    if (fd_ < 0) return;
    ::close(fd_);
    if (!in_place_) ::unlink(temp_.c_str());
}

std::string CsvTrace::open(const std::string& target) {
    namespace fs = std::filesystem;
    target_ = target;
    buffer_.resize(kBufferBytes);
    std::error_code ec;
    const fs::file_status st = fs::status(target, ec);  // through symbolic links
    if (fs::exists(st) && !fs::is_regular_file(st)) {
        // A device or a pipe (/dev/null, /dev/stdout): written in place, never replaced.
        fd_ = ::open(target.c_str(), kOpenFlags);
        if (fd_ < 0) return "cannot write " + target + ": " + std::strerror(errno);
        in_place_ = true;
        return "";
    }
    // A symbolic link keeps pointing at the new trace.
    destination_ = fs::is_symlink(target, ec) ? fs::weakly_canonical(target, ec).string() : target;
    const fs::path d(destination_);
    const fs::path dir = d.parent_path().empty() ? fs::path(".") : d.parent_path();
    // For out/run.csv the pattern is out/.run.csv.XXXXXX, in the destination's own folder, so that
    // the later rename stays within one file system.
    std::string pattern = (dir / ("." + d.filename().string() + ".XXXXXX")).string();
    fd_ = ::mkstemp(pattern.data());
    if (fd_ < 0) return "cannot write " + target + ": " + std::strerror(errno);
    temp_ = pattern;
#if defined(_WIN32)
    _setmode(fd_, O_BINARY);
#else
    ::fchmod(fd_, 0644);
#endif
    // Done only once the temporary file exists, so a folder that refuses it leaves the older trace
    // alone.
    if (fs::is_regular_file(d, ec)) fs::remove(d, ec);
    return "";
}

void CsvTrace::reserve(std::size_t bytes) {
    if (buffer_.size() < bytes) buffer_.resize(bytes);
}

void CsvTrace::begin(const std::vector<std::string>& names) {
    names_ = names;
    std::string header = "time";
    for (const auto& n : names) header += "," + n;
    header += "\n";
    // With 3 names a row needs at most 25 * 4 + 1 = 101 bytes. row() relies on this bound and does
    // not check to_chars for lack of space, so its values must not outnumber the names.
    row_bytes_ = kNumberBytes * (names.size() + 1) + 1;
    reserve(std::max(header.size(), row_bytes_) * 2);
    std::memcpy(buffer_.data() + committed_, header.data(), header.size());
    committed_ = committed_ + header.size();
}

void CsvTrace::row(double t, std::span<const double> values) {
    const auto t0 = std::chrono::steady_clock::now();
    if (buffer_.size() - committed_ < row_bytes_) flush();
    char* p = buffer_.data() + committed_;
    char* const end = buffer_.data() + buffer_.size();
    p = std::to_chars(p, end, t).ptr;
    for (double v : values) {
        *p++ = ',';
        p = std::to_chars(p, end, v).ptr;
    }
    *p++ = '\n';
    // Moved only after the line break is in place, so a flush from finish_from_signal in the
    // middle of a row leaves the unfinished line out.
    committed_ = static_cast<std::size_t>(p - buffer_.data());
    ++rows_;
    write_seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool CsvTrace::flush() noexcept {
    const std::size_t n = committed_;
    if (write_errno_ == 0 && !write_all(fd_, buffer_.data(), n)) write_errno_ = errno;
    // Emptied even after a failed write: those rows are lost, but the next one still has room and
    // the run goes on.
    committed_ = 0;
    return write_errno_ == 0;
}

std::string CsvTrace::finish(const std::string& incomplete_reason) {
    if (fd_ < 0) return "";
    const auto t0 = std::chrono::steady_clock::now();
    if (!incomplete_reason.empty()) {
        std::string line = "# incomplete: " + incomplete_reason;
        for (char& c : line)
            if (c == '\n') c = ' ';
        line += "\n";
        flush();
        if (write_errno_ == 0 && !write_all(fd_, line.data(), line.size())) write_errno_ = errno;
    }
    flush();
    // close can report a write error too. With fd_ then at -1 the destructor and a second finish
    // do nothing, so a failed trace's temporary file has to be removed below.
    if (::close(fd_) != 0 && write_errno_ == 0) write_errno_ = errno;
    fd_ = -1;
    write_seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (write_errno_ != 0) {
        if (!in_place_) ::unlink(temp_.c_str());
        return "cannot write " + target_ + ": " + std::strerror(write_errno_);
    }
    if (in_place_) return "";
    std::error_code ec;
    std::filesystem::rename(temp_, destination_, ec);  // replaces a file that appeared meanwhile, on Windows too
    if (ec) {
        ::unlink(temp_.c_str());
        return "cannot write " + target_ + ": " + ec.message();
    }
    return "";
}

// Works from strings and a buffer that already exist and goes straight to write, close and rename,
// since a signal handler must not allocate memory.
void CsvTrace::finish_from_signal(const char* incomplete_reason) noexcept {
    if (fd_ < 0) return;
    flush();
    static const char mark[] = "# incomplete: ";
    write_all(fd_, mark, sizeof mark - 1);
    write_all(fd_, incomplete_reason, std::strlen(incomplete_reason));
    write_all(fd_, "\n", 1);
    ::close(fd_);
    fd_ = -1;
    if (!in_place_) ::rename(temp_.c_str(), destination_.c_str());
}

}  // namespace zelsim
