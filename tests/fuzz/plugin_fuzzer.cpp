// libFuzzer target over the plug-ins of a manifest, loaded through the
// stand-in host exactly as it loads them.
//
// Each input drives one plug-in: setup with arbitrary parameter values (any
// of them absent, or vql_calloc failing), then every method at arbitrary x,
// with the modes GRP_MODES wrote there, with an arbitrary mode vector
// (values other than 0 and 1 included), and with that vector read as the
// truth values it stands for. Fields a method does not read are null, as the
// host may pass them: modes for a group without modes, the block for one
// without parameters, everything for lists and flags, x and modes for
// EQN_DERIV_VALUES, x and the block for GRP_ASSERTS, the modes for GRP_MODES.
//
// A finding prints "FINDING: <plug-in>: <method>: <what>" with the inputs and
// aborts, so libFuzzer keeps the input:
//  - a write outside the output or an output left unwritten (canaries around it);
//  - a mode or assertion result other than 0 or 1;
//  - outputs that change when a mode value m is replaced by (m != 0): readers
//    must take a mode for its truth value;
//  - a NaN or infinite number when every parameter and variable is finite with
//    |v| <= 1e3 (exact zeros included), unless an exp in that call overflowed
//    or came near (the model's own formula); the guarded primitives exist so that a zero
//    divisor or a negative root argument never yields one;
//  - setup that does not allocate exactly one block, a cleanup that does not
//    free it, a setup that fills a block vql_calloc did not give;
// and any crash or sanitizer report (the build is ASan + UBSan).
//
// Environment: ZEL_FUZZ_PLUGIN names the deliverable (else the first input
// byte picks one); ZEL_ROB_MANIFEST the manifest (else the build's).
#include <dlfcn.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "sweep.hpp"
#include "allocator.hpp"

namespace {

// ---- exp, watched ------------------------------------------------------------------
// The plug-ins' exp binds to this one (the executable exports it): it notes
// an exp so large that it overflows, or that the products it enters can
// (exp(705) is 1.6e306: times 1e3 it is infinite) - the one source of
// infinities a model formula may have.
constexpr double kExpOverflowRegion = 1e250;
bool exp_overflowed = false;
}  // namespace

extern "C" double exp(double v) {
    using Fn = double (*)(double);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "exp"));
    const double r = real(v);
    if (std::isfinite(v) && r >= kExpOverflowRegion) exp_overflowed = true;
    return r;
}

namespace {

using zelhost::Fenced;
using zelhost::OutKind;
using zelrob::Method;

struct Target {
    std::string name;
    std::unique_ptr<zelhost::Plugin> plugin;
    std::vector<Method> methods;
};
std::vector<Target> targets;

// ---- values from the input ---------------------------------------------------------
// |v| <= 1e3, finite; exact zeros of both signs, small integers, and no
// magnitude below 1e-3 other than zero (a finite divisor that small is the
// model's business, not a guard's).
double moderate(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegral<uint8_t>() % 6) {
        case 0: return 0.0;
        case 1: return -0.0;
        case 2: return static_cast<double>(in.ConsumeIntegralInRange<int>(-10, 10));
        case 3: return static_cast<double>(in.ConsumeIntegralInRange<int>(-1000, 1000));
        case 4: {
            const double m = std::pow(10.0, in.ConsumeFloatingPointInRange<double>(-3.0, 3.0));
            return in.ConsumeBool() ? -m : m;
        }
        default: {
            double v = in.ConsumeFloatingPointInRange<double>(-1e3, 1e3);
            if (v != 0.0 && std::fabs(v) < 1e-3) v = std::copysign(1e-3, v);
            return v;
        }
    }
}

