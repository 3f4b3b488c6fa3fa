// The conformance check's probes of a plug-in's methods at random points:
// bit-for-bit repeats, the Jacobian against central differences of the
// residual (also with a mode held out of step with the variables), no jump
// across a mode change with the modes held, and what each method may read.
#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "checker.hpp"

namespace zelhost::check_detail {

std::vector<double> Checker::random_point(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> mag(0.2, 2.0);
    std::vector<double> x(n_, 0.0);
    for (std::size_t j = 2; j < n_; ++j) x[j] = (rng() & 1) ? mag(rng) : -mag(rng);
    const double nan = std::nan("");
    if (n_ > 0) x[0] = nan;
    if (n_ > 1) x[1] = nan;
    return x;
}

std::vector<double> Checker::flat(const Evaluation& ev) {
    std::vector<double> v;
    auto put = [&](const std::optional<Fenced>& f) {
        if (!f) return;
        for (double d : f->doubles) v.push_back(d);
        for (int32_t i : f->ints) v.push_back(i);
    };
    put(ev.modes_out);
    put(ev.zc);
    put(ev.asserts);
    for (const auto& e : ev.equations) {
        put(e.residual);
        put(e.jac_values);
        put(e.deriv_values);
        put(e.row);
    }
    return v;
}

// Describes the first output that differs, or "".
std::string Checker::first_difference(const Evaluation& a, const Evaluation& b) {
    auto cmp = [&](const std::optional<Fenced>& x, const std::optional<Fenced>& y, const std::string& w) -> std::string {
        if (!x || !y) return "";
        for (std::size_t k = 0; k < std::min(x->doubles.size(), y->doubles.size()); ++k)
            if (!same_bits(x->doubles[k], y->doubles[k]))
                return w + " value " + std::to_string(k) + ": " + exact_text(x->doubles[k]) + " vs " + exact_text(y->doubles[k]);
        for (std::size_t k = 0; k < std::min(x->ints.size(), y->ints.size()); ++k)
            if (x->ints[k] != y->ints[k])
                return w + " value " + std::to_string(k) + ": " + std::to_string(x->ints[k]) + " vs " + std::to_string(y->ints[k]);
        return "";
    };
    std::string d;
    if (!(d = cmp(a.modes_out, b.modes_out, where_group_slot(1))).empty()) return d;
    if (!(d = cmp(a.zc, b.zc, where_group_slot(0))).empty()) return d;
    if (!(d = cmp(a.asserts, b.asserts, where_group_slot(9))).empty()) return d;
    for (std::size_t i = 0; i < a.equations.size(); ++i) {
        const int32_t e = static_cast<int32_t>(i);
        if (!(d = cmp(a.equations[i].residual, b.equations[i].residual, where_equation(e, 3))).empty()) return d;
        if (!(d = cmp(a.equations[i].jac_values, b.equations[i].jac_values, where_equation(e, 8))).empty()) return d;
        if (!(d = cmp(a.equations[i].deriv_values, b.equations[i].deriv_values, where_equation(e, 0))).empty()) return d;
        if (!(d = cmp(a.equations[i].row, b.equations[i].row, where_equation(e, 0) + " (EQN_PARAM_LINEAR_COEFFS)")).empty()) return d;
    }
    return "";
}

// "equation 2, slot 8 ..." prefix of a difference string, to file a finding there.
std::pair<std::string, std::string> Checker::split_where(const std::string& d) {
    const auto k = d.find(" value ");
    return {d.substr(0, k), d.substr(k + 1)};
}

// Residual F_i at x with modes m (either form).
double Checker::value(const Instance& inst, std::size_t i, const std::vector<double>& x, const std::vector<int32_t>& m) {
    return equation_value(inst, i, x.data(), m.empty() ? nullptr : m.data());
}

std::vector<double> Checker::jac(const Instance& inst, std::size_t i, const std::vector<double>& x, const std::vector<int32_t>& m) {
    const auto& e = g_.equations[i];
    const std::size_t k = lists_[7][i].size();
    // Room behind the k values: a plug-in that writes past them (reported by
    // the fenced pass) must not corrupt the checking process here.
    std::vector<double> j(k + Fenced::kFence / sizeof(double), 0.0);
    if (MethodFn f = e.method(8); f != nullptr && k > 0) {
        const EvalInputs in = make_inputs(p_, x.data(), m.empty() ? nullptr : m.data(), inst.block());
        f(&in, j.data());
    }
    j.resize(k);
    return j;
}

bool Checker::asserts_hold(const Instance& inst, const std::vector<double>& x, const std::vector<int32_t>& m) {
    MethodFn f = g_.group_fn(9);
    const int32_t n = g_.group_size(9);
    if (f == nullptr || n <= 0) return true;
    std::vector<int32_t> r(static_cast<std::size_t>(n), 1);
    const EvalInputs in = make_inputs(p_, x.data(), m.empty() ? nullptr : m.data(), inst.block());
    f(&in, r.data());
    return std::all_of(r.begin(), r.end(), [](int32_t v) { return v == 1; });
}

bool Checker::finite_outputs(const Evaluation& ev) {
    for (double v : flat(ev))
        if (!std::isfinite(v)) return false;
    return true;
}

// Central difference of F_i by x[j] with the modes `passed` frozen; nullopt when the modes
// the variables give change from `live` within the step.
std::optional<std::pair<double, double>> Checker::central(const Instance& inst, std::size_t i, std::vector<double> x, std::size_t j,
                                                          double h, const std::vector<int32_t>& passed, const std::vector<int32_t>& live) {
    const double x0 = x[j];
    x[j] = x0 + h;
    if (modes_at(inst, x.data()) != live) return std::nullopt;
    const double fp = value(inst, i, x, passed);
    x[j] = x0 - h;
    if (modes_at(inst, x.data()) != live) return std::nullopt;
    const double fm = value(inst, i, x, passed);
    return std::pair{(fp - fm) / (2 * h), std::max(std::fabs(fp), std::fabs(fm))};
}

// Whether `want` agrees with the difference quotient of F_i by x[j] at x for any of three steps.
// nullopt when no step could be taken (a mode changes).
std::optional<bool> Checker::agrees(const Instance& inst, std::size_t i, const std::vector<double>& x, std::size_t j, double want,
                                    const std::vector<int32_t>& passed, const std::vector<int32_t>& live, double* fd_out) {
    bool any = false;
    for (double rel : {1e-6, 1e-7, 1e-5}) {
        const double h = rel * std::max(1.0, std::fabs(x[j]));
        auto r = central(inst, i, x, j, h, passed, live);
        if (!r) continue;
        any = true;
        const double fd = r->first, fmag = r->second;
        if (fd_out) *fd_out = fd;
        const double tol = 1e-5 * std::max({std::fabs(want), std::fabs(fd), 1e-3}) + 1e3 * 2.2e-16 * fmag / h;
        if (std::fabs(want - fd) <= tol) return true;
    }
    return any ? std::optional<bool>(false) : std::nullopt;
}

// Is x usable for derivative checks: everything finite and every assertion holds.
bool Checker::usable(const Instance& inst, const std::vector<double>& x, std::vector<int32_t>& m) {
    m = modes_at(inst, x.data());
    if (!asserts_hold(inst, x, m)) return false;
    const Evaluation ev = evaluate(inst, x, &m);
    return finite_outputs(ev);
}

// The modes passed with x: the live ones, with mode `flip` (if >= 0) held at the other value.
std::vector<int32_t> Checker::flipped(std::vector<int32_t> live, int flip) {
    if (flip >= 0) live[static_cast<std::size_t>(flip)] ^= 1;
    return live;
}

// A disagreement of J (its `entry`, or 0 for an unlisted x[j]: entry -1) with the central difference
// of F_i at x, confirmed near x: at up to 4 points with the same live modes where every
// assertion holds, most disagree too.
bool Checker::disagrees_nearby(const Instance& inst, std::size_t i, const std::vector<double>& x, std::size_t j,
                               std::ptrdiff_t entry, const std::vector<int32_t>& live, int flip, std::mt19937_64& rng) {
    int tried = 0, failed = 0;
    std::normal_distribution<double> step(0.0, 0.02);
    for (int r = 0; r < 12 && tried < 4; ++r) {
        std::vector<double> y = x;
        for (std::size_t k = 2; k < n_; ++k) y[k] += step(rng) * std::max(1.0, std::fabs(y[k]));
        std::vector<int32_t> ly;
        if (!usable(inst, y, ly) || ly != live) continue;
        const std::vector<int32_t> py = flipped(ly, flip);
        if (flip >= 0 && !usable_with(inst, y, py)) continue;
        const std::vector<double> Jy = jac(inst, i, y, py);
        double fdy = 0;
        auto oky = agrees(inst, i, y, j, entry >= 0 ? Jy[static_cast<std::size_t>(entry)] : 0.0, py, ly, &fdy);
        if (!oky) continue;
        ++tried;
        failed += !*oky;
    }
    return tried == 0 || failed * 2 >= tried;
}

// With modes passed in that are not the ones the variables give: every assertion holds and
// every output is finite.
bool Checker::usable_with(const Instance& inst, const std::vector<double>& x, const std::vector<int32_t>& m) {
    return asserts_hold(inst, x, m) && finite_outputs(evaluate(inst, x, &m));
}

// With one mode held out of step with x, residual and Jacobian still follow the modes passed
// in: J agrees with the central difference of F at those modes. Branches that meet where
// the mode changes show no jump there; this is what tells a branch taken from x.
void Checker::out_of_step(const Instance& inst, std::vector<double> x, std::mt19937_64& rng) {
    const int32_t nm = g_.group_size(1);
    if (nm <= 0 || g_.group_fn(1) == nullptr) return;
    for (std::size_t j = 0; j < std::min<std::size_t>(2, n_); ++j) x[j] = 0.0;
    std::vector<int32_t> live;
    if (!usable(inst, x, live) || live.size() != static_cast<std::size_t>(nm)) return;
    for (int flip = 0; flip < nm; ++flip) {
        if (live[static_cast<std::size_t>(flip)] != 0 && live[static_cast<std::size_t>(flip)] != 1) continue;
        const std::vector<int32_t> passed = flipped(live, flip);
        if (!usable_with(inst, x, passed)) continue;
        for (std::size_t i = 0; i < g_.equations.size(); ++i) {
            const auto& e = g_.equations[i];
            if (e.linear != 0 || !e.has(3)) continue;
            const int32_t q = static_cast<int32_t>(i);
            if (seen_.count(where_equation(q, 3) + "|#out of step") || seen_.count(where_equation(q, 8) + "|#out of step")) continue;
            const auto& pat = lists_[7][i];
            const std::vector<double> J = jac(inst, i, x, passed);
            for (std::size_t k = 0; k < pat.size(); ++k) {
                const auto j = static_cast<std::size_t>(pat[k]);
                if (j < 2 || j >= n_) continue;
                double fd = 0;
                auto ok = agrees(inst, i, x, j, J[k], passed, live, &fd);
                if (!ok || *ok || !disagrees_nearby(inst, i, x, j, static_cast<std::ptrdiff_t>(k), live, flip, rng)) continue;
                // Which of the two ignores the modes passed in: the one that does not change with them.
                const bool residual_ignores = same_bits(value(inst, i, x, passed), value(inst, i, x, live));
                const bool jacobian_ignores = jac(inst, i, x, live) == J;
                const int32_t slot = jacobian_ignores && !residual_ignores ? 8 : 3;
                const char* culprit = slot == 8 ? "the Jacobian follows" : residual_ignores ? "the residual follows" : "residual or Jacobian follows";
                add_once(where_equation(q, slot), "out of step",
                         "with mode(s) " + std::to_string(flip) + " held out of step with the variables (modes " + list_text(passed) +
                             ", the variables give " + list_text(live) + ") the entry for " + p_.variable_label(static_cast<int32_t>(j)) +
                             " is " + exact_text(J[k]) + " but the central difference of the residual gives " + exact_text(fd) + ": " + culprit +
                             " the variables, not the modes passed in");
                break;
            }
        }
    }
}

// Every output is finite where the variables and parameters are (x[0], x[1] reach none).
void Checker::finite_everywhere(const Evaluation& ev, const std::vector<double>& x) {
    auto chk = [&](const std::optional<Fenced>& f, const std::string& w) {
        if (!f) return;
        for (std::size_t k = 0; k < f->doubles.size(); ++k)
            if (!std::isfinite(f->doubles[k])) {
                std::string at;
                for (std::size_t v = 2; v < n_; ++v) at += (at.empty() ? "" : ", ") + std::to_string(v) + "=" + exact_text(x[v]);
                add_once(w, "finite", "value " + std::to_string(k) + " is " + exact_text(f->doubles[k]) +
                                          " at finite variables and parameters (at x " + at + ")");
                return;
            }
    };
    chk(ev.zc, where_group_slot(0));
    for (std::size_t i = 0; i < ev.equations.size(); ++i) {
        const int32_t q = static_cast<int32_t>(i);
        chk(ev.equations[i].residual, where_equation(q, 3));
        chk(ev.equations[i].jac_values, where_equation(q, 8));
        chk(ev.equations[i].deriv_values, where_equation(q, 0));
        chk(ev.equations[i].row, where_equation(q) + ", EQN_PARAM_LINEAR_COEFFS");
    }
}

void Checker::derivatives(const Instance& inst, std::vector<double> x, std::mt19937_64& rng) {
    // x[0] and x[1] are checked apart (poison); here they are plain zeros.
    for (std::size_t j = 0; j < std::min<std::size_t>(2, n_); ++j) x[j] = 0.0;
    std::vector<int32_t> m;
    if (!usable(inst, x, m)) return;
    for (std::size_t i = 0; i < g_.equations.size(); ++i) {
        const auto& e = g_.equations[i];
        if (e.linear != 0 || !e.has(3)) continue;
        const auto& pat = lists_[7][i];
        const std::vector<double> J = jac(inst, i, x, m);
        for (std::size_t j = 2; j < n_; ++j) {
            const auto it = std::find(pat.begin(), pat.end(), static_cast<int32_t>(j));
            const bool listed = it != pat.end();
            const double want = listed ? J[static_cast<std::size_t>(it - pat.begin())] : 0.0;
            const int32_t q = static_cast<int32_t>(i);
            const std::string topic = "fd" + std::to_string(j);
            if (seen_.count(where_equation(q, listed ? 8 : 7) + "|#" + topic)) continue;
            double fd = 0;
            auto ok = agrees(inst, i, x, j, want, m, m, &fd);
            if (!ok || *ok) continue;
            if (!disagrees_nearby(inst, i, x, j, listed ? it - pat.begin() : -1, m, -1, rng)) continue;
            std::string at;
            for (std::size_t k = 2; k < n_; ++k) at += (at.empty() ? "" : ", ") + std::to_string(k) + "=" + exact_text(x[k]);
            if (listed)
                add_once(where_equation(q, 8), topic,
                         "entry for " + p_.variable_label(static_cast<int32_t>(j)) + " is " + exact_text(want) +
                             ", central difference of the residual gives " + exact_text(fd) + " (at x " + at + ")");
            else
                add_once(where_equation(q, 7), topic,
                         "the residual changes with " + p_.variable_label(static_cast<int32_t>(j)) + " (slope " + exact_text(fd) +
                             ") but the pattern " + list_text(pat) + " omits it (at x " + at + ")");
        }
    }
}

// Across a point where the live modes change, F and J with fixed modes do not jump.
void Checker::branches(const Instance& inst, std::mt19937_64& rng) {
    if (g_.group_size(1) <= 0) return;
    for (int attempt = 0; attempt < 12; ++attempt) {
        std::vector<double> a = random_point(rng), b = random_point(rng);
        for (std::size_t j = 0; j < std::min<std::size_t>(2, n_); ++j) a[j] = b[j] = 0.0;
        auto at = [&](double t) {
            std::vector<double> x = a;
            for (std::size_t k = 2; k < n_; ++k) x[k] = a[k] + t * (b[k] - a[k]);
            return x;
        };
        const auto ma = modes_at(inst, a.data());
        if (ma == modes_at(inst, b.data())) continue;
        double lo = 0, hi = 1;
        for (int it = 0; it < 60 && hi - lo > 1e-13; ++it) {
            const double mid = 0.5 * (lo + hi);
            (modes_at(inst, at(mid).data()) == ma ? lo : hi) = mid;
        }
        const auto xl = at(lo), xh = at(hi);
        const auto ml = modes_at(inst, xl.data()), mh = modes_at(inst, xh.data());
        if (!asserts_hold(inst, xl, ml) || !asserts_hold(inst, xh, mh)) continue;
        std::string changed;
        for (std::size_t k = 0; k < ml.size(); ++k)
            if (ml[k] != mh[k]) changed += (changed.empty() ? "" : ", ") + std::to_string(k);
        for (const auto* m : {&ml, &mh}) {
            for (std::size_t i = 0; i < g_.equations.size(); ++i) {
                const auto& e = g_.equations[i];
                if (e.linear != 0 || !e.has(3)) continue;
                const int32_t q = static_cast<int32_t>(i);
                const double fl = value(inst, i, xl, *m), fh = value(inst, i, xh, *m);
                if (std::isfinite(fl) && std::isfinite(fh) && std::fabs(fl - fh) > 1e-6 * std::max(1.0, std::fabs(fl)))
                    add_once(where_equation(q, 3), "branch",
                             "with the modes held fixed the residual jumps from " + exact_text(fl) + " to " + exact_text(fh) +
                                 " where mode(s) " + changed + " change: it follows the variables, not the modes passed in");
                const auto jl = jac(inst, i, xl, *m), jh = jac(inst, i, xh, *m);
                for (std::size_t k = 0; k < jl.size(); ++k)
                    if (std::isfinite(jl[k]) && std::isfinite(jh[k]) &&
                        std::fabs(jl[k] - jh[k]) > 1e-5 * std::max(1.0, std::fabs(jl[k])))
                        add_once(where_equation(q, 8), "branch",
                                 "with the modes held fixed the entry for " + p_.variable_label(lists_[7][i][k]) + " jumps from " +
                                     exact_text(jl[k]) + " to " + exact_text(jh[k]) + " where mode(s) " + changed +
                                     " change: it follows the variables, not the modes passed in");
            }
        }
    }
}

// GRP_MODES ignores the modes passed in; GRP_ASSERTS reads only modes.
void Checker::GroupModes(const Instance& inst, const std::vector<double>& x, const Evaluation& ev, std::mt19937_64& rng) {
    const int32_t nm = g_.group_size(1);
    if (MethodFn f = g_.group_fn(1); f != nullptr && nm > 0) {
        std::vector<int32_t> zeros(static_cast<std::size_t>(nm), 0), ones(static_cast<std::size_t>(nm), 1);
        const EvalInputs a = make_inputs(p_, x.data(), zeros.data(), inst.block());
        const EvalInputs b = make_inputs(p_, x.data(), ones.data(), inst.block());
        const Fenced fa = call_fenced(f, a, OutKind::Int32, static_cast<std::size_t>(nm));
        const Fenced fb = call_fenced(f, b, OutKind::Int32, static_cast<std::size_t>(nm));
        if (fa.ints != fb.ints) add_once(where_group_slot(1), "reads modes", "the modes it writes depend on the modes passed in");
    }
    const int32_t na = g_.group_size(9);
    MethodFn fa = g_.group_fn(9);
    if (fa == nullptr || na <= 0 || !ev.asserts) return;
    const std::vector<double> y = random_point(rng);
    const std::vector<double> nanx(n_, std::nan(""));
    auto results = [&](const std::vector<double>& at, const std::vector<int32_t>& m) {
        const EvalInputs in = make_inputs(p_, at.data(), m.empty() ? nullptr : m.data(), inst.block());
        return call_fenced(fa, in, OutKind::Int32, static_cast<std::size_t>(na)).ints;
    };
    auto compare = [&](const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
        if (a != b)
            add_once(where_group_slot(9), "reads x",
                     "results change with the variables while the modes stay fixed: " + list_text(a) + " vs " + list_text(b));
    };
    for (const auto* other : {&y, &nanx}) compare(ev.asserts->ints, results(*other, ev.modes));
    // Also under modes the variables here do not give (on a bare file the parameters may
    // hold some modes fixed): results depend on the modes alone.
    for (int r = 0; r < 4 && !ev.modes.empty(); ++r) {
        std::vector<int32_t> m(ev.modes.size());
        for (auto& v : m) v = static_cast<int32_t>(rng() & 1);
        compare(results(y, m), results(nanx, m));
    }
}

// EQN_DERIV_VALUES reads at most the parameter block.
void Checker::derivative_values(const Instance& inst, const std::vector<double>& x, const Evaluation& ev, std::mt19937_64& rng) {
    std::vector<double> y = random_point(rng);
    (void)x;
    std::vector<int32_t> flipped = ev.modes;
    for (auto& v : flipped) v = v ? 0 : 1;
    for (std::size_t i = 0; i < g_.equations.size(); ++i) {
        const auto& e = g_.equations[i];
        if (!e.has(0) || !ev.equations[i].deriv_values) continue;
        const EvalInputs in = make_inputs(p_, y.data(), flipped.empty() ? nullptr : flipped.data(), inst.block());
        const Fenced f = call_fenced(e.method(0), in, OutKind::Double, static_cast<std::size_t>(p_.derivative_count(i)));
        for (std::size_t k = 0; k < f.doubles.size(); ++k)
            if (!same_bits(f.doubles[k], ev.equations[i].deriv_values->doubles[k]))
                add_once(where_equation(static_cast<int32_t>(i), 0), "reads x",
                         "value " + std::to_string(k) + " changes with the variables or modes (" + exact_text(ev.equations[i].deriv_values->doubles[k]) +
                             " vs " + exact_text(f.doubles[k]) + "); it may read only the parameter block");
    }
}

}  // namespace zelhost::check_detail
