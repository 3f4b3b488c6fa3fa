// Checks of the Windows deliverables, run on the build machine.
//
//   zelwin pe --objdump <x86_64-w64-mingw32-objdump> --manifest <plugins/manifest.json>
//       Reads the export and import tables of every plug-in the manifest names
//       (objdump -p) and enforces the shape of a deliverable: a PE32+ DLL that
//       exports exactly zelFunction, imports ne_bld.dll, imports the allocator
//       library exactly when the component has parameters, and otherwise only
//       the C runtime and system DLLs. Every *.zelw64 beside the manifest must
//       be named in it.
//
//   zelwin compare --native <a.json> --windows <b.json> [--max-ulps N] [--ignore key]...
//       Compares two JSON documents that describe the same plug-in on both
//       platforms: structure, strings, integers and booleans identical;
//       floating-point numbers bit-equal, or, where both are finite, non-zero
//       and of one sign, at most N ulps apart (default 0). Signed zeros and
//       infinities must match exactly. --ignore skips what differs by platform
//       (the file name): a key wherever it occurs, or, starting with "$", one
//       path such as $.file. Prints one line per numeric difference and a
//       summary.
//
//   zelwin names --manifest <manifest.json>
//       The deliverable names of a manifest, one per line.
//
//   zelwin points --inspect <zelhost inspect --json output> [--count K]
//       K fixed evaluation points for the plug-in (default 20), one line each:
//       the --param and --x arguments of zelhost eval. They are the same on
//       every run and platform: moderate values, large values (angles of many
//       turns), tiny values, all zero without parameters (the guarded
//       substitutes), and parameters of both signs.
#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

std::string join(const std::vector<std::string>& words, char separator) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += separator;
        out += words[i];
    }
    return out;
}

// ---------------------------------------------------------------- pe ----

struct PeTables {
    std::string format;
    bool pe32plus = false;
    bool dll = false;
    long export_address_count = -1;
    std::vector<std::string> exports;
    std::map<std::string, std::vector<std::string>> imports;  // lower-case DLL name -> member names
};

bool run_objdump(const std::string& objdump, const fs::path& file, std::string& out) {
    const std::string cmd = "'" + objdump + "' -p '" + file.string() + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return false;
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    return pclose(p) == 0;
}

PeTables parse_objdump(const std::string& text) {
    PeTables t;
    std::istringstream in(text);
    std::string line;
    enum class Block { None, Characteristics, Imports, ExportCounts, ExportNames } block = Block::None;
    std::string dll;
    while (std::getline(in, line)) {
        const std::string s = trim(line);
        if (s.empty()) {
            if (block != Block::ExportCounts) block = Block::None;
            continue;
        }
        if (auto k = line.find("file format "); k != std::string::npos && t.format.empty()) {
            t.format = trim(line.substr(k + 12));
            continue;
        }
        if (starts_with(s, "Characteristics")) {
            block = Block::Characteristics;
            continue;
        }
        if (starts_with(s, "Magic")) {
            t.pe32plus = s.find("(PE32+)") != std::string::npos;
            block = Block::None;
            continue;
        }
        if (starts_with(s, "DLL Name:")) {
            dll = lower(trim(s.substr(9)));
            t.imports[dll];
            block = Block::Imports;
            continue;
        }
        if (starts_with(s, "Number in:")) {
            block = Block::ExportCounts;
            continue;
        }
        if (starts_with(s, "[Ordinal/Name Pointer] Table")) {
            block = Block::ExportNames;
            continue;
        }
        switch (block) {
        case Block::Characteristics:
            if (s == "DLL") t.dll = true;
            break;
        case Block::Imports:
            if (!starts_with(s, "vma:")) {
                // "<vma> <hint> <name>" or "<vma> <ordinal> <ordinal>" for an import by number
                std::istringstream w(s);
                std::string vma, hint, name;
                w >> vma >> hint >> name;
                t.imports[dll].push_back(name.empty() ? "<ordinal " + hint + ">" : name);
            }
            break;
        case Block::ExportCounts:
            if (starts_with(s, "Export Address Table")) {
                t.export_address_count = std::stol(trim(s.substr(20)), nullptr, 16);
                block = Block::None;
            }
            break;
        case Block::ExportNames: {
            const auto close = s.find(']');
            if (s[0] == '[' && close != std::string::npos) t.exports.push_back(trim(s.substr(close + 1)));
            break;
        }
        case Block::None:
            break;
        }
    }
    return t;
}

