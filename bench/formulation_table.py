#!/usr/bin/env python3
"""The flagship drives in four formulations at equal accuracy, in one interleaved run.

For K independent drives (the network of bench/network_bench.cpp) and each of
several relative tolerances (absolute tolerance rtol / 100, per unknown times its
nominal value, as the netlist's 1e-6 / 1e-8), runs
  zelhost      the netlist (25 unknowns a drive, 13 after alias elimination;
               error control on the states)
  dae          bench/drive_limit: the same 25-unknown DAE by hand on IDA + KLU
  ode ida      bench/drive_ode: five rotor-frame states a drive on IDA + KLU
  ode cvode    the same ODE on CVODE (BDF, Newton, KLU), if built with it
and measures the error of motor0's speed, torque and d/q currents against a
reference (the ODE on IDA at rtol 1e-12, atol 1e-14): per signal the largest
deviation over the 51 output rows over the signal's largest magnitude, the error
of a run the largest of the four. log(time) is fitted against log(error) over
the tolerances by least squares and evaluated at the target error (1e-6). The
time is zelhost's solving time (its summary) and the other programs' whole
process (a C program starts in about a millisecond); best of the repetitions.
Also printed: steps and microseconds per drive-step at the tolerance whose
error lies nearest the target, and peak memory per drive (/usr/bin/time).

The machine may be loaded: the figures are best-of-N wall times and ratios
within one run, never absolute truths.

usage: formulation_table.py [--build=DIR] [--k=1,10,100,1000] [--rtol=1e-6,...] [--repeat=2] [--target=1e-6]
"""
import argparse
import math
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flagship_table import ROOT, drives_netlist, summary_of, timed_run  # noqa: E402

SIGNALS = ("motor0.w", "motor0.tau", "motor0.id", "motor0.iq")
FORMULATIONS = ("zelhost", "dae", "ode ida", "ode cvode")


def read_csv(path):
    with open(path) as f:
        header = next(f).strip().split(",")
        cols = [header.index(s) for s in SIGNALS]
        rows = {}
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            v = [float(x) for x in line.split(",")]
            rows[round(v[0], 12)] = [v[c] for c in cols]
    return rows


def error(rows, ref):
    worst = 0.0
    for j in range(len(SIGNALS)):
        scale = max(abs(r[j]) for r in ref.values())
        worst = max(worst, max(abs(rows[t][j] - r[j]) for t, r in ref.items()) / scale)
    return worst


def fit_at(points, target):
    """log t = a + b log e by least squares over (error, time) points; the time at the target error."""
    xs = [math.log(e) for e, _ in points]
    ys = [math.log(t) for _, t in points]
    if len(points) < 2 or max(xs) - min(xs) < 1e-9:
        return float("nan"), float("nan")
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    b = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)
    return math.exp(my + b * (math.log(target) - mx)), b


