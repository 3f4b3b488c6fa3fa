// What every zelhost command shares: the options given before the command's
// name, the manifest (read once, when first needed) and loading a plug-in.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "loader.hpp"

namespace zelhost::tool {

// A command line that names something wrongly (exit_code::kUsage).
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Host {
public:
    std::string manifest_path;  // every --manifest, as one list (Manifest::load_list); "": $ZELHOST_MANIFEST, else beside the tool
    std::string argv0;          // how the tool was started

    // The manifest, read at the first call. A missing or malformed one throws
    // LoadError(BadManifest) when `required`, else gives null.
    const Manifest* manifest(bool required);
    // A plug-in by path or deliverable name: a name needs the manifest; a path
    // uses it when there is one.
    std::unique_ptr<Plugin> load(const std::string& plugin_name, Plugin::OnMismatch on_mismatch = Plugin::OnMismatch::Refuse);

private:
    std::optional<Manifest> manifest_;
    bool manifest_tried_ = false;
    std::string manifest_error_;
};

// inspect and eval: a plug-in that crashes in registration or in a method ends
// this process with a message naming `activity` and exit_code::kCrashed, not by
// the signal.
void report_crashes_of(const std::string& plugin_name, const std::string& activity);

}  // namespace zelhost::tool