// What the builder library offers; a plug-in may import any of these.
const std::set<std::string> kNeBldNames = {
    "ne_builder_add_group",         "ne_eqn_group_set_zc_ranges", "ne_eqn_group_set_zc_types",
    "ne_eqn_group_set_assert_info", "ne_eqn_group_add_equation",  "ne_eqn_add_range",
    "ne_eqn_set_switched_linear",   "ne_eqn_set_param_method",    "ne_eqn_set_method",
    "ne_eqn_group_set_method_size", "ne_eqn_group_set_method",    "ne_eqn_group_set_setup_cleanup_fcn",
    "ne_eqn_get_parameter",
};
const std::set<std::string> kAllocatorNames = {"vql_calloc", "vql_free"};
constexpr const char* kNeBld = "ne_bld.dll";
constexpr const char* kAllocator = "orvane_common_foundation_core_util.dll";

// The C runtime and the system DLLs every Windows program may rely on.
bool is_runtime_or_system(const std::string& dll) {
    static const std::set<std::string> names = {"kernel32.dll", "msvcrt.dll", "ucrtbase.dll", "ntdll.dll"};
    return names.count(dll) > 0 || starts_with(dll, "api-ms-win-crt-") || starts_with(dll, "api-ms-win-core-");
}

std::vector<std::string> deliverable_faults(const PeTables& t, bool has_parameters) {
    std::vector<std::string> f;
    if (t.format != "pei-x86-64") f.push_back("file format is '" + t.format + "', not pei-x86-64");
    if (!t.pe32plus) f.push_back("not a PE32+ image");
    if (!t.dll) f.push_back("not a DLL");
    if (t.exports.size() != 1 || t.exports[0] != "zelFunction" || t.export_address_count != 1) {
        std::string names;
        for (const auto& e : t.exports) names += " " + e;
        f.push_back("exports must be exactly zelFunction; found " + std::to_string(t.exports.size()) +
                    " name(s):" + names + " and " + std::to_string(t.export_address_count) + " address(es)");
    }
    if (!t.imports.count(kNeBld)) f.push_back(std::string("does not import ") + kNeBld);
    const bool allocator = t.imports.count(kAllocator) > 0;
    if (has_parameters && !allocator) f.push_back(std::string("has parameters but does not import ") + kAllocator);
    if (!has_parameters && allocator) f.push_back(std::string("has no parameters but imports ") + kAllocator);
    for (const auto& [dll, names] : t.imports) {
        if (dll == kNeBld) {
            for (const auto& n : names)
                if (!kNeBldNames.count(n)) f.push_back("imports " + n + " from " + dll + ", which it does not offer");
        } else if (dll == kAllocator) {
            for (const auto& n : names)
                if (!kAllocatorNames.count(n)) f.push_back("imports " + n + " from " + dll + ", which it does not offer");
            for (const auto& n : kAllocatorNames)
                if (std::find(names.begin(), names.end(), n) == names.end())
                    f.push_back("imports the allocator without " + n);
        } else if (!is_runtime_or_system(dll)) {
            f.push_back("imports " + dll + ", which is neither a host library nor the C runtime or a system DLL");
        }
    }
    return f;
}

int cmd_pe(const std::vector<std::string>& args) {
    std::string objdump = "x86_64-w64-mingw32-objdump", manifest_path;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--objdump") objdump = args[i + 1];
        else if (args[i] == "--manifest") manifest_path = args[i + 1];
        else {
            std::cerr << "zelwin pe: unknown option " << args[i] << "\n";
            return 2;
        }
    }
    std::ifstream in(manifest_path);
    if (!in) {
        std::cerr << "zelwin pe: cannot read " << manifest_path << "\n";
        return 2;
    }
    const json manifest = json::parse(in);
    const fs::path dir = fs::path(manifest_path).parent_path();
    int failures = 0;
    std::set<std::string> named;
    for (const auto& p : manifest.at("plugins")) {
        const std::string file = p.at("file").get<std::string>();
        const std::string name = p.at("name").get<std::string>();
        named.insert(file);
        const bool has_parameters = !p.at("parameters").empty();
        std::vector<std::string> faults;
        std::string text;
        if (!fs::exists(dir / file)) faults.push_back("file " + file + " is missing");
        else if (!run_objdump(objdump, dir / file, text)) faults.push_back("objdump failed: " + trim(text));
        else faults = deliverable_faults(parse_objdump(text), has_parameters);
        if (faults.empty()) {
            std::cout << "ok   " << name << " (" << file << ")\n";
        } else {
            ++failures;
            for (const auto& f : faults) std::cout << "FAIL " << name << " (" << file << "): " << f << "\n";
        }
    }
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ".zelw64" && !named.count(e.path().filename().string())) {
            ++failures;
            std::cout << "FAIL " << e.path().filename().string() << ": not named in the manifest\n";
        }
    }
    if (named.empty()) {
        std::cout << "FAIL the manifest names no plug-in\n";
        ++failures;
    }
    std::cout << (failures ? "pe check failed: " + std::to_string(failures) + " plug-in(s)\n"
                           : "pe check passed: " + std::to_string(named.size()) + " plug-in(s)\n");
    return failures ? 1 : 0;
}