def main():
    a = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    a.add_argument("--build", default=os.path.join(ROOT, "build"))
    a.add_argument("--k", default="1,10,100,1000")
    a.add_argument("--rtol", default="1e-6,1e-7,1e-8,1e-9,1e-10")
    a.add_argument("--stop", type=float, default=1.0)
    a.add_argument("--repeat", type=int, default=2)
    a.add_argument("--target", type=float, default=1e-6)
    a.add_argument("--dir", default=None)
    o = a.parse_args()
    ks = [int(x) for x in o.k.split(",") if x]
    rtols = [float(x) for x in o.rtol.split(",") if x]
    d = o.dir or os.path.join(o.build, "bench", "formulations")
    os.makedirs(d, exist_ok=True)
    b = os.path.join(o.build, "bin")
    g = "%.17g" % o.stop
    have_cvode = subprocess.call([os.path.join(b, "drive_ode"), "1", "0.01", "--integrator=cvode"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) == 0
    forms = [f for f in FORMULATIONS if f != "ode cvode" or have_cvode]

    ref_csv = os.path.join(d, "reference.csv")
    subprocess.run([os.path.join(b, "drive_ode"), "1", g, "--rtol=1e-12", "--atol=1e-14", "--csv=" + ref_csv],
                   check=True, stdout=subprocess.DEVNULL)
    ref = read_csv(ref_csv)

    jobs = []  # (formulation, K, rtol, command, csv)
    for k in ks:
        for r in rtols:
            tol = ["--rtol=%.17g" % r, "--atol=%.17g" % (r / 100)]
            stem = os.path.join(d, "K%d_r%g" % (k, r))
            net = stem + ".toml"
            text = drives_netlist(k, o.stop, "states")
            text = text.replace('record = ["motor0.w"]', "record = [%s]" % ", ".join('"%s"' % s for s in SIGNALS))
            text = text.replace("relative_tolerance = 1e-6", "relative_tolerance = %.17g" % r)
            text = text.replace("absolute_tolerance = 1e-8", "absolute_tolerance = %.17g" % (r / 100))
            with open(net, "w") as f:
                f.write(text)
            jobs.append(("zelhost", k, r, [os.path.join(b, "zelhost"), "simulate", net, "--csv", stem + "_z.csv"],
                         stem + "_z.csv"))
            jobs.append(("dae", k, r, [os.path.join(b, "drive_limit"), str(k), g, "--signals", "--csv=" + stem +
                                       "_dae.csv"] + tol, stem + "_dae.csv"))
            for f in forms[2:]:
                c = stem + "_%s.csv" % f.replace(" ", "_")
                jobs.append((f, k, r, [os.path.join(b, "drive_ode"), str(k), g, "--integrator=" + f.split()[1],
                                       "--csv=" + c] + tol, c))

    best = {}
    for rep in range(o.repeat):
        for form, k, r, cmd, c in (jobs if rep % 2 == 0 else list(reversed(jobs))):
            out = c[:-4] + ".out"
            wall, peak_kb = timed_run(cmd, out)
            steps, solving = summary_of(out)[:2]
            t = solving if solving is not None else wall
            prev = best.get((form, k, r))
            if prev is None or t < prev[0]:
                best[(form, k, r)] = (t, steps, peak_kb, error(read_csv(c), ref))
            print("  rep %d: %-9s K %6d rtol %-6g %8.3f s" % (rep + 1, form, k, r, t), file=sys.stderr, flush=True)

    print("\nK drives, %s s simulated; best of %d interleaved repetitions (shared machine)" % (g, o.repeat))
    print("error: max over motor0's w, tau, id, iq of max|x - reference| / max|reference| (51 rows)")
    print("\nPer run: time s (zelhost: solving), steps, error")
    print("%-9s %6s " % ("", "K") + " ".join("%24s" % ("rtol %g" % r) for r in rtols))
    for k in ks:
        for f in forms:
            cells = ["%8.4f %6d %8.1e" % (best[(f, k, r)][0], best[(f, k, r)][1], best[(f, k, r)][3]) for r in rtols]
            print("%-9s %6d " % (f, k) + " ".join("%24s" % c for c in cells))
    print("\nAt error %g: time from the fit (slope d log t / d log error), its ratio to the DAE's; steps and"
          " us per drive-step at the tolerance nearest the target; peak memory per drive" % o.target)
    print("%-9s %6s %10s %7s %8s %8s %12s %10s" % ("", "K", "time s", "slope", "/ dae", "steps", "us/drv-step",
                                                  "KB/drive"))
    for k in ks:
        at = {}
        for f in forms:
            points = [(best[(f, k, r)][3], best[(f, k, r)][0]) for r in rtols]
            at[f] = fit_at(points, o.target)
        for f in forms:
            near = min(rtols, key=lambda r: abs(math.log(best[(f, k, r)][3] / o.target)))
            t, steps, kb, _ = best[(f, k, near)]
            print("%-9s %6d %10.4f %7.2f %8.3f %8d %12.3f %10.2f" % (
                f, k, at[f][0], at[f][1], at[f][0] / at["dae"][0], steps, t / (steps * k) * 1e6, kb / k))


if __name__ == "__main__":
    main()
