// Reading build/plugins/manifest.json.
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "zelhost/loader.hpp"
#include "zelhost/platform.hpp"

namespace fs = std::filesystem;

namespace zelhost {

int32_t ManifestEntry::block_length() const {
    int32_t n = 0;
    for (const auto& p : parameters) n += p.count;
    return n;
}
std::string ManifestEntry::variable_name(int32_t index) const {
    for (const auto& v : variables)
        if (v.index == index) return v.name;
    return "";
}
const ManifestParameter* ManifestEntry::parameter(const std::string& name) const {
    for (const auto& p : parameters)
        if (p.name == name) return &p;
    return nullptr;
}

Manifest Manifest::load(const fs::path& file) {
    std::ifstream in(file);
    if (!in) throw LoadError(LoadCode::BadManifest, "cannot read manifest " + file.string() +
                                                 " (name one with --manifest FILE or $ZELHOST_MANIFEST)");
    Manifest m;
    m.file = file;
    try {
        const auto j = nlohmann::json::parse(in);
        for (const auto& e : j.at("plugins")) {
            ManifestEntry d;
            d.name = e.at("name").get<std::string>();
            d.component = e.at("component").get<std::string>();
            d.subsystem = e.value("subsystem", "");
            d.uuid = e.value("uuid", "");
            d.file = e.at("file").get<std::string>();
            d.path = file.parent_path() / d.file;
            d.n = e.value("N", 0);
            d.highest_index_read = e.value("highest_index_read", -1);
            for (const auto& v : e.value("variables", nlohmann::json::array()))
                d.variables.push_back({v.at("index").get<int32_t>(), v.at("name").get<std::string>()});
            for (const auto& p : e.value("parameters", nlohmann::json::array()))
                d.parameters.push_back({p.at("name").get<std::string>(), p.value("count", 1), p.value("slot", 0)});
            for (const auto& q : e.value("equations", nlohmann::json::array())) {
                ManifestEquation eq;
                eq.form = q.at("form").get<std::string>();
                for (const auto& v : q.value("derivatives", nlohmann::json::array())) eq.derivatives.push_back(v.get<int32_t>());
                d.equations.push_back(std::move(eq));
            }
            d.modes = e.value("modes", 0);
            d.zero_crossings = e.value("zero_crossings", 0);
            d.assertions = e.value("assertions", 0);
            m.entries.push_back(std::move(d));
        }
    } catch (const nlohmann::json::exception& ex) {
        throw LoadError(LoadCode::BadManifest, "malformed manifest " + file.string() + ": " + ex.what());
    }
    return m;
}

fs::path Manifest::default_path() {
    if (const char* env = std::getenv("ZELHOST_MANIFEST"); env != nullptr && *env != '\0') return env;
    // The documented place, whether or not it exists, so that a missing
    // manifest is reported where it was looked for.
    const fs::path exe = executable_path();
    if (!exe.empty()) return exe.parent_path().parent_path() / "plugins" / "manifest.json";
    return fs::path("plugins") / "manifest.json";
}

Manifest Manifest::load_default() { return load(default_path()); }

const ManifestEntry* Manifest::by_name(const std::string& deliverable) const {
    for (const auto& e : entries)
        if (e.name == deliverable) return &e;
    return nullptr;
}

const ManifestEntry* Manifest::by_file(const fs::path& plugin_file) const {
    std::error_code ec;
    const fs::path want = fs::weakly_canonical(plugin_file, ec);
    for (const auto& e : entries) {
        std::error_code ec2;
        if (fs::weakly_canonical(e.path, ec2) == want && !ec && !ec2) return &e;
    }
    return nullptr;
}

}  // namespace zelhost
