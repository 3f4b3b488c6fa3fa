// Loading a plug-in, running setup/cleanup, and calling its methods.
#include <algorithm>
#include <cstring>

#include "allocator.hpp"
#include "loader.hpp"
#include "suggest.hpp"
#include "platform.hpp"

namespace fs = std::filesystem;

namespace zelhost {

namespace {
// Fill byte for memory a plug-in may write to. A byte counts as written only if it differs from
// this value afterwards.
constexpr unsigned char kCanary = 0xCB;

// Only decides how load words a failed lookup: valve.so is reported as a missing file, while valve
// gets the "no deliverable" text with suggestions.
bool looks_like_path(const std::string& s) {
    return s.find('/') != std::string::npos || s.find('\\') != std::string::npos ||
           s.find('.') != std::string::npos;
}

template <class T>
bool all_canary(const T* p) {
    // Compared byte by byte, so the test depends neither on T's own comparison nor on what value
    // the fill happens to form.
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < sizeof(T); ++i)
        if (b[i] != kCanary) return false;
    return true;
}
std::string stale_entry_message(const ManifestEntry& e, const fs::path& file, const std::vector<std::string>& wrong) {
    std::string m = file.string() + ": the manifest entry " + e.name +
                    " does not describe this plug-in (a stale build or a wrong manifest; rebuild):";
    for (const auto& w : wrong) m += "\n  " + w;
    return m;
}

// What a file no manifest lists can be known by: every name its setup looks
// up, the forms and counts it declares; no variable names, and no derivative
// variables (the declaration does not carry them).
ManifestEntry entry_from_declaration(const Declaration& d, const fs::path& file) {
    ManifestEntry e;
    e.name = file.filename().string();
    e.component = d.component;
    e.file = e.name;
    e.path = file;
    // With no manifest the true variable count is unknown; the smallest one consistent with the
    // declaration stands in for it.
    e.n = d.smallest_n();
    for (const DeclaredParameter& p : d.parameters) {
        ManifestParameter mp;
        mp.name = p.name;
        // A negative count or slot in the declaration is stored as 0.
        mp.count = std::max(p.count, 0);
        mp.slot = std::max(p.slot, 0);
        e.parameters.push_back(mp);
    }
    for (const auto& q : d.equations) {
        ManifestEquation me;
        me.form = std::string(q.linear ? "linear" : "nonlinear") + (q.differential ? " differential" : " algebraic");
        e.equations.push_back(me);
    }
    e.modes = d.modes;
    e.zero_crossings = d.zero_crossings;
    e.assertions = d.assertions;
    return e;
}
}  // namespace

// Puts the recorder's stray calls before those recorded in the group. Either part may be absent,
// as after a registration that declared no group.
std::vector<Violation> Registration::violations() const {
    std::vector<Violation> v;
    if (recorder) v = recorder->stray();
    if (group != nullptr) v.insert(v.end(), group->violations.begin(), group->violations.end());
    return v;
}

Plugin::~Plugin() {
    // Recorders (and the tables they point into) go before the library.
    first_ = Registration{};
    lib_.reset();
}

// load fills entry_ even for an unlisted file, so the file name is needed only before that point.
std::string Plugin::name() const { return entry_ ? entry_->name : path_.filename().string(); }

