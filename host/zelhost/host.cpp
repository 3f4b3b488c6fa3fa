/*
 * Reads the manifest at most once per Host, decides whether a plug-in argument is a name or a
 * path, and sets up crash messages.
 */
#include "host.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform.hpp"

namespace zelhost::tool {

const Manifest* Host::manifest(bool required) {
    if (!manifest_tried_) {
        // Set before the attempt, so a failed read is not repeated; its message is kept for a
        // later required call.
        manifest_tried_ = true;
        try {
            manifest_ = manifest_path.empty() ? Manifest::load_default() : Manifest::load_list(manifest_path);
        } catch (const LoadError& e) {
            manifest_error_ = e.what();
        }
    }
    if (!manifest_ && required) throw LoadError(LoadCode::BadManifest, manifest_error_);
    return manifest_ ? &*manifest_ : nullptr;
}

std::unique_ptr<Plugin> Host::load(const std::string& plugin_name, Plugin::OnMismatch on_mismatch) {
    std::error_code ec;
    const bool is_file = std::filesystem::exists(plugin_name, ec);
    // With no such file on disk, "pump" is a name, while "pump.so" and "./pump" are paths.
    const bool is_name = !is_file && plugin_name.find('/') == std::string::npos && plugin_name.find('.') == std::string::npos;
    return Plugin::load(plugin_name, manifest(is_name), on_mismatch);
}

void report_crashes_of(const std::string& plugin_name, const std::string& activity) {
    // Line buffering gets finished lines out before a crash.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    install_crash_reporter(plugin_name + ": ", 0);
    set_activity(activity);
}

}  // namespace zelhost::tool