// Anything a solver may hand over.
double wild(FuzzedDataProvider& in) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    static constexpr double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                                          -std::numeric_limits<double>::quiet_NaN(),
                                          inf,
                                          -inf,
                                          std::numeric_limits<double>::max(),
                                          -std::numeric_limits<double>::max(),
                                          std::numeric_limits<double>::denorm_min(),
                                          -std::numeric_limits<double>::denorm_min(),
                                          std::numeric_limits<double>::min(),
                                          -1e-9,
                                          -1e-12,
                                          1e154};
    const uint8_t k = in.ConsumeIntegral<uint8_t>() % 10;
    if (k < 6) return moderate(in);
    switch (k) {
        case 6: return specials[in.ConsumeIntegralInRange<std::size_t>(0, std::size(specials) - 1)];
        case 7: {
            const uint64_t bits = in.ConsumeIntegral<uint64_t>();
            double v;
            std::memcpy(&v, &bits, sizeof v);
            return v;
        }
        case 8: {
            const double m = std::pow(10.0, in.ConsumeFloatingPointInRange<double>(3.0, 308.0));
            return in.ConsumeBool() ? -m : m;
        }
        default: {
            const double m = std::pow(10.0, in.ConsumeFloatingPointInRange<double>(-323.0, -3.0));
            return in.ConsumeBool() ? -m : m;
        }
    }
}

int32_t mode_value(FuzzedDataProvider& in) {
    static constexpr int32_t others[] = {-1, 2, 7, std::numeric_limits<int32_t>::min(),
                                         std::numeric_limits<int32_t>::max()};
    const uint8_t k = in.ConsumeIntegral<uint8_t>() % 8;
    if (k < 3) return 0;
    if (k < 6) return 1;
    if (k == 6) return others[in.ConsumeIntegralInRange<std::size_t>(0, std::size(others) - 1)];
    return in.ConsumeIntegral<int32_t>();
}

// ---- findings ----------------------------------------------------------------------
struct Inputs {
    const Target* target;
    const zelhost::ParamSet* params;
    const std::vector<double>* x;
    const std::vector<int32_t>* modes;
    const char* modes_kind;
};

[[noreturn]] void finding(const Inputs& in, const std::string& where, const std::string& what) {
    std::fprintf(stderr, "\nFINDING: %s: %s: %s\n", in.target->name.c_str(), where.c_str(), what.c_str());
    std::fprintf(stderr, "  parameters:");
    if (in.params->values().empty()) std::fprintf(stderr, " (none supplied)");
    for (const auto& [name, v] : in.params->values())
        std::fprintf(stderr, " %s=%s", name.c_str(), zelrob::format_values(v.data(), v.size()).c_str());
    std::fprintf(stderr, "\n");
    if (in.x != nullptr) std::fprintf(stderr, "  x: %s\n", zelrob::format_values(in.x->data(), in.x->size()).c_str());
    if (in.modes != nullptr)
        std::fprintf(stderr, "  modes (%s): %s\n", in.modes_kind,
                     zelrob::format_values(in.modes->data(), in.modes->size()).c_str());
    std::fflush(stderr);
    std::abort();
}

// The inputs of one method, with null in every field it does not read.
EvalInputs inputs_for(const zelhost::Plugin& p, const Method& m, const double* x, const int32_t* modes,
                      const double* block) {
    EvalInputs in = zelhost::make_inputs(p, x, modes, block);
    if (m.kind == OutKind::List || m.kind == OutKind::Byte) return EvalInputs{};
    if (!m.group && m.slot == 0) {  // EQN_DERIV_VALUES: the block at most
        in.x = nullptr;
        in.modes = nullptr;
    }
    if (m.group && m.slot == 1) in.modes = nullptr;  // GRP_MODES never reads modes
    if (m.group && m.slot == 9) {                    // GRP_ASSERTS reads modes only
        in.x = nullptr;
        in.params = nullptr;
    }
    return in;
}