namespace {
// The first table register_group passed from its own stack frame, which is
// gone once it returns: "" when every table outlives the call.
std::string table_on_stack(const GroupModel& g) {
    // The frame has already gone when this runs, but only addresses are compared; the tables are
    // not read. It has to run on the thread that called register_group, since the test uses the
    // calling thread's stack.
    for (const auto& e : g.equations)
        if (e.range_table != nullptr && on_this_threads_stack(e.range_table))
            return "ne_eqn_add_range: equation " + std::to_string(e.number) + "'s source range table";
    const GroupTables& t = g.tables;
    const std::pair<const void*, const char*> tables[] = {
        {t.zc_ranges, "ne_eqn_group_set_zc_ranges: the zero-crossing range table"},
        {t.zc_infos, "ne_eqn_group_set_zc_ranges: the zero-crossing info table"},
        {t.zc_types, "ne_eqn_group_set_zc_types: the zero-crossing info table"},
        {t.assert_ranges, "ne_eqn_group_set_assert_info: the assertion range table"},
        {t.assert_infos, "ne_eqn_group_set_assert_info: the assertion info table"}};
    for (const auto& [ptr, what] : tables)
        if (ptr != nullptr && on_this_threads_stack(ptr)) return what;
    return "";
}
// zelFunction on a fenced record with sentinels in the host fields.
EntryReport call_entry(ZelFunctionFn entry) {
    EntryReport r;
    // The record sits between two runs of filled pointers, so an entry that believes the record is
    // larger, or writes ahead of it, changes fence bytes instead of unrelated memory.
    struct {
        void* before[4];
        EntryRecord rec;
        void* after[8];
    } fenced;
    std::memset(&fenced, kCanary, sizeof fenced);
    // Two distinct, recognisable values: if the entry clears, changes or swaps the host's fields,
    // the comparison below shows it.
    void* const host1 = reinterpret_cast<void*>(uintptr_t{0x5a5a0001});
    void* const host2 = reinterpret_cast<void*>(uintptr_t{0x5a5a0002});
    fenced.rec.host1 = host1;
    fenced.rec.host2 = host2;
    // Replaces the fill, so an entry that never sets the field leaves null, which load can test,
    // and not a garbage pointer.
    fenced.rec.register_group = nullptr;
    entry(&fenced.rec);
    r.register_group = fenced.rec.register_group;
    r.host_fields_intact = fenced.rec.host1 == host1 && fenced.rec.host2 == host2;
    // The result is and-ed on, so one damaged slot is not hidden by intact ones after it.
    for (void* const& v : fenced.before) r.fence_intact = r.fence_intact && all_canary(&v);
    for (void* const& v : fenced.after) r.fence_intact = r.fence_intact && all_canary(&v);
    return r;
}
}  // namespace

