// A command line run as a shell runs it, for the tests that drive zelhost
// and its scripts from outside: the exit status and everything written to
// stdout and stderr (merged, in order).
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zeltest {

struct CommandResult {
    int exit = -1;  // -1: it could not be started or did not exit (a signal)
    std::string output;
};

// `sh -c CMD 2>&1`.
inline CommandResult run_command(const std::string& cmd) {
    CommandResult r;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf{};
    while (std::fgets(buf.data(), buf.size(), p)) r.output += buf.data();
    const int status = pclose(p);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

#if defined(ZELHOST) && defined(ZEL_BUILD_MANIFEST)
// zelhost with the build's manifest; ARGS as a shell splits them.
inline CommandResult run_zelhost(const std::string& args) {
    return run_command(std::string(ZELHOST) + " --manifest " + ZEL_BUILD_MANIFEST + " " + args);
}
#endif

// A whole file's bytes ("" when it cannot be read).
inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A scratch folder of one test, removed with everything in it at its end.
class Folder {
public:
    Folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zel-test.XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Writes the file and returns its path.
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(path_ / name) << text;
        return (path_ / name).string();
    }
    std::string read(const std::string& name) const { return slurp(path_ / name); }

private:
    std::filesystem::path path_;
};

}  // namespace zeltest
