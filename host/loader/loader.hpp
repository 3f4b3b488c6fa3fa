// The plug-in loader: loads a deliverable, declares its group on a Recorder
// and gives a typed view of the declaration, with helpers to run setup and to
// call every method (plainly, or with canary-fenced output buffers).
//
// Typical use:
//     zelhost::Manifest m = zelhost::Manifest::load_default();        // build/plugins/manifest.json
//     auto plugin = zelhost::Plugin::load("damping_plugin", &m);      // or a file path
//     zelhost::ParamSet params;  params.set("alpha", {2.0});
//     zelhost::Instance inst(*plugin, params);                        // runs setup; cleanup in ~Instance
//     std::vector<double> x(plugin->n_variables(), 0.0);
//     zelhost::Evaluation ev = zelhost::evaluate(inst, x);            // every method once, fenced
//
// Life of a plug-in as the loader runs it (the contract it relies on):
//  1. The file is opened (dlopen / LoadLibraryW); it must export zelFunction.
//  2. zelFunction is called with an EntryRecord whose host fields hold
//     sentinels and which is fenced by canaries; it must store a non-null
//     register_group into the third field and touch nothing else.
//  3. register_group is called with a fresh Recorder's handle; the Recorder
//     records the declaration and its protocol violations (recorder.hpp).
//  4. Instance runs the SetupFn (when declared) with a ParamSet and keeps the
//     block; its destructor (or release()) runs the CleanupFn once.
//  5. Methods are called with EvalInputs{x, modes, null, null, block}; modes
//     is null for a group without GRP_MODES, the block null without setup.
//
// Output lengths the loader uses for each slot (what the plug-in must write):
//   EQN_DERIV_VALUES        k doubles (k probed at load; the manifest must agree)
//   EQN_PATTERN_1/7/9/11,
//   GRP_PATTERN_15          an IndexList: int32 indices ending with -1, buffer of N+1 int32
//   EQN_RESIDUAL            1 double
//   EQN_RESIDUAL_FLAG       1 byte (value 1);  EQN_DERIV_FLAG 1 byte (value 0)
//   EQN_JAC_VALUES          one double per entry of the slot-7 list
//   EQN_PARAM_LINEAR_COEFFS N doubles, called with the block itself
//   GRP_ZC / GRP_MODES / GRP_ASSERTS  declared size: doubles / int32 / int32
//
// Errors: Plugin::load and Manifest::load throw LoadError (with a code and a
// readable message); nothing else in this header throws except on misuse
// (std::out_of_range for an equation number that does not exist).
// Crashes inside plug-in code are not caught here; tools that must survive
// them run the plug-in in a child process (platform.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "zel/host_api.h"
#include "exit_codes.hpp"
#include "recorder.hpp"

namespace zelhost {

// ---- errors ----------------------------------------------------------------------
enum class LoadCode {
    NotFound,      // no such file, or a name the manifest does not list
    NotALibrary,   // the file exists but the platform loader rejects it
    NoEntry,       // the library exports no zelFunction
    NullRegister,  // zelFunction left register_group null
    NoGroup,       // register_group declared no group
    BadManifest,   // the manifest is missing, unreadable or malformed
    StaleManifest, // the manifest entry contradicts what the plug-in declares
    BadDeclaration,// register_group passed a table that does not outlive the call (on its stack)
};
struct LoadError : std::runtime_error {
    LoadCode code;
    LoadError(LoadCode c, const std::string& what) : std::runtime_error(what), code(c) {}
};
// The exit status of the zelhost commands for a load error: 3 not found, not
// loadable or described wrongly by the manifest (a stale build), 4 not a
// plug-in, 5 manifest missing or malformed.
inline int load_exit_code(LoadCode c) {
    switch (c) {
        case LoadCode::NotFound:
        case LoadCode::NotALibrary:
        case LoadCode::StaleManifest: return exit_code::kNotFound;
        case LoadCode::NoEntry:
        case LoadCode::NullRegister:
        case LoadCode::NoGroup:
        case LoadCode::BadDeclaration: return exit_code::kNotPlugin;
        case LoadCode::BadManifest: return exit_code::kBadManifest;
    }
    return exit_code::kNotFound;
}

// ---- the build's manifest (build/plugins/manifest.json) --------------------------
// Descriptive fields are empty (nominal 1.0, read true) in a manifest written
// before components described themselves.
struct ManifestVariable {
    int32_t index;
    std::string name;  // short role name, e.g. "w1"
    // kind: "across", "through", "input", "state", "output" or "internal";
    // direction: "in" or "out" for a through variable (counted from the node
    // into the component, or out of it into the node), else empty.
    std::string kind, direction, unit, meaning;
    double nominal = 1.0;  // typical magnitude, for the solver's absolute tolerance
};
struct ManifestParameter {
    std::string name;
    int32_t count = 1;  // elements
    int32_t slot = 0;   // first slot in the parameter block
    std::string unit, meaning;
    bool read = true;   // false: stored in the block and read by no method
};
struct ManifestEquation {
    std::string form;                  // "linear algebraic", ..., "nonlinear differential"
    std::vector<int32_t> derivatives;  // differential: v_1 < ... < v_k
    bool linear() const { return form.rfind("linear", 0) == 0; }
    bool differential() const { return form.find("differential") != std::string::npos; }
};
struct ManifestEntry {
    std::string name;       // deliverable, e.g. "damping_plugin"
    std::string component;  // qualified name, e.g. "Brivane.Damping"
    std::string subsystem, uuid, file;
    std::filesystem::path path;  // the plug-in file (manifest directory / file)
    std::filesystem::path manifest_file;  // the manifest that lists it
    int32_t n = 0;                   // N when the component fixes it, else 0
    int32_t highest_index_read = -1;  // when N is not fixed
    std::vector<ManifestVariable> variables;
    std::vector<ManifestParameter> parameters;
    std::vector<ManifestEquation> equations;
    int32_t modes = 0, zero_crossings = 0, assertions = 0;