// Finds the file, opens it, calls its entry, registers once and compares the result with the
// manifest. Each failure throws LoadError with its own code; the half-built Plugin is then
// destroyed, which closes the library again.
std::unique_ptr<Plugin> Plugin::load(const std::string& plugin_name, const Manifest* manifest, OnMismatch on_mismatch) {
    if (plugin_name.empty()) throw LoadError(LoadCode::NotFound, "empty plug-in name");
    auto p = std::unique_ptr<Plugin>(new Plugin);
    std::error_code ec;
    // An existing file wins over a deliverable of the same name. The manifest's names are tried
    // only when no regular file matches.
    if (fs::is_regular_file(plugin_name, ec)) {
        // Absolute: a bare file name would send the platform loader searching its library path.
        p->path_ = fs::absolute(plugin_name, ec);
        if (ec) p->path_ = plugin_name;
        const ManifestEntry* e = manifest ? manifest->by_file(plugin_name) : nullptr;
        if (e != nullptr) p->entry_ = *e;
        else {
            // The caller's manifest has priority; only when it does not know the file is a
            // manifest.json in the same directory tried. For a bare file name the parent path is
            // empty, so that means the current directory.
            const fs::path beside = fs::path(plugin_name).parent_path() / "manifest.json";
            if (fs::exists(beside, ec)) {
                try {
                    Manifest local = Manifest::load(beside);
                    // The entry is copied because local, and le with it, is gone at the end of the
                    // try block.
                    if (const ManifestEntry* le = local.by_file(plugin_name)) p->entry_ = *le;
                } catch (const LoadError&) {
                    // a malformed neighbour is no reason to refuse the file
                }
            }
        }
    } else if (manifest != nullptr && manifest->by_name(plugin_name) != nullptr) {
        p->entry_ = *manifest->by_name(plugin_name);
        p->path_ = p->entry_->path;
        // The name is known here, so the message speaks of an unbuilt file rather than of an
        // unknown plug-in.
        if (!fs::is_regular_file(p->path_, ec))
            throw LoadError(LoadCode::NotFound, "plug-in " + plugin_name + ": file " + p->path_.string() + " is missing (not built?)");
    } else if (fs::exists(plugin_name, ec)) {
        // Reached for something that exists but is no regular file, such as a directory.
        throw LoadError(LoadCode::NotALibrary, plugin_name + ": not a regular file");
    } else if (looks_like_path(plugin_name) || manifest == nullptr) {
        throw LoadError(LoadCode::NotFound, plugin_name + ": no such file" +
                                                std::string(manifest == nullptr ? "" : " and no deliverable of that name"));
    } else {
        std::vector<std::string> names;
        for (const auto& e : manifest->entries) names.push_back(e.name);
        throw LoadError(LoadCode::NotFound, "no deliverable named " + plugin_name + " in " + manifest->files_text() +
                                                did_you_mean(plugin_name, names) +
                                                " (zelhost list shows the plug-ins of the build)");
    }

    std::string err;
    p->lib_ = Library::open(p->path_, err);
    if (!p->lib_) throw LoadError(LoadCode::NotALibrary, p->path_.string() + ": not a loadable plug-in: " + err);
    auto* entry = reinterpret_cast<ZelFunctionFn>(p->lib_->symbol("zelFunction"));
    if (entry == nullptr) throw LoadError(LoadCode::NoEntry, p->path_.string() + ": exports no zelFunction");

    // Stored before registering, because register_again calls the register_group pointer kept in
    // this report.
    p->entry_report_ = call_entry(entry);
    if (p->entry_report_.register_group == nullptr)
        throw LoadError(LoadCode::NullRegister, p->path_.string() + ": zelFunction left register_group null");

    p->first_ = p->register_again();
    if (p->first_.group == nullptr)
        throw LoadError(LoadCode::NoGroup, p->path_.string() + ": register_group declared no group");
    // Checked before the declaration is read, so the steps after it do not work with a group whose
    // tables are gone.
    if (const std::string t = table_on_stack(*p->first_.group); !t.empty())
        throw LoadError(LoadCode::BadDeclaration, p->path_.string() + ": " + t +
                                                      " lies on register_group's stack, gone once the call returns (the host keeps "
                                                      "the pointer: pass a static table)");
    p->declaration_ = read_declaration(*p);
    // Must be taken before entry_ is filled in below: afterwards every plug-in has an entry, and
    // only listed_ tells a real manifest entry from one derived from the declaration.
    p->listed_ = p->entry_.has_value();
    if (p->listed_) {
        // With any other on_mismatch the differences are kept and loading goes on; infer_sizes
        // then treats the entry's variable count with suspicion.
        p->mismatches_ = manifest_mismatches(*p->entry_, p->declaration_);
        if (!p->mismatches_.empty() && on_mismatch == OnMismatch::Refuse)
            throw LoadError(LoadCode::StaleManifest, stale_entry_message(*p->entry_, p->path_, p->mismatches_));
    } else {
        p->entry_ = entry_from_declaration(p->declaration_, p->path_);
    }
    // Last, since it relies on listed_, entry_, mismatches_ and declaration_ all being set.
    p->infer_sizes();
    return p;
}

// Each call runs register_group against a fresh recorder, so registrations do not share state and
// can be compared. The returned object holds recorder and group together; it must not outlive the
// Plugin whose library the group points into.
Registration Plugin::register_again() const {
    Registration r;
    r.recorder = std::make_unique<Recorder>();
    r.recorder->begin();
    r.returned = entry_report_.register_group(r.recorder->handle());
    r.group = r.recorder->finish(r.returned);
    return r;
}

void Plugin::infer_sizes() {
    // A count given by the manifest comes first. Without one, the highest index read plus one is
    // used: a plug-in that reads up to x[6] needs 7 variables. An unlisted file uses the smallest
    // count its declaration allows.
    if (listed_ && entry_->n > 0) {
        n_ = entry_->n;
        n_source_ = "manifest";
    } else if (listed_) {
        n_ = entry_->highest_index_read + 1;
        n_source_ = "manifest (highest index read)";
    } else {
        n_ = entry_->n;
        n_source_ = "declared; no manifest lists the file";
    }
    // A contradicted entry (kept for the check): never fewer variables than
    // the lists read, never outside what the host takes.
    if (!mismatches_.empty() && (n_ <= declaration_.highest_index || n_ < 2 || n_ > kMaxVariables)) {
        // If the lists reach x[5], a manifest count of 5 provides only x[0] to x[4] and is
        // replaced, while 6 is kept although the entry is contradicted elsewhere.
        n_ = declaration_.smallest_n();
        n_source_ = "declared; the manifest's is contradicted";
    }
}

