// Reading build/plugins/manifest.json.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "loader.hpp"
#include "platform.hpp"

namespace fs = std::filesystem;

namespace zelhost {

// The sum of the elements, not the number of parameters: counts 1, 3 and 1 give 5. It reads the
// counts and ignores the slots, and an entry without parameters gives 0.
int32_t ManifestEntry::block_length() const {
    int32_t n = 0;
    for (const auto& p : parameters) n += p.count;
    return n;
}
// The search compares the stored index field, not the position in the table, so the table may be
// sparse or in any order; the first match wins.
std::string ManifestEntry::variable_name(int32_t index) const {
    for (const auto& v : variables)
        if (v.index == index) return v.name;
    return "";
}
// The pointer goes into this entry's own vector: it is valid only while the entry lives and its
// parameters are not changed.
const ManifestParameter* ManifestEntry::parameter(const std::string& name) const {
    for (const auto& p : parameters)
        if (p.name == name) return &p;
    return nullptr;
}

namespace {

// The integer fields of the entries, where present, are integers within int32
// (a float such as 1e30 would not convert): "plugins[3].N: expected an integer ...".
void require_int32_fields(const nlohmann::json& root, const fs::path& file) {
    // The 64-bit read alone would let a huge unsigned number through: 18446744073709551615
    // converts to -1, which is in range. The separate unsigned test rejects it. The path in
    // `where` leads the reader to the exact field.
    auto require = [&](const nlohmann::json& v, const std::string& where) {
        if (!v.is_number_integer() || v.get<int64_t>() < INT32_MIN || v.get<int64_t>() > INT32_MAX ||
            (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)))
            throw LoadError(LoadCode::BadManifest, "malformed manifest " + file.string() + ": " + where +
                                                       ": expected an integer within 32 bits, got " + v.dump());
    };
    // An absent key passes, because the reader has a default for it or reports it as missing
    // itself.
    auto fields = [&](const nlohmann::json& obj, const std::string& where, std::initializer_list<const char*> keys) {
        if (!obj.is_object()) return;  // reported by the reader
        for (const char* k : keys)
            if (const auto it = obj.find(k); it != obj.end()) require(*it, where + "." + k);
    };
    // A root of the wrong shape returns quietly here; the at("plugins") or the loop in
    // Manifest::load then deals with it.
    const auto plugins = root.find("plugins");
    if (!root.is_object() || plugins == root.end() || !plugins->is_array()) return;
    for (std::size_t i = 0; i < plugins->size(); ++i) {
        const auto& e = (*plugins)[i];
        const std::string at = "plugins[" + std::to_string(i) + "]";
        fields(e, at, {"N", "highest_index_read", "modes", "zero_crossings", "assertions"});
        if (!e.is_object()) continue;
        // One key set serves all three lists, since a key that an item does not have is skipped. A
        // bad count in the second parameter of the first entry is reported as
        // plugins[0].parameters[1].count.
        for (const char* list : {"variables", "parameters", "equations"}) {
            const auto l = e.find(list);
            if (l == e.end() || !l->is_array()) continue;
            for (std::size_t k = 0; k < l->size(); ++k) {
                const auto& item = (*l)[k];
                const std::string w = at + "." + list + "[" + std::to_string(k) + "]";
                fields(item, w, {"index", "count", "slot"});
                if (!item.is_object()) continue;
                if (const auto d = item.find("derivatives"); d != item.end() && d->is_array())
                    for (std::size_t j = 0; j < d->size(); ++j) require((*d)[j], w + ".derivatives[" + std::to_string(j) + "]");
            }
        }
    }
}

}  // namespace