    int32_t block_length() const;                  // sum of parameter counts
    std::string variable_name(int32_t index) const;  // "" when the table has none
    const ManifestParameter* parameter(const std::string& name) const;
};
class Manifest {
public:
    std::filesystem::path file;               // where it was read from, the first of `files` ("" when empty)
    std::vector<std::filesystem::path> files;  // every manifest it combines
    std::vector<ManifestEntry> entries;

    // Throws LoadError(BadManifest) when the file is missing or malformed.
    static Manifest load(const std::filesystem::path& file);
    // Several manifests as one, the files separated by kListSeparator (':',
    // on Windows ';'). Throws LoadError(BadManifest) for an empty entry, a
    // file named twice, or a deliverable two files list (naming both).
#if defined(_WIN32)
    static constexpr char kListSeparator = ';';
#else
    static constexpr char kListSeparator = ':';
#endif
    static Manifest load_list(const std::string& list);
    static std::vector<std::string> split_list(const std::string& list);
    // The build's manifest: $ZELHOST_MANIFEST when set (a list), else
    // <directory of this executable>/../plugins/manifest.json, else
    // ./build/plugins/manifest.json. Throws LoadError(BadManifest).
    static Manifest load_default();
    std::string files_text() const;     // "a.json, b.json"
    std::string absolute_list() const;  // the files, absolute, as a list for load_list
    static std::filesystem::path default_path();

    const ManifestEntry* by_name(const std::string& deliverable) const;
    const ManifestEntry* by_file(const std::filesystem::path& plugin_file) const;  // same file (canonical)
};

// ---- what a plug-in shows of itself ----------------------------------------------------
// The largest N the host accepts; every probe below uses buffers of this many
// entries (plus one), so no figure of a manifest ever sizes a call.
inline constexpr int32_t kMaxVariables = 4096;

struct DeclaredParameter {
    std::string name;
    int32_t count = -1;  // elements setup copies into the block (-1: setup gave no block)
    int32_t slot = -1;   // where the first one lands
};
struct DeclaredEquation {
    bool linear = false, differential = false;
    int32_t derivative_count = 0;  // doubles EQN_DERIV_VALUES writes
    int32_t row_length = -1;       // doubles EQN_PARAM_LINEAR_COEFFS writes; -1 without the slot
};
// Everything register_group and setup tell about a plug-in. Setup runs twice:
// with no parameters (the names it looks up, the block it allocates), then
// with a distinct value for every element of every name it looked up, which
// shows where each parameter lands in the block and how many elements it has.
struct Declaration {
    std::string component;  // the file of the first equation range that names one ("" when none does)
    std::vector<DeclaredEquation> equations;
    int32_t highest_index = -1;  // the largest index any list of any equation names
    int32_t longest_list = 0;    // entries before the -1, over every list
    int32_t modes = 0, zero_crossings = 0, assertions = 0;
    bool setup = false;
    int32_t block_length = 0;                   // doubles of setup's vql_calloc
    std::vector<DeclaredParameter> parameters;  // in lookup order, each name once
    std::vector<int32_t> unowned_slots;         // block slots that hold none of the values setup was handed