// Sizes the output of an equation's method 0. An index past the last equation gives 0.
int32_t Plugin::derivative_count(std::size_t equation) const {
    const auto& eqs = declaration_.equations;
    if (equation >= eqs.size()) return 0;
    // The manifest's derivative list is used only if its equations line up one to one with the
    // declared ones; otherwise index i could name a different equation. The cap keeps a damaged
    // manifest from asking for a huge buffer.
    if (listed_ && eqs.size() == entry_->equations.size() && eqs[equation].differential)
        return static_cast<int32_t>(std::min<std::size_t>(entry_->equations[equation].derivatives.size(), kMaxVariables));
    return eqs[equation].derivative_count;
}

// Gives "x[3] name" when the entry names the variable and plain "x[3]" otherwise.
std::string Plugin::variable_label(int32_t index) const {
    std::string s = "x[" + std::to_string(index) + "]";
    if (entry_) {
        const std::string n = entry_->variable_name(index);
        if (!n.empty()) s += " " + n;
    }
    return s;
}

// ---- Instance -------------------------------------------------------------------
// Setup reads its parameters through a copy that lives for the call only: the
// block holds what the methods read, and a run keeps thousands of instances.
Instance::Instance(const Plugin& plugin, const ParamSet& params) : plugin_(plugin) {
    // Setup, methods and cleanup are code in the plug-in's library, so the Plugin has to outlive
    // its instances.
    const SetupFn setup = plugin_.group().setup;
    if (plugin_.manifest() != nullptr) block_length_ = plugin_.manifest()->block_length();
    if (setup == nullptr) return;
    // Marks the end of the allocator's log, so that only calls made during setup are attributed to
    // this instance.
    const std::size_t before = alloc::calls_recorded();
    ParamSet::set_clock(&alloc::call_count);
    const std::size_t clock_before = alloc::call_count();
    ParamSet source(params);
    // The copy may bring along lookups recorded earlier; dropping them leaves just those of this
    // setup.
    source.clear_lookups();
    block_ = setup(source.source());
    for (const alloc::Call& c : alloc::calls_since(before)) {
        if (c.kind == alloc::Call::Calloc) callocs_.emplace_back(c.count, c.size);
        else ++setup_frees_;
    }
    lookups_ = source.lookups();
    // Spare capacity would add up over the many instances of a run.
    lookups_.shrink_to_fit();
    // Makes the clock relative to the start of setup: a lookup stamped 12 with clock_before 10
    // becomes 2, two allocator calls into setup. Instances created at different times can then be
    // compared.
    for (auto& l : lookups_) l.clock = l.clock >= clock_before ? l.clock - clock_before : 0;
    // No manifest gives the block's length, so the first calloc is taken to be the block: 10
    // elements of 8 bytes are 80 bytes, or 10 doubles.
    if (plugin_.manifest() == nullptr && !callocs_.empty())
        block_length_ = static_cast<int32_t>(callocs_.front().first * callocs_.front().second / sizeof(double));
}

Instance::~Instance() { release(); }

// Runs cleanup at most once. Call it directly to get the report; the destructor calls it too and
// drops the result, which is empty if release already ran.
Instance::CleanupReport Instance::release() {
    CleanupReport r;
    if (released_) return r;
    released_ = true;
    const CleanupFn cleanup = plugin_.group().cleanup;
    if (cleanup == nullptr || block_ == nullptr) return r;
    const std::size_t calls_before = alloc::calls_recorded();
    // The problem list is shared by the process, so its old length separates what this cleanup
    // caused from earlier entries.
    const std::size_t problems_before = alloc::problems().size();
    cleanup(block_);
    r.ran = true;
    for (const alloc::Call& c : alloc::calls_since(calls_before))
        if (c.kind == alloc::Call::Free) r.freed.push_back(c.ptr);
    const auto problems = alloc::problems();
    for (std::size_t i = problems_before; i < problems.size(); ++i) r.problems.push_back(problems[i].what);
    // Cleared so that later calls cannot hand the methods a block that cleanup has been given.
    block_ = nullptr;
    return r;
}