// The fence takes an element still holding its canary bytes for unwritten; a
// method may write exactly that value (the fuzzer learns the canary from the
// comparisons). Such a report stands only if the element also keeps a second,
// different fill.
bool only_unwritten(const Fenced& f) {
    return f.unwritten > 0 && f.terminated && f.overrun_bytes == 0 && f.underrun_bytes == 0;
}
bool written_after_all(const zelhost::Plugin& p, const Method& m, const Inputs& ctx, const int32_t* modes,
                       const double* block) {
    constexpr unsigned char kOtherFill = 0x5A;
    const std::size_t es = m.count == 0 ? 1 : m.bytes() / m.count;
    std::vector<unsigned char> out(m.bytes(), kOtherFill);
    if (m.row != nullptr) m.row(p.group().setup != nullptr ? block : nullptr, reinterpret_cast<double*>(out.data()));
    else {
        const EvalInputs in = inputs_for(p, m, ctx.x->data(), modes, block);
        m.fn(&in, out.data());
    }
    for (std::size_t i = 0; i < m.count; ++i) {
        bool kept = true;
        for (std::size_t b = 0; b < es; ++b) kept = kept && out[i * es + b] == kOtherFill;
        if (kept) return false;
    }
    return true;
}

// Calls every method once at (x, modes), fenced, and checks each output.
// Returns the outputs, for comparisons between mode vectors.
std::vector<Fenced> evaluate(const Inputs& ctx, const zelhost::Instance& inst, bool finite_expected) {
    const Target& t = *ctx.target;
    const zelhost::Plugin& p = *t.plugin;
    const int32_t* modes = ctx.modes->empty() ? nullptr : ctx.modes->data();
    std::vector<Fenced> outs;
    outs.reserve(t.methods.size());
    for (const Method& m : t.methods) {
        exp_overflowed = false;
        Fenced f = m.row != nullptr
                       ? zelhost::call_fenced_row(m.row, p.group().setup != nullptr ? inst.block() : nullptr, m.count)
                       : zelhost::call_fenced(m.fn, inputs_for(p, m, ctx.x->data(), modes, inst.block()), m.kind, m.count);
        if (!f.clean() && !(only_unwritten(f) && written_after_all(p, m, ctx, modes, inst.block())))
            finding(ctx, m.where, f.fault());
        if (m.verdicts())
            for (std::size_t i = 0; i < f.ints.size(); ++i)
                if (f.ints[i] != 0 && f.ints[i] != 1)
                    finding(ctx, m.where, "entry " + std::to_string(i) + " is " + std::to_string(f.ints[i]) + ", not 0 or 1");
        if (finite_expected && m.numeric() && !exp_overflowed)
            for (std::size_t i = 0; i < f.doubles.size(); ++i)
                if (!std::isfinite(f.doubles[i]))
                    finding(ctx, m.where,
                            "entry " + std::to_string(i) + " is " + zelrob::format_values(&f.doubles[i], 1) +
                                " for finite inputs of moderate size (outputs " +
                                zelrob::format_values(f.doubles.data(), f.doubles.size()) + ")");
        outs.push_back(std::move(f));
    }
    return outs;
}