    // N as the declaration shows it (at least 2): one past the highest listed
    // index, or the coefficient row length most rows share (the shorter on a
    // tie) when that is larger.
    int32_t smallest_n() const;
};
// Each field of `entry` that contradicts `declared`, naming the field and both
// values, e.g. "N: the manifest says 5, the coefficient rows of the plug-in have 6 entries".
std::vector<std::string> manifest_mismatches(const ManifestEntry& entry, const Declaration& declared);
class Plugin;
// Reads the declaration of a loaded plug-in (runs its setup and cleanup twice).
Declaration read_declaration(const Plugin& plugin);

// ---- a loaded plug-in ---------------------------------------------------------------
class Library;  // platform.hpp

// One register_group call: its Recorder and the group it recorded.
struct Registration {
    std::unique_ptr<Recorder> recorder;
    GroupModel* group = nullptr;            // null when no group was added
    GroupHandle returned = nullptr;         // what register_group returned
    std::vector<Violation> violations() const;  // the group's and the recorder's stray ones
};

// What zelFunction did to the EntryRecord.
struct EntryReport {
    RegisterGroupFn register_group = nullptr;
    bool host_fields_intact = true;  // host1/host2 kept their sentinels
    bool fence_intact = true;        // nothing written past the third field
};

class Plugin {
public:
    // plugin_name: a path to a plug-in file, or a deliverable name listed by
    // manifest (manifest may be null: then only paths work; a path is looked
    // up in `manifest` and in the manifest.json beside the file to find its
    // entry). Calls zelFunction and register_group once and reads the
    // declaration (Declaration). Throws LoadError; StaleManifest when the
    // entry contradicts the declaration (manifest_mismatches), unless
    // on_mismatch is Keep (the conformance check): then the entry is kept and
    // mismatches() lists every contradiction. BadDeclaration when a table
    // register_group passed lies on its stack.
    enum class OnMismatch { Refuse, Keep };
    static std::unique_ptr<Plugin> load(const std::string& plugin_name, const Manifest* manifest,
                                        OnMismatch on_mismatch = OnMismatch::Refuse);
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The deliverable name when the manifest knows the file, else the file name.
    std::string name() const;
    // The manifest's entry; for a file no manifest lists, one made from the
    // declaration (parameter names and layout, forms, counts; no variable
    // names, no derivative variables). Never null after a successful load.
    const ManifestEntry* manifest() const { return entry_ ? &*entry_ : nullptr; }
    const Declaration& declaration() const { return declaration_; }
    const EntryReport& entry_report() const { return entry_report_; }
    // Where the manifest entry contradicts the declaration (loaded with OnMismatch::Keep).
    const std::vector<std::string>& mismatches() const { return mismatches_; }

    // The declaration made at load. Never null (load throws NoGroup otherwise).
    const GroupModel& group() const { return *first_.group; }
    const Registration& registration() const { return first_; }
    // Calls register_group again on a fresh Recorder (for comparisons).
    Registration register_again() const;

    // N: the manifest's N, else highest_index_read + 1 (both checked against
    // the declaration), else the declaration's smallest N. n_variables_source()
    // says which.
    int32_t n_variables() const { return n_; }
    const std::string& n_variables_source() const { return n_source_; }
    // k of a differential equation: the length of its derivative list in the
    // manifest, else the coefficients EQN_DERIV_VALUES writes.
    int32_t derivative_count(std::size_t equation) const;
    // Readable variable name "x[3] w1" (or "x[3]").
    std::string variable_label(int32_t index) const;

private:
    Plugin() = default;
    std::filesystem::path path_;
    std::unique_ptr<Library> lib_;
    std::optional<ManifestEntry> entry_;
    bool listed_ = false;
    Declaration declaration_;
    std::vector<std::string> mismatches_;
    EntryReport entry_report_;
    Registration first_;
    int32_t n_ = 0;
    std::string n_source_;
    void infer_sizes();
};

// ---- a parameter block -----------------------------------------------------------------
// Runs the plug-in's SetupFn with params and keeps the block; records the
// lookups and allocator calls setup made. Cleanup runs at release() or
// destruction, once. Without a SetupFn the block is null and nothing runs.
class Instance {
public:
    Instance(const Plugin& plugin, const ParamSet& params);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    const Plugin& plugin() const { return plugin_; }
    bool has_setup() const { return plugin_.group().setup != nullptr; }
    const double* block() const { return block_; }
    // What setup did: the names it looked up (in order, each with the number
    // of allocator calls setup had made before it in Lookup::clock), the
    // vql_calloc calls it made ({count, size} pairs) and the frees it made.
    const std::vector<ParamSet::Lookup>& setup_lookups() const { return lookups_; }
    // Frees the lookups once read (setup_lookups() is empty after): a run keeps thousands of instances.
    void forget_setup_lookups() { std::vector<ParamSet::Lookup>().swap(lookups_); }
    const std::vector<std::pair<std::size_t, std::size_t>>& setup_callocs() const { return callocs_; }
    std::size_t setup_frees() const { return setup_frees_; }
    // Block length in doubles: the manifest's, else setup's calloc size / 8.
    int32_t block_length() const { return block_length_; }