// ---- calls ----------------------------------------------------------------------
EvalInputs make_inputs(const Plugin& p, const double* x, const int32_t* modes, const double* block) {
    // Modes are passed only if the group has a method 1 to compute them, and the block only if it
    // has a setup. A method that reads either without the matching declaration meets null.
    const GroupModel& g = p.group();
    return EvalInputs{x, g.group_fn(1) != nullptr ? modes : nullptr, nullptr, nullptr,
                      g.setup != nullptr ? block : nullptr};
}

namespace {
std::size_t elem_size(OutKind k) {
    switch (k) {
        case OutKind::Double: return sizeof(double);
        case OutKind::Int32:
        case OutKind::List: return sizeof(int32_t);
        case OutKind::Byte: return 1;
    }
    return 1;
}
// Adds 1 for each byte that no longer holds the fill, so the result is a byte count and not a yes
// or no.
std::size_t changed(const unsigned char* p, std::size_t n) {
    std::size_t c = 0;
    for (std::size_t i = 0; i < n; ++i) c += p[i] != kCanary;
    return c;
}

template <class Call>
Fenced fenced_call(OutKind kind, std::size_t expected, Call&& call) {
    // Runs one call against a filled buffer with a fence on both sides, then reads from the
    // changed bytes what was written, what was left out and what went outside. All fenced calls go
    // through here.
    Fenced f;
    f.kind = kind;
    f.expected = expected;
    const std::size_t es = elem_size(kind);
    const std::size_t region = expected * es;
    // The output is rounded up to whole doubles: three int32 take 12 bytes and get 16. kFence has
    // to be a multiple of 8, or total / 8 doubles would hold fewer bytes than are filled.
    const std::size_t total = Fenced::kFence + ((region + 7) / 8) * 8 + Fenced::kFence;
    // Doubles give the alignment that the widest output needs.
    std::vector<double> storage(total / 8);
    auto* bytes = reinterpret_cast<unsigned char*>(storage.data());
    std::memset(bytes, kCanary, total);
    unsigned char* out = bytes + Fenced::kFence;
    call(static_cast<void*>(out));
    f.underrun_bytes = changed(bytes, Fenced::kFence);
    std::size_t used = region;  // bytes that belong to the output
    if (kind == OutKind::List) {
        f.terminated = false;
        // For a list, expected is the room including the -1. With room for 4 and the output 0, 2,
        // -1, ints becomes {0, 2} and used 12, so a fourth entry written after the end counts as
        // overrun. Unwritten entries are not counted, since a list may be shorter than its room.
        for (std::size_t i = 0; i < expected; ++i) {
            int32_t v;
            // Copied out, since the storage is an array of double and must not be read through an
            // int32_t pointer.
            std::memcpy(&v, out + i * 4, 4);
            if (v == -1) {
                f.terminated = true;
                used = (i + 1) * 4;
                break;
            }
            f.ints.push_back(v);
        }
    } else {
        for (std::size_t i = 0; i < expected; ++i) {
            const unsigned char* e = out + i * es;
            // Counted only if the whole element is still fill; a partly written element passes as
            // written.
            if (changed(e, es) == 0) ++f.unwritten;
            if (kind == OutKind::Double) {
                double v;
                std::memcpy(&v, e, 8);
                f.doubles.push_back(v);
            } else if (kind == OutKind::Int32) {
                int32_t v;
                std::memcpy(&v, e, 4);
                f.ints.push_back(v);
            } else {
                f.bytes.push_back(*e);
            }
        }
    }
    // Starts right after the bytes in use, so the rounding gap is checked too: for three int32 the
    // 4 spare bytes and then the fence.
    f.overrun_bytes = changed(out + used, total - Fenced::kFence - used);
    return f;
}
}  // namespace

Fenced call_fenced(MethodFn fn, const EvalInputs& in, OutKind kind, std::size_t expected) {
    return fenced_call(kind, expected, [&](void* out) { fn(&in, out); });
}
Fenced call_fenced_row(ParamMethodFn fn, const double* block, std::size_t n) {
    return fenced_call(OutKind::Double, n, [&](void* out) { fn(block, static_cast<double*>(out)); });
}