// Builds the manifest in a local object, so a throw at any point leaves the caller with nothing
// half read.
Manifest Manifest::load(const fs::path& file) {
    // Only a regular file of bounded size: a FIFO or a device would block or never end.
    constexpr std::uintmax_t kMaxManifestBytes = std::uintmax_t{64} << 20;
    std::error_code ec;
    // This test must come before the stream is opened, since opening a FIFO can already block. A
    // missing file passes it and is reported by the failed open below.
    if (fs::exists(file, ec) && !fs::is_regular_file(file, ec))
        throw LoadError(LoadCode::BadManifest, "cannot read manifest " + file.string() + ": not a regular file");
    // A file of exactly 64 MiB is still accepted. When the size cannot be read, the test is
    // skipped and the open decides.
    if (const auto size = fs::file_size(file, ec); !ec && size > kMaxManifestBytes)
        throw LoadError(LoadCode::BadManifest, "cannot read manifest " + file.string() + ": larger than " +
                                                   std::to_string(kMaxManifestBytes >> 20) + " MiB");
    std::ifstream in(file);
    if (!in) throw LoadError(LoadCode::BadManifest, "cannot read manifest " + file.string() +
                                                 " (name one with --manifest FILE or $ZELHOST_MANIFEST)");
    Manifest m;
    m.file = file;
    m.files = {file};
    try {
        const auto j = nlohmann::json::parse(in);
        // Must run before the entries are read: the JSON library converts a float to an integer
        // without complaint, so the reads below would not notice one. Its LoadError passes through
        // the catch, which takes only the library's own exceptions.
        require_int32_fields(j, file);
        for (const auto& e : j.at("plugins")) {
            ManifestEntry d;
            d.name = e.at("name").get<std::string>();
            d.component = e.at("component").get<std::string>();
            d.subsystem = e.value("subsystem", "");
            d.uuid = e.value("uuid", "");
            d.file = e.at("file").get<std::string>();
            // The plug-in file is taken relative to the manifest's directory, not the working
            // directory: build/plugins/manifest.json with file "a.so" gives build/plugins/a.so. An
            // absolute file replaces the directory.
            d.path = file.parent_path() / d.file;
            d.manifest_file = file;
            // The defaults are the values that mean "not given": 0 for an N the component does not
            // fix, -1 for no highest index.
            d.n = e.value("N", 0);
            d.highest_index_read = e.value("highest_index_read", -1);
            // The braces fill ManifestVariable by position, so their order must follow the
            // struct's fields; two strings swapped here would still compile. The same holds for
            // the parameters below.
            for (const auto& v : e.value("variables", nlohmann::json::array()))
                d.variables.push_back({v.at("index").get<int32_t>(), v.at("name").get<std::string>(),
                                       v.value("kind", ""), v.value("direction", ""), v.value("unit", ""),
                                       v.value("meaning", ""), v.value("nominal", 1.0)});
            for (const auto& p : e.value("parameters", nlohmann::json::array()))
                d.parameters.push_back({p.at("name").get<std::string>(), p.value("count", 1), p.value("slot", 0),
                                        p.value("unit", ""), p.value("meaning", ""), p.value("read", true)});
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
        // Syntax errors, missing required keys and wrong types all arrive here and leave as
        // BadManifest, so callers handle one exception type.
        throw LoadError(LoadCode::BadManifest, "malformed manifest " + file.string() + ": " + ex.what());
    }
    return m;
}

fs::path Manifest::default_path() {
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("ZELHOST_MANIFEST"); env != nullptr && *env != '\0') return env;
    // The documented place, whether or not it exists, so that a missing
    // manifest is reported where it was looked for.
    const fs::path exe = executable_path();
    // Goes up two levels from the executable: /b/bin/tool gives /b/plugins/manifest.json.
    if (!exe.empty()) return exe.parent_path().parent_path() / "plugins" / "manifest.json";
    return fs::path("plugins") / "manifest.json";
}

Manifest Manifest::load_default() {
    // The variable is read here as well because its value may be a list, which load() would take
    // for one file name.
    if (const char* env = std::getenv("ZELHOST_MANIFEST"); env != nullptr && *env != '\0') return load_list(env);
    return load(default_path());
}

std::vector<std::string> Manifest::split_list(const std::string& list) {
    std::vector<std::string> files;
    std::size_t a = 0;
    // Empty pieces are kept so that load_list can refuse them: "a.json" followed by a separator
    // gives "a.json" and "", and an empty string gives one empty piece.
    for (std::size_t b; (b = list.find(kListSeparator, a)) != std::string::npos; a = b + 1) files.push_back(list.substr(a, b - a));
    files.push_back(list.substr(a));
    return files;
}

// Several manifests as one: a deliverable listed by two of them is refused,
// naming both files, and so is a file named twice.
Manifest Manifest::load_list(const std::string& list) {
    Manifest all;
    for (const std::string& f : split_list(list)) {
        if (f.empty())
            throw LoadError(LoadCode::BadManifest, "the manifest list \"" + list + "\" has an empty entry (files are separated by '" +
                                                       std::string(1, kListSeparator) + "')");
        Manifest m = load(f);
        std::error_code ec;
        // Compares resolved paths, so two spellings of one file are caught. The new file joins
        // all.files only at the end of the pass, so it is never compared with itself.
        for (const auto& earlier : all.files)
            if (fs::weakly_canonical(earlier, ec) == fs::weakly_canonical(m.file, ec))
                throw LoadError(LoadCode::BadManifest, "manifest " + m.file.string() + " is named twice");
        for (auto& e : m.entries) {
            if (const ManifestEntry* d = all.by_name(e.name))
                throw LoadError(LoadCode::BadManifest, "deliverable " + e.name + " is listed by two manifests, " +
                                                           d->manifest_file.string() + " and " + m.file.string() +
                                                           " (each deliverable in one manifest only)");
            // The move comes after the lookup and the message, which still need e.name. The push
            // may also reallocate entries, so a pointer from by_name must not be kept across it.
            all.entries.push_back(std::move(e));
        }
        if (all.file.empty()) all.file = m.file;
        all.files.push_back(m.file);
    }
    return all;
}

std::string Manifest::files_text() const {
    std::string s;
    for (const auto& f : files) s += (s.empty() ? "" : ", ") + f.string();
    return s;
}

// Absolute paths let the list be used from another working directory, for example by a child
// process.
std::string Manifest::absolute_list() const {
    std::string s;
    std::error_code ec;
    for (const auto& f : files) s += (s.empty() ? "" : std::string(1, kListSeparator)) + fs::absolute(f, ec).string();
    return s;
}

// The pointer goes into entries and becomes invalid when that vector grows or the manifest is
// destroyed.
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
        // Links and ".." are resolved on both sides. A path that could not be resolved matches
        // nothing; without the error tests, two failures would compare as equal empty paths.
        if (fs::weakly_canonical(e.path, ec2) == want && !ec && !ec2) return &e;
    }
    return nullptr;
}

}  // namespace zelhost