// ----------------------------------------------------------- compare ----

struct Comparison {
    int64_t max_ulps = 0;
    std::set<std::string> ignore;  // keys, or paths starting with "$"
    std::string label = "$";       // printed in place of the root "$"
    int mismatches = 0;
    int64_t worst = 0;
    std::size_t numbers = 0, differing = 0;
    std::ostringstream report;

    void fail(const std::string& path, const std::string& what) {
        ++mismatches;
        report << "MISMATCH " << label << path.substr(1) << ": " << what << "\n";
    }
};

// Distance in units in the last place of two finite doubles of one sign.
int64_t ulps_apart(double a, double b) {
    const auto ia = std::bit_cast<int64_t>(a), ib = std::bit_cast<int64_t>(b);
    return ia > ib ? ia - ib : ib - ia;
}

std::string show(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g (0x%016llx)", v, static_cast<unsigned long long>(std::bit_cast<uint64_t>(v)));
    return buf;
}

void compare_numbers(Comparison& c, const std::string& path, double a, double b) {
    ++c.numbers;
    if (std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b)) return;
    const bool comparable = std::isfinite(a) && std::isfinite(b) && a != 0.0 && b != 0.0 && std::signbit(a) == std::signbit(b);
    const int64_t d = comparable ? ulps_apart(a, b) : -1;
    if (d < 0 || d > c.max_ulps) {
        c.fail(path, "native " + show(a) + ", windows " + show(b) + (d < 0 ? "" : ", " + std::to_string(d) + " ulps"));
        return;
    }
    ++c.differing;
    if (d > c.worst) c.worst = d;
    c.report << "ULPS " << d << " " << path << ": native " << show(a) << ", windows " << show(b) << "\n";
}

void compare_json(Comparison& c, const std::string& path, const json& a, const json& b) {
    if (c.ignore.count(path)) return;
    const bool na = a.is_number(), nb = b.is_number();
    if (na && nb && (a.is_number_float() || b.is_number_float())) {
        compare_numbers(c, path, a.get<double>(), b.get<double>());
        return;
    }
    if (a.type() != b.type() && !(na && nb)) {
        c.fail(path, "native " + a.dump() + ", windows " + b.dump());
        return;
    }
    if (a.is_object()) {
        for (auto it = a.begin(); it != a.end(); ++it) {
            if (c.ignore.count(it.key())) continue;
            if (!b.contains(it.key())) c.fail(path + "." + it.key(), "missing on windows");
            else compare_json(c, path + "." + it.key(), it.value(), b.at(it.key()));
        }
        for (auto it = b.begin(); it != b.end(); ++it)
            if (!c.ignore.count(it.key()) && !a.contains(it.key())) c.fail(path + "." + it.key(), "missing natively");
    } else if (a.is_array()) {
        if (a.size() != b.size()) {
            c.fail(path, "native has " + std::to_string(a.size()) + " elements, windows " + std::to_string(b.size()));
            return;
        }
        for (std::size_t i = 0; i < a.size(); ++i) compare_json(c, path + "[" + std::to_string(i) + "]", a[i], b[i]);
    } else if (a != b) {
        c.fail(path, "native " + a.dump() + ", windows " + b.dump());
    }
}

// ------------------------------------------------------------ points ----

int cmd_names(const std::vector<std::string>& args) {
    if (args.size() != 2 || args[0] != "--manifest") {
        std::cerr << "usage: zelwin names --manifest <manifest.json>\n";
        return 2;
    }
    std::ifstream in(args[1]);
    if (!in) {
        std::cerr << "zelwin names: cannot read " << args[1] << "\n";
        return 2;
    }
    const json manifest = json::parse(in);
    for (const auto& p : manifest.at("plugins")) std::cout << p.at("name").get<std::string>() << "\n";
    return 0;
}

// A fixed 64-bit LCG: the same points on every platform and run.
struct Lcg {
    uint64_t state;
    double uniform(double lo, double hi) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return lo + (hi - lo) * (static_cast<double>(state >> 11) * 0x1.0p-53);
    }
};