// Finds how many doubles a method writes by searching for the last changed one. If the highest
// written index is 4 the answer is 5, even with gaps below it. The one slot beyond capacity makes
// a result of capacity + 1 mean "more than expected".
std::size_t probe_doubles(MethodFn fn, const EvalInputs& in, std::size_t capacity) {
    std::vector<double> buf(capacity + 1);
    std::memset(buf.data(), kCanary, buf.size() * sizeof(double));
    fn(&in, buf.data());
    // The test comes before the decrement, so the unsigned index runs from the last slot down to 0
    // without wrapping.
    for (std::size_t j = buf.size(); j-- > 0;)
        if (!all_canary(&buf[j])) return j + 1;
    return 0;
}

// Puts all findings of one call into a single text, and returns an empty one when there are none.
std::string Fenced::fault() const {
    // Indexed by the numeric value of kind, so the order must follow the declaration of OutKind.
    static const char* unit[] = {"double", "int32", "byte", "list entry"};
    const char* u = unit[static_cast<int>(kind)];
    std::string s;
    auto add = [&](const std::string& t) { s += (s.empty() ? "" : "; ") + t; };
    if (kind == OutKind::List && !terminated) add("list not ended by -1 within " + std::to_string(expected) + " entries");
    if (unwritten > 0)
        add("left " + std::to_string(unwritten) + " of " + std::to_string(expected) + " " + u + "(s) unwritten");
    if (overrun_bytes > 0)
        add("wrote " + std::to_string(overrun_bytes) + " byte(s) past its output" +
            (kind == OutKind::List ? std::string(" (after the -1)") : " of " + std::to_string(expected) + " " + u + "(s)"));
    if (underrun_bytes > 0) add("wrote " + std::to_string(underrun_bytes) + " byte(s) before its output");
    return s;
}

// Calls every method of the group once at x, each behind fences, and keeps the raw results. Modes
// come first because the other methods take them as input.
Evaluation evaluate(const Instance& inst, const std::vector<double>& x, const std::vector<int32_t>* modes) {
    const Plugin& p = inst.plugin();
    const GroupModel& g = p.group();
    const std::size_t n = static_cast<std::size_t>(p.n_variables());
    Evaluation ev;
    const int32_t nmodes = g.group_size(1);
    if (MethodFn fm = g.group_fn(1); fm != nullptr && nmodes > 0) {
        std::vector<int32_t> scratch(static_cast<std::size_t>(nmodes), 0);
        // Without modes from the caller, the method starts from all zeros, as in modes_at, and its
        // output becomes the modes for the rest. Given modes are kept for the rest, while
        // modes_out still records what the method answered.
        const EvalInputs in = make_inputs(p, x.data(), modes ? modes->data() : scratch.data(), inst.block());
        ev.modes_out = call_fenced(fm, in, OutKind::Int32, static_cast<std::size_t>(nmodes));
        ev.modes = modes ? *modes : ev.modes_out->ints;
    } else if (modes) {
        ev.modes = *modes;
    }
    // A caller's list may be too short or too long; afterwards it has exactly one entry per mode,
    // with 0 for the missing ones.
    ev.modes.resize(static_cast<std::size_t>(std::max(nmodes, 0)), 0);
    const EvalInputs in = make_inputs(p, x.data(), ev.modes.empty() ? nullptr : ev.modes.data(), inst.block());
    if (MethodFn f = g.group_fn(0); f != nullptr && g.group_size(0) > 0)
        ev.zc = call_fenced(f, in, OutKind::Double, static_cast<std::size_t>(g.group_size(0)));
    if (MethodFn f = g.group_fn(9); f != nullptr && g.group_size(9) > 0)
        ev.asserts = call_fenced(f, in, OutKind::Int32, static_cast<std::size_t>(g.group_size(9)));
    if (MethodFn f = g.group_fn(15); f != nullptr) ev.pattern15 = call_fenced(f, in, OutKind::List, n + 1);
    for (std::size_t i = 0; i < g.equations.size(); ++i) {
        const auto& e = g.equations[i];
        EquationOutputs o;
        // Room for n indices and the closing -1. An absent method yields a default Fenced without
        // a call.
        auto list = [&](int32_t s) { return e.has(s) ? call_fenced(e.method(s), in, OutKind::List, n + 1) : Fenced{}; };
        o.pattern1 = list(1);
        o.jac_pattern = list(7);
        o.pattern9 = list(9);
        o.dep_pattern = list(11);
        if (e.has(0)) o.deriv_values = call_fenced(e.method(0), in, OutKind::Double, static_cast<std::size_t>(p.derivative_count(i)));
        if (e.has(3)) o.residual = call_fenced(e.method(3), in, OutKind::Double, 1);
        if (e.has(4)) o.residual_flag = call_fenced(e.method(4), in, OutKind::Byte, 1);
        if (e.has(6)) o.deriv_flag = call_fenced(e.method(6), in, OutKind::Byte, 1);
        if (e.has(8)) {
            // The values of method 8 belong to the entries listed by method 7, so the list must be
            // read first: a pattern {0, 3} asks for 2 values. An unended list gives no reliable
            // count, so none are expected and whatever is written shows as overrun.
            const std::size_t k = o.jac_pattern.terminated ? o.jac_pattern.ints.size() : 0;
            o.jac_values = call_fenced(e.method(8), in, OutKind::Double, k);
        }
        if (e.coefficients != nullptr) o.row = call_fenced_row(e.coefficients, g.setup != nullptr ? inst.block() : nullptr, n);
        ev.equations.push_back(std::move(o));
    }
    return ev;
}