    // Runs the CleanupFn now (once). Returns the pointers it passed to
    // vql_free and the allocator problems it caused.
    struct CleanupReport {
        bool ran = false;
        std::vector<const void*> freed;
        std::vector<std::string> problems;
    };
    CleanupReport release();

private:
    const Plugin& plugin_;
    double* block_ = nullptr;
    bool released_ = false;
    int32_t block_length_ = 0;
    std::vector<ParamSet::Lookup> lookups_;
    std::vector<std::pair<std::size_t, std::size_t>> callocs_;
    std::size_t setup_frees_ = 0;
};

// ---- calling methods -----------------------------------------------------------------
// EvalInputs for a plug-in: modes null when the group has no GRP_MODES, params
// null without setup.
EvalInputs make_inputs(const Plugin& p, const double* x, const int32_t* modes, const double* block);

enum class OutKind { Double, Int32, Byte, List };

// The result of one fenced call. The output region is preceded and followed
// by kFence bytes of canary and pre-filled with a canary pattern, so both an
// overrun and an incomplete write show.
struct Fenced {
    static constexpr std::size_t kFence = 64;
    OutKind kind = OutKind::Double;
    std::size_t expected = 0;       // elements the slot must write (List: capacity N+1)
    std::vector<double> doubles;    // Double: the expected elements
    std::vector<int32_t> ints;      // Int32: the expected elements; List: the items before -1
    std::vector<uint8_t> bytes;     // Byte
    bool terminated = true;         // List: a -1 within the capacity
    std::size_t unwritten = 0;      // expected elements still holding the canary
    std::size_t overrun_bytes = 0;  // bytes changed behind the output (List: behind the -1)
    std::size_t underrun_bytes = 0; // bytes changed before the output
    bool clean() const { return terminated && unwritten == 0 && overrun_bytes == 0 && underrun_bytes == 0; }
    // "" when clean, else e.g. "wrote 8 bytes past its 1 double(s)".
    std::string fault() const;
};
Fenced call_fenced(MethodFn fn, const EvalInputs& in, OutKind kind, std::size_t expected);
Fenced call_fenced_row(ParamMethodFn fn, const double* block, std::size_t n);
// Probes how many doubles fn writes (buffer of `capacity`, canary-filled):
// one past the highest element changed.
std::size_t probe_doubles(MethodFn fn, const EvalInputs& in, std::size_t capacity);

// Everything one pass over a plug-in's methods produced, each output fenced.
struct EquationOutputs {
    Fenced pattern1, jac_pattern, pattern9, dep_pattern;  // lists (slot 7 empty for linear)
    std::optional<Fenced> residual, residual_flag, jac_values, deriv_values, deriv_flag, row;
};
struct Evaluation {
    std::vector<int32_t> modes;  // those passed to the methods
    std::optional<Fenced> modes_out, zc, asserts, pattern15;
    std::vector<EquationOutputs> equations;
};
// Evaluates GRP_MODES at x (unless `modes` is given, then those are passed to
// every method and GRP_MODES still runs into modes_out), then every other
// method once, fenced. x must hold n_variables() values.
Evaluation evaluate(const Instance& inst, const std::vector<double>& x, const std::vector<int32_t>* modes = nullptr);

// Plain (unfenced) calls through the recorded pointers, for simulators:
// F(x) of equation i (residual, or the row applied to x); Jacobian values in
// slot-7 order; the modes at x.
double equation_value(const Instance& inst, std::size_t i, const double* x, const int32_t* modes);
std::vector<int32_t> modes_at(const Instance& inst, const double* x);

// Reading the tables.
// "Brivane.Cable:31:19-31:20", or "(no source location)" for a range with the empty file.
std::string format_range(const SourceRange& r);
// The list a list method writes (plain call, buffer N+1); stops at -1.
std::vector<int32_t> read_list(const Plugin& p, MethodFn fn);

}  // namespace zelhost