std::string number(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

int cmd_points(const std::vector<std::string>& args) {
    std::string inspect;
    int count = 20;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--inspect") inspect = args[i + 1];
        else if (args[i] == "--count") count = std::stoi(args[i + 1]);
        else {
            std::cerr << "zelwin points: unknown option " << args[i] << "\n";
            return 2;
        }
    }
    std::ifstream in(inspect);
    if (!in) {
        std::cerr << "zelwin points: cannot read " << inspect << "\n";
        return 2;
    }
    const json d = json::parse(in);
    const int n = d.at("N").get<int>();
    struct Family {
        double x_lo, x_hi, p_lo, p_hi;
        bool params;
    };
    static constexpr Family families[] = {
        {-2.0, 2.0, 0.5, 3.0, true},      // moderate
        {-60.0, 60.0, 0.05, 20.0, true},  // large: angles of many turns, wide parameter range
        {-1e-3, 1e-3, 0.5, 3.0, true},    // tiny
        {0.0, 0.0, 0.0, 0.0, false},      // all zero, parameters missing
        {-2.0, 2.0, -3.0, 3.0, true},     // parameters of both signs
    };
    // Seeded by the component's name, so each plug-in gets its own points.
    uint64_t seed = 1469598103934665603ULL;
    for (char ch : d.at("plugin").get<std::string>()) seed = (seed ^ static_cast<unsigned char>(ch)) * 1099511628211ULL;
    Lcg rng{seed};
    for (int k = 0; k < count; ++k) {
        const Family& f = families[static_cast<std::size_t>(k) % std::size(families)];
        std::vector<std::string> words;
        if (f.params)
            for (const auto& p : d.at("parameters")) {
                std::vector<std::string> values;
                for (int c = 0; c < p.at("count").get<int>(); ++c) values.push_back(number(rng.uniform(f.p_lo, f.p_hi)));
                words.push_back("--param");
                words.push_back(p.at("name").get<std::string>() + "=" + join(values, ','));
            }
        for (int i = 0; i < n; ++i) {
            words.push_back("--x");
            words.push_back(std::to_string(i) + "=" + number(rng.uniform(f.x_lo, f.x_hi)));
        }
        std::cout << join(words, ' ') << "\n";
    }
    return 0;
}

// JSON from a file; a Windows program's text output may carry CR LF.
bool load_json(const std::string& path, json& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "zelwin compare: cannot read " << path << "\n";
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    out = json::parse(ss.str(), nullptr, false);
    if (out.is_discarded()) {
        std::cerr << "zelwin compare: " << path << " is not JSON\n";
        return false;
    }
    return true;
}

int cmd_compare(const std::vector<std::string>& args) {
    Comparison c;
    std::string native, windows;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--native") native = args[i + 1];
        else if (args[i] == "--windows") windows = args[i + 1];
        else if (args[i] == "--max-ulps") c.max_ulps = std::stoll(args[i + 1]);
        else if (args[i] == "--ignore") c.ignore.insert(args[i + 1]);
        else if (args[i] == "--label") c.label = args[i + 1];
        else {
            std::cerr << "zelwin compare: unknown option " << args[i] << "\n";
            return 2;
        }
    }
    json a, b;
    if (!load_json(native, a) || !load_json(windows, b)) return 2;
    compare_json(c, "$", a, b);
    std::cout << c.report.str();
    std::cout << (c.mismatches ? "DIFFERENT " : "same ") << (c.label == "$" ? native : c.label) << ": " << c.numbers
              << " numbers, " << c.differing << " within " << c.max_ulps << " ulps (worst " << c.worst << "), "
              << c.mismatches << " mismatches\n";
    return c.mismatches ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "pe") return cmd_pe({args.begin() + 1, args.end()});
    if (!args.empty() && args[0] == "compare") return cmd_compare({args.begin() + 1, args.end()});
    if (!args.empty() && args[0] == "names") return cmd_names({args.begin() + 1, args.end()});
    if (!args.empty() && args[0] == "points") return cmd_points({args.begin() + 1, args.end()});
    std::cerr << "usage: zelwin pe --objdump <objdump> --manifest <manifest.json>\n"
                 "       zelwin compare --native <a.json> --windows <b.json> [--max-ulps N] [--ignore key|$.path]...\n"
                 "       zelwin names --manifest <manifest.json>\n"
                 "       zelwin points --inspect <inspect.json> [--count K]\n";
    return 2;
}