// Short form of evaluate for a single equation, without fences or findings. An index that is out
// of range throws from at().
double equation_value(const Instance& inst, std::size_t i, const double* x, const int32_t* modes) {
    const Plugin& p = inst.plugin();
    const auto& e = p.group().equations.at(i);
    if (e.coefficients != nullptr) {
        // Starts at zero, so a coefficient the plug-in leaves out adds nothing.
        std::vector<double> row(static_cast<std::size_t>(p.n_variables()));
        e.coefficients(p.group().setup != nullptr ? inst.block() : nullptr, row.data());
        double f = 0;
        // Row {2, -1} at x = {3, 4} gives 2*3 - 1*4 = 2.
        for (std::size_t j = 0; j < row.size(); ++j) f += row[j] * x[j];
        return f;
    }
    // Stays 0 when the equation has neither coefficients nor a method 3.
    double r = 0;
    if (MethodFn fn = e.method(3); fn != nullptr) {
        const EvalInputs in = make_inputs(p, x, modes, inst.block());
        fn(&in, &r);
    }
    return r;
}

std::vector<int32_t> modes_at(const Instance& inst, const double* x) {
    const Plugin& p = inst.plugin();
    const int32_t n = p.group().group_size(1);
    std::vector<int32_t> m(static_cast<std::size_t>(std::max(n, 0)), 0);
    if (MethodFn fn = p.group().group_fn(1); fn != nullptr && n > 0) {
        const EvalInputs in = make_inputs(p, x, m.data(), inst.block());
        // A separate output keeps the method from reading modes it has just written; it sees zeros
        // throughout.
        std::vector<int32_t> out(m.size());
        fn(&in, out.data());
        m = out;
    }
    return m;
}

// Lines and columns come out as file:3:1-4:9. A null file pointer and an empty name get different
// texts, so a report can tell them apart.
std::string format_range(const SourceRange& r) {
    if (r.file == nullptr) return "(null file)";
    if (r.file[0] == '\0') return "(no source location)";
    return std::string(r.file) + ":" + std::to_string(r.begin_line) + ":" + std::to_string(r.begin_col) + "-" +
           std::to_string(r.end_line) + ":" + std::to_string(r.end_col);
}

// Calls a list method with x all zero and with null modes and block. It suits only lists that do
// not depend on either; any fence findings are dropped and just the entries returned.
std::vector<int32_t> read_list(const Plugin& p, MethodFn fn) {
    if (fn == nullptr) return {};
    const std::vector<double> zeros(static_cast<std::size_t>(p.n_variables()), 0.0);
    const EvalInputs in{zeros.data(), nullptr, nullptr, nullptr, nullptr};
    return call_fenced(fn, in, OutKind::List, static_cast<std::size_t>(p.n_variables()) + 1).ints;
}

}  // namespace zelhost
