#!/usr/bin/env python3
"""One drive's physics in two formulations: bench/drive_ode (five rotor-frame
states, on IDA and on CVODE if built with it) against bench/drive_limit (the
25-unknown DAE), and both against the steady state the drive reaches.

usage: check_formulations.py BIN_DIR WORK_DIR

Tolerances: at rtol 1e-10 (atol 1e-12, every unknown tested) each program
lies within about 1e-7 of a 1e-12 solution (relative to a signal's largest
magnitude; bench/README.md), so the traces must agree within 1e-5 of each
signal's largest magnitude on all 51 rows: a hundred times the integrators'
error, while a wrong projection, sign or torque factor moves a signal by a
percent or more. After the ramps (0.6 s) the rotor locks to the source: at
1 s the transient has decayed (iq about 2e-9 A left), so w = 2 pi f / p,
tau = iq = 0 and id, delta solve amp sin(delta) = Rs id,
amp cos(delta) = (Ld id + psi) 2 pi f, computed here by Newton; they must hold
within 1e-7 relative plus 1e-7 absolute (w 31.4 rad/s, id 21.6 A).
"""
import math
import os
import subprocess
import sys

SIGNALS = ("motor0.w", "motor0.tau", "motor0.id", "motor0.iq")


def run(cmd, csv):
    subprocess.run(cmd + ["--csv=" + csv], check=True, stdout=subprocess.DEVNULL)
    with open(csv) as f:
        header = next(f).strip().split(",")
        cols = [header.index(s) for s in SIGNALS]
        return [[float(x) for x in line.split(",")] for line in f if line.strip()], cols


def steady_state():
    p, psi, ld, rs, amp, f = 4.0, 0.1, 2e-3, 0.5, 21.0, 20.0
    we = 2 * math.pi * f
    d = 0.5
    for _ in range(50):  # g(delta) = amp cos(delta) - (Ld amp sin(delta) / Rs + psi) we
        g = amp * math.cos(d) - (ld * amp * math.sin(d) / rs + psi) * we
        dg = -amp * math.sin(d) - ld * amp * math.cos(d) / rs * we
        d -= g / dg
    return {"motor0.w": we / p, "motor0.tau": 0.0, "motor0.id": amp * math.sin(d) / rs, "motor0.iq": 0.0}


def main():
    bin_dir, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    tight = ["1", "1.0", "--rtol=1e-10", "--atol=1e-12"]
    dae, dcols = run([os.path.join(bin_dir, "drive_limit")] + tight + ["--error-control=all", "--signals"],
                     os.path.join(work, "dae.csv"))
    forms = {"ode on IDA": [os.path.join(bin_dir, "drive_ode")] + tight}
    if subprocess.call([os.path.join(bin_dir, "drive_ode"), "1", "0.01", "--integrator=cvode"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) == 0:
        forms["ode on CVODE"] = forms["ode on IDA"] + ["--integrator=cvode"]
    failures = []
    expected = steady_state()
    for name, cmd in forms.items():
        ode, ocols = run(cmd, os.path.join(work, name.replace(" ", "_") + ".csv"))
        if [r[0] for r in ode] != [r[0] for r in dae]:
            failures.append("%s: output times differ from the DAE's" % name)
            continue
        for j, s in enumerate(SIGNALS):
            scale = max(abs(r[dcols[j]]) for r in dae)
            worst = max(abs(a[ocols[j]] - b[dcols[j]]) for a, b in zip(ode, dae))
            if worst > 1e-5 * scale:
                failures.append("%s: %s deviates from the DAE's by %.3g (limit %.3g)" % (name, s, worst, 1e-5 * scale))
    for name, rows, cols in [("DAE", dae, dcols)] + [(n, *run(c, os.path.join(work, "end.csv"))) for n, c in
                                                     forms.items()]:
        for j, s in enumerate(SIGNALS):
            got, want = rows[-1][cols[j]], expected[s]
            if abs(got - want) > 1e-7 * abs(want) + 1e-7:
                failures.append("%s: %s at 1 s is %.12g, steady state %.12g" % (name, s, got, want))
    for f in failures:
        print(f)
    print("%d formulations agree" % (len(forms) + 1) if not failures else "FAILED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