bool same(const Fenced& a, const Fenced& b) {
    if (a.doubles.size() != b.doubles.size() || a.ints != b.ints || a.bytes != b.bytes) return false;
    return a.doubles.empty() ||
           std::memcmp(a.doubles.data(), b.doubles.data(), a.doubles.size() * sizeof(double)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::vector<std::string> names;
    if (const char* env = std::getenv("ZEL_FUZZ_PLUGIN"); env != nullptr && *env != '\0') names = {env};
    else names = zelrob::plugin_names();
    for (const auto& name : names) {
        try {
            Target t{name, zelrob::load(name), {}};
            t.methods = zelrob::methods_of(*t.plugin);
            targets.push_back(std::move(t));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "plugin_fuzzer: cannot load %s: %s\n", name.c_str(), e.what());
            std::exit(2);
        }
    }
    if (targets.empty()) {
        std::fprintf(stderr, "plugin_fuzzer: no plug-ins in %s\n", zelrob::manifest_path().c_str());
        std::exit(2);
    }
    std::fprintf(stderr, "plugin_fuzzer: %zu plug-in(s) from %s\n", targets.size(), zelrob::manifest_path().c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zelhost::alloc::reset();  // the allocator's log of calls would grow with every input
    FuzzedDataProvider in(data, size);
    const Target& t = targets.size() == 1 ? targets[0] : targets[in.ConsumeIntegral<uint8_t>() % targets.size()];
    const zelhost::Plugin& p = *t.plugin;
    const uint8_t flags = in.ConsumeIntegral<uint8_t>();
    const bool moderate_only = (flags & 1) != 0;  // then every output must be finite
    const bool calloc_fails = (flags & 0xF0) == 0xF0;
    auto value = [&] { return moderate_only ? moderate(in) : wild(in); };

    zelhost::ParamSet params;
    if (const auto* e = p.manifest())
        for (const auto& q : e->parameters) {
            if (in.ConsumeIntegral<uint8_t>() % 8 == 0) continue;  // not supplied: reads 0.0
            std::vector<double> v(static_cast<std::size_t>(q.count));
            for (double& d : v) d = value();
            params.set(q.name, v);
        }
    std::vector<double> x(static_cast<std::size_t>(p.n_variables()));
    for (double& v : x) v = value();
    Inputs ctx{&t, &params, nullptr, nullptr, ""};

    const bool has_setup = p.group().setup != nullptr;
    if (calloc_fails && has_setup) {
        zelhost::alloc::fail_next_calloc(1);
        zelhost::Instance inst(p, params);
        zelhost::alloc::fail_next_calloc(0);
        if (inst.block() != nullptr) finding(ctx, "setup", "returned a block although vql_calloc returned null");
        return 0;
    }
    zelhost::Instance inst(p, params);
    if (has_setup) {
        if (inst.block() == nullptr) finding(ctx, "setup", "returned null");
        if (inst.setup_callocs().size() != 1)
            finding(ctx, "setup", "made " + std::to_string(inst.setup_callocs().size()) + " vql_calloc calls, expected 1");
    }

    // At the modes of the point itself, then at an arbitrary vector.
    std::vector<int32_t> modes = zelrob::modes_at(p, x.data(), inst.block());
    ctx.x = &x;
    ctx.modes = &modes;
    ctx.modes_kind = "from GRP_MODES at x";
    evaluate(ctx, inst, moderate_only);
    if (!modes.empty()) {
        std::vector<int32_t> arbitrary(modes.size());
        bool other_than_0_1 = false;
        for (int32_t& m : arbitrary) {
            m = mode_value(in);
            other_than_0_1 = other_than_0_1 || (m != 0 && m != 1);
        }
        ctx.modes = &arbitrary;
        ctx.modes_kind = "arbitrary";
        const auto outs = evaluate(ctx, inst, moderate_only);
        if (other_than_0_1) {
            std::vector<int32_t> truth(arbitrary.size());
            for (std::size_t i = 0; i < truth.size(); ++i) truth[i] = arbitrary[i] != 0 ? 1 : 0;
            const Inputs truth_ctx{&t, &params, &x, &truth, "the truth values of the arbitrary modes"};
            const auto outs_truth = evaluate(truth_ctx, inst, moderate_only);
            for (std::size_t j = 0; j < outs.size(); ++j)
                if (!same(outs[j], outs_truth[j]))
                    finding(ctx, t.methods[j].where,
                            "output differs when each mode m is replaced by (m != 0): a mode must be read as true when non-zero");
        }
    }

    if (has_setup) {
        const double* block = inst.block();
        const auto r = inst.release();
        if (!r.ran || r.freed.size() != 1 || r.freed[0] != block)
            finding(ctx, "cleanup", "freed " + std::to_string(r.freed.size()) + " pointer(s), expected exactly its block");
        if (!r.problems.empty()) finding(ctx, "cleanup", r.problems.front());
    }
    return 0;
}
