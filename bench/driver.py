"""Runs every workload with every contender in alternation and prints one table.

    python3 driver.py --base URL --bench DIR --libdir DIR --out DIR [--quick]

Called by run.sh, which builds the programs, generates the files and starts the server. Each
contender runs as its own process; its wall time is taken around the process, its CPU time
(user + system) and peak resident memory come from wait4, the rusage of that one child. Per
workload: one warm-up round, then ROUNDS rounds in which the contenders run one after the other
(A B C A B C ...), so slow drifts of the machine touch every contender alike. Medians are
reported, with each contender's ratio to the raw C program of the same workload in the same run.
"""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

KIB = 1024
FETCHWIRE_HTTP = "fetchwire::http"
MIB = 1024 * 1024
GIB = 1024 * MIB

# Rounds per workload: more where a round is short and the spread from round to round is wide
# (the 1 GiB bodies in memory and through a procedure are page-fault bound, the multi rows short).
# inits: the handle counts of the curl::init rows; calls: the file read through the callbacks of the
# call-cost row (1 KiB a call), calls_repeats: its transfers of each kind within one process.
FULL = dict(big=GIB, small=KIB, seq=20000, fresh=20000, multi=10000, parallel=100, slow_count=50,
            inits=(1000, 5000, 20000), calls=64 * MIB, calls_repeats=5,
            rounds=7, startup_rounds=25, more_rounds=15, more=("body", "writecb", "multi"),
            scale=(100, 1000, 4000, 10000), scale_rounds=5)
QUICK = dict(big=16 * MIB, small=KIB, seq=1000, fresh=500, multi=1000, parallel=100, slow_count=50,
             inits=(500, 2000, 5000), calls=4 * MIB, calls_repeats=2,
             rounds=2, startup_rounds=5, more_rounds=2, more=(), scale=(100,), scale_rounds=2)
CALL_BUFSIZE = 1024
# scale: N paced transfers at once, each PACED bytes; Tcl's http (whose select notifier fails past
# FD_SETSIZE descriptors) runs up to TCL_HTTP_MAX.
PACED = 64 * KIB
TCL_HTTP_MAX = 1000


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--base", required=True, help="http://127.0.0.1:PORT of the server")
    p.add_argument("--bench", required=True, help="the bench/ folder")
    p.add_argument("--bin", required=True, help="folder holding the rawcurl binary")
    p.add_argument("--libdir", required=True, help="build folder holding libfetchwire.so")
    p.add_argument("--out", required=True, help="folder for the table and the samples")
    p.add_argument("--work", required=True, help="scratch folder of this run (downloads, tm)")
    p.add_argument("--slow-size", type=int, required=True, help="bytes of the slowly served file")
    p.add_argument("--bufsize", type=int, default=16384)
    p.add_argument("--quick", action="store_true")
    p.add_argument("--only", default="", help="comma-separated workload keys (or groups) to run")
    p.add_argument("--scale", default="", help="comma-separated numbers at once for the scale rows")
    p.add_argument("--render", default="", help="a samples file: print its table, run nothing")
    return p.parse_args()


def measure(argv, env, optional=False):
    """Runs one process; returns wall, cpu, rss (bytes) and its key/value output lines. A failed
    optional contender gives None; any other failure ends the run."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        t0 = time.perf_counter()
        p = subprocess.Popen(argv, stdout=out, stderr=err, env=env)
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
        p.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        text, errors = out.read().decode(), err.read().decode()
    if p.returncode != 0:
        sys.stderr.write("FAILED (%d): %s\n%s%s" % (p.returncode, " ".join(argv), text,
                                                     errors[-2000:]))
        if optional:
            return None
        sys.exit(1)
    values = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 2:
            try:
                values[parts[0]] = float(parts[1])
            except ValueError:
                pass
    return dict(wall=wall, cpu=usage.ru_utime + usage.ru_stime, user=usage.ru_utime,
                rss=usage.ru_maxrss * KIB, **values)


def curl_config(path, url, count):
    """A curl tool config file: COUNT transfers of URL, each to /dev/null."""
    with open(path, "w") as f:
        for _ in range(count):
            f.write('url = "%s"\noutput = "/dev/null"\n' % url)
    return path


def workloads(a, size):
    big, small = size["big"], size["small"]
    raw = [os.path.join(a.bin, "rawcurl")]
    fw = ["tclsh", os.path.join(a.bench, "fetchwire.tcl")]
    th = ["tclsh", os.path.join(a.bench, "tclhttp.tcl")]
    fh = FETCHWIRE_HTTP
    py = ["/usr/bin/python3", os.path.join(a.bench, "pycurl_bench.py")]
    big_url, small_url = a.base + "/big.bin", a.base + "/small.bin"
    fresh_url = a.base + "/fresh/small.bin"
    slow_url = a.base + "/slow/slow.bin"
    outfile = os.path.join(a.work, "download.out")
    buf = str(a.bufsize)

    def args(work, url, count, parallel, length):
        return [work, url, str(count), str(parallel), str(length), buf, outfile]

    curl = ["curl", "-sSf"]
    seq_cfg = curl_config(os.path.join(a.work, "seq.curlrc"), small_url, size["seq"])
    multi_cfg = curl_config(os.path.join(a.work, "multi.curlrc"), small_url, size["multi"])
    n_big = "%d MiB" % (big // MIB) if big < GIB else "%d GiB" % (big // GIB)
    par = size["parallel"]

    def big_row(work):
        return args(work, big_url, 1, 1, big)

    def init_row(count):
        key = "init%d" % count
        return dict(key=key, group="init", count=count,
                    title="curl::init x %d, handles kept" % count, contenders=[
            ("raw C", raw + args("init", small_url, count, 0, 0)),
            ("Fetchwire", fw + args("init", small_url, count, 0, 0)),
            ("pycurl", py + args("init", small_url, count, 0, 0)),
        ])

    # A local file read 1 KiB at a time: libcurl's own cost per call is a small read, so the
    # callbacks' cost stands out.
    calls_path = os.path.join(a.work, "calls.bin")
    if not os.path.exists(calls_path) or os.path.getsize(calls_path) != size["calls"]:
        with open(calls_path, "wb") as f:
            f.truncate(size["calls"])
    calls_url = "file://" + calls_path

    def calls_row():
        return ["callcost", calls_url, str(size["calls_repeats"]), "0", str(size["calls"]),
                str(CALL_BUFSIZE), "/dev/null"]
    def fh_args(argv):
        # Tcl's http script unchanged, with fetchwire::http loaded in place of http.
        return th + argv + [fh]

    # N paced GETs at once, for each N that the descriptor limit allows.
    paced_url = a.base + "/pace/pace.bin"
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]

    def scale_rows():
        for n in [int(x) for x in a.scale.split(",") if x] or size["scale"]:
            if limit != resource.RLIM_INFINITY and limit < n + 200:
                sys.stderr.write("scale %d skipped: the descriptor limit is %d\n" % (n, limit))
                continue
            row = args("scale", paced_url, n, n, PACED)
            # The ticker alone: its CPU is part of every contender's loop CPU.
            contenders = [("raw C", raw + row), ("Fetchwire", fw + row), ("pycurl", py + row),
                          ("Tcl ticker alone", fw + args("ticker", paced_url, n, n, PACED))]
            if n <= TCL_HTTP_MAX:
                contenders.append(("Tcl http", th + row, dict(optional=True)))
            yield dict(key="scale%d" % n, group="scale", count=n, rounds=size["scale_rounds"],
                       title="%d paced GETs at once, 64 KiB in ~2 s each" % n,
                       contenders=contenders)

    return [
        *scale_rows(),
        dict(key="body", title="%s into -bodyvar" % n_big, contenders=[
            ("raw C", raw + big_row("body")),
            ("Fetchwire", fw + big_row("body")),
            ("pycurl", py + big_row("body")),
            ("Tcl http", th + big_row("body")),
            (fh, fh_args(big_row("body"))),
        ]),
        dict(key="file", title="%s with -file" % n_big, contenders=[
            ("raw C", raw + big_row("file")),
            ("Fetchwire", fw + big_row("file")),
            ("pycurl", py + big_row("file")),
            ("Tcl http", th + big_row("file")),
            (fh, fh_args(big_row("file"))),
            ("curl tool", curl + ["-o", outfile, big_url]),
        ]),
        dict(key="writecb", title="%s through -writeproc" % n_big, contenders=[
            ("raw C", raw + big_row("writecb")),
            ("Fetchwire", fw + big_row("writecb")),
            ("pycurl", py + big_row("writecb")),
            ("Tcl http", th + big_row("writecb")),
            (fh, fh_args(big_row("writecb"))),
            ("curl tool", curl + ["-o", "/dev/null", big_url]),
        ]),
        dict(key="seq", title="%d sequential GETs, one handle" % size["seq"], contenders=[
            ("raw C", raw + args("seq", small_url, size["seq"], 1, small)),
            ("Fetchwire", fw + args("seq", small_url, size["seq"], 1, small)),
            ("pycurl", py + args("seq", small_url, size["seq"], 1, small)),
            ("Tcl http", th + args("seq", small_url, size["seq"], 1, small)),
            (fh, fh_args(args("seq", small_url, size["seq"], 1, small))),
            ("curl tool", curl + ["-K", seq_cfg]),
        ]),
        dict(key="fresh", title="%d sequential GETs, fresh handle" % size["fresh"], contenders=[
            ("raw C", raw + args("fresh", fresh_url, size["fresh"], 1, small)),
            ("Fetchwire", fw + args("fresh", fresh_url, size["fresh"], 1, small)),
            ("pycurl", py + args("fresh", fresh_url, size["fresh"], 1, small)),
            ("Tcl http", th + args("fresh", fresh_url, size["fresh"], 1, small)),
            (fh, fh_args(args("fresh", fresh_url, size["fresh"], 1, small))),
        ]),
        dict(key="multi", title="%d GETs, %d at a time, perform/active" % (size["multi"], par),
             contenders=[
            ("raw C", raw + args("multi", small_url, size["multi"], par, small)),
            ("Fetchwire", fw + args("multi", small_url, size["multi"], par, small)),
            ("pycurl", py + args("multi", small_url, size["multi"], par, small)),
            ("curl tool", curl + ["-Z", "--parallel-max", str(par), "-K", multi_cfg]),
        ]),
        dict(key="auto", title="%d GETs, %d at a time, auto + vwait" % (size["multi"], par),
             contenders=[
            ("raw C", raw + args("batch", small_url, size["multi"], par, small)),
            ("raw C sliding", raw + args("multi", small_url, size["multi"], par, small)),
            ("Fetchwire", fw + args("auto", small_url, size["multi"], par, small)),
            ("Tcl http", th + args("multi", small_url, size["multi"], par, small)),
            ("Tcl http, keep-alive", th + args("multika", small_url, size["multi"], par, small)),
            (fh, fh_args(args("multi", small_url, size["multi"], par, small))),
            (fh + ", keep-alive", fh_args(args("multika", small_url, size["multi"], par, small))),
        ]),
        dict(key="timer", title="after 5 lateness, %d slow GETs by auto" % size["slow_count"],
             contenders=[
            ("raw C", raw + args("timer", slow_url, size["slow_count"], 0, a.slow_size)),
            ("Fetchwire", fw + args("timer", slow_url, size["slow_count"], 0, a.slow_size)),
            ("Tcl http", th + args("timer", slow_url, size["slow_count"], 0, a.slow_size)),
            (fh, fh_args(args("timer", slow_url, size["slow_count"], 0, a.slow_size))),
        ]),
        *[init_row(count) for count in size["inits"]],
        dict(key="callcost", title="callback cost, %d MiB file read 1 KiB a call" % (
            size["calls"] // MIB), contenders=[
            ("raw C", raw + calls_row()),
            ("Fetchwire", fw + calls_row()),
            ("pycurl", py + calls_row()),
        ]),
        dict(key="startup", title="start-up: load, one handle", rounds=size["startup_rounds"],
             contenders=[
            ("raw C", raw + args("startup", small_url, 0, 0, 0)),
            ("Fetchwire", fw + args("startup", small_url, 0, 0, 0)),
            ("Fetchwire, load", fw + args("load", small_url, 0, 0, 0)),
            ("Fetchwire, module", fw + ["module", small_url, "0", "0", "0", buf,
                                        os.path.join(os.path.dirname(a.libdir), "tm")]),
            ("pycurl", py + args("startup", small_url, 0, 0, 0)),
            ("tclsh alone", fw + args("tclsh", small_url, 0, 0, 0)),
            ("tclsh, index scan", fw + args("scan", small_url, 0, 0, 0)),
        ]),
    ]


def median(samples, field):
    values = [s[field] for s in samples if field in s]
    return statistics.median(values) if values else None


def fmt(value, digits=3):
    return "—" if value is None else ("%.*f" % (digits, value))


SAMPLE_FIELDS = ("wall", "cpu", "user", "rss", "loop", "loop_cpu", "ticks", "late_median_ms",
                 "late_p99_ms", "late_worst_ms",
                 "write_call_us", "progress_call_us", "write_calls", "progress_calls")


def main():
    a = parse_args()
    size = QUICK if a.quick else FULL
    mode = "quick" if a.quick else "full"
    if a.render:
        results = read_samples(a, size)
    else:
        samples = os.path.join(a.out, "samples-%s.tsv" % mode)
        part = "%s.%d.part" % (samples, os.getpid())
        results = run_all(a, size, part)
        os.replace(part, samples)
    table = render(results, size, a)
    print(table)
    path = os.path.join(a.out, "table-%s.md" % mode)
    part = "%s.%d.part" % (path, os.getpid())
    with open(part, "w") as f:
        f.write(table + "\n")
    os.replace(part, path)


def run_all(a, size, samples_path):
    env = dict(os.environ, FETCHWIRE_LIBDIR=a.libdir)
    only = set(filter(None, a.only.split(",")))
    results = []
    with open(samples_path, "w") as log:
        log.write("\t".join(("workload", "contender", "round") + SAMPLE_FIELDS) + "\n")
        for w in workloads(a, size):
            if only and w["key"] not in only and w.get("group") not in only:
                continue
            rounds = w.get("rounds", size["more_rounds"] if w["key"] in size["more"]
                           else size["rounds"])
            samples = {c[0]: [] for c in w["contenders"]}
            started = time.monotonic()
            for r in range(rounds + 1):
                for name, argv, *extra in w["contenders"]:
                    s = measure(argv, env, **(extra[0] if extra else {}))
                    if r == 0 or s is None:
                        continue  # the warm-up round, or a contender that cannot run here
                    samples[name].append(s)
                    log.write("\t".join([w["key"], name, str(r)]
                                        + [repr(s[f]) if f in s else "" for f in SAMPLE_FIELDS])
                              + "\n")
                    log.flush()
            sys.stderr.write("%-45s %3d rounds  %6.1f s\n" % (
                w["title"], rounds, time.monotonic() - started))
            results.append((w, samples))
    return results


def read_samples(a, size):
    """The results of an earlier run, from its samples file, for rendering the table again."""
    known = {w["key"]: w for w in workloads(a, size)}
    by_key = {}
    with open(a.render) as f:
        header = f.readline().rstrip("\n").split("\t")
        for line in f:
            row = dict(zip(header, line.rstrip("\n").split("\t")))
            s = {k: float(v) for k, v in row.items() if k in SAMPLE_FIELDS and v != ""}
            by_key.setdefault(row["workload"], {}).setdefault(row["contender"], []).append(s)
    return [(known[key], samples) for key, samples in by_key.items()]


def paired(samples, name, base, field):
    """The median of the ratios of NAME to BASE taken round by round (the same-round pairs)."""
    ratios = [x[field] / y[field] for x, y in zip(samples.get(name, []), samples.get(base, []))
              if field in x and y.get(field)]
    return statistics.median(ratios) if ratios else None


def render(results, size, a):
    lines = ["| workload | contender | wall s | ×C | CPU s | ×C | user s | ×C | peak RSS MiB | ×C "
             "| loop s | ×C |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    late = ["| contender | ticks | median lateness ms | worst lateness ms (max over runs) |",
            "|---|---:|---:|---:|"]
    inits = init_table(results)
    calls = call_table(results)
    scaling = scale_table(results)
    for w, samples in results:
        for name, ss in samples.items():
            if not ss:
                continue
            m = {f: median(ss, f) for f in ("wall", "cpu", "user", "rss", "loop")}
            r = {f: paired(samples, name, "raw C", f) for f in m}

            def cell(field, digits=3, scale=1.0):
                value = None if m[field] is None else m[field] / scale
                return "%s | %s" % (fmt(value, digits), "—" if r[field] is None
                                    else "%.2fx" % r[field])

            lines.append("| %s | %s | %s | %s | %s | %s | %s |" % (
                w["title"], name, cell("wall"), cell("cpu"), cell("user"), cell("rss", 1, MIB),
                cell("loop", 4)))
            if w["key"] == "timer":
                late.append("| %s | %s | %s | %s |" % (
                    name, fmt(median(ss, "ticks"), 0), fmt(median(ss, "late_median_ms"), 2),
                    fmt(max(s["late_worst_ms"] for s in ss), 2)))
    rounds = ", ".join("%s %d" % (w["key"], max(len(ss) for ss in samples.values()))
                       for w, samples in results)
    out = ["Mode: %s; receive buffer %d bytes; rounds after a warm-up round: %s. Values are "
           "medians over the rounds; each ×C is the median of the contender's ratios to raw C in "
           "the same round." % ("quick" if a.quick else "full", a.bufsize, rounds), ""]
    out += lines
    if scaling:
        out += ["", "Scaling: N GETs at once, each 64 KiB paced by nginx to about 2 s, while a 10 ms "
                "timer records how late it runs (median and p99 are medians over the rounds, worst "
                "the largest of any round); raw C is curl_multi_socket_action on epoll. CPU is the "
                "whole process (start-up included); loop CPU what the scheduler counted for all "
                "threads of the process during the work alone:", ""]
        out += scaling
    if len(late) > 2:
        out += ["", "Timer lateness (a repeating `after 5`, or its C equivalent):", ""] + late
    if inits:
        out += ["", "Handle creation, µs per handle (loop time / handles; all handles kept):", ""]
        out += inits
    if calls:
        out += ["", "Cost of one callback call, µs: the transfer with the callback minus the same "
                "transfer into /dev/null by libcurl's own writer, per call, median of the repeats "
                "(a C write callback costs less than that writer, so raw C's write figure is below "
                "0); \"over C\": minus raw C's figure of the same round, the cost over a C "
                "callback.", ""] + calls
    out += ["", "Targets (Fetchwire against raw C of the same run)%s:" % (
        "; quick mode: the figures only, since its sizes are too small to judge them by"
        if a.quick else ""), ""]
    out += targets(dict((w["key"], samples) for w, samples in results), size, a.quick)
    return "\n".join(out)


def scale_table(results):
    rows = [(w, samples) for w, samples in results if w.get("group") == "scale"]
    if not rows:
        return []
    lines = ["| N at once | contender | wall s | ×C | CPU s | ×C | loop CPU s | ×C "
             "| timer late median ms | p99 ms | worst ms |",
             "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for w, samples in rows:
        for name, ss in samples.items():
            if not ss:
                lines.append("| %d | %s | did not run | | | | | | | | |" % (w["count"], name))
                continue
            cells = []
            for field in ("wall", "cpu", "loop_cpu"):
                r = paired(samples, name, "raw C", field)
                cells += [fmt(median(ss, field)), "—" if r is None else "%.2fx" % r]
            lines.append("| %d | %s | %s | %s | %s | %s |" % (
                w["count"], name, " | ".join(cells), fmt(median(ss, "late_median_ms"), 2),
                fmt(median(ss, "late_p99_ms"), 2), fmt(max(s["late_worst_ms"] for s in ss), 1)))
    return lines


def init_table(results):
    rows = [(w, samples) for w, samples in results if w.get("group") == "init"]
    if not rows:
        return []
    counts = [w["count"] for w, _ in rows]
    names = list(rows[0][1])
    lines = ["| contender | " + " | ".join("x %d" % c for c in counts) + " |",
             "|---|" + "---:|" * len(counts)]
    for name in names:
        cells = []
        for w, samples in rows:
            loop = median(samples.get(name, []), "loop")
            cells.append(fmt(None if loop is None else loop / w["count"] * 1e6, 2))
        lines.append("| %s | %s |" % (name, " | ".join(cells)))
    return lines


def over_c(samples, name, field):
    """Round by round: NAME's cost per call minus raw C's, the cost over a C callback."""
    return [x[field] - y[field] for x, y in zip(samples.get(name, []), samples.get("raw C", []))
            if field in x and field in y]


def call_ratios(samples, name):
    """Round by round: the progress call's cost over C divided by the write call's."""
    return [p / w for w, p in zip(over_c(samples, name, "write_call_us"),
                                  over_c(samples, name, "progress_call_us")) if w > 0]


def call_table(results):
    samples = dict((w["key"], s) for w, s in results).get("callcost")
    if not samples:
        return []
    lines = ["| contender | -writeproc | -progressproc | -writeproc over C | -progressproc over C "
             "| progress / write, over C | calls (write, progress) |",
             "|---|---:|---:|---:|---:|---:|---:|"]
    for name, ss in samples.items():
        ratios = call_ratios(samples, name)
        write, progress = (over_c(samples, name, f) for f in ("write_call_us", "progress_call_us"))
        lines.append("| %s | %s | %s | %s | %s | %s | %s, %s |" % (
            name, fmt(median(ss, "write_call_us"), 3), fmt(median(ss, "progress_call_us"), 3),
            fmt(statistics.median(write) if write else None, 3),
            fmt(statistics.median(progress) if progress else None, 3),
            "%.2fx" % statistics.median(ratios) if ratios and name != "raw C" else "—",
            fmt(median(ss, "write_calls"), 0), fmt(median(ss, "progress_calls"), 0)))
    return lines


def over_ticker(samples):
    """Fetchwire's loop CPU less that of the Tcl ticker alone, over raw C's, per round."""
    names = ("Fetchwire", "Tcl ticker alone", "raw C")
    if not all(samples.get(name) for name in names):
        return None
    ratios = [(fw["loop_cpu"] - tick["loop_cpu"]) / c["loop_cpu"]
              for fw, tick, c in zip(*(samples[name] for name in names)) if c["loop_cpu"] > 0]
    return statistics.median(ratios) if ratios else None


def targets(results, size, quick):
    rows = []

    def rel(key, field, name="Fetchwire", base="raw C"):
        return paired(results.get(key, {}), name, base, field)

    def get(key, field, name="Fetchwire", worst=False):
        ss = results.get(key, {}).get(name, [])
        if not ss:
            return None
        return max(s[field] for s in ss) if worst else median(ss, field)

    def check(label, value, limit, unit="x", at_least=False):
        if value is None:
            return
        ok = value >= limit if at_least else value <= limit
        target = "%s %g%s" % ("≥" if at_least else "≤", limit, unit)
        if quick:
            rows.append("- %s: %.2f%s (target %s, judged in the full run only)" % (
                label, value, unit, target))
        else:
            rows.append("- %s: %.2f%s %s — %s" % (label, value, unit, target,
                                                  "met" if ok else "MISSED"))

    big = "%d MiB" % (size["big"] // MIB) if size["big"] < GIB else "%d GiB" % (size["big"] // GIB)
    check(big + " -bodyvar wall", rel("body", "wall"), 1.03)
    rss = get("body", "rss")
    if rss is not None:
        check(big + " -bodyvar peak RSS", rss / MIB, size["big"] / MIB + 16, " MiB")
    check(big + " -file wall", rel("file", "wall"), 1.03)
    check(big + " -writeproc wall", rel("writecb", "wall"), 1.25)
    check("sequential, one handle, wall", rel("seq", "wall"), 1.08)
    check("sequential, one handle, CPU", rel("seq", "cpu"), 1.12)
    check("sequential: Tcl http keep-alive / Fetchwire wall",
          rel("seq", "wall", "Tcl http", "Fetchwire"), 10, at_least=True)
    check("multi perform/active wall", rel("multi", "wall"), 1.0)
    check("multi auto wall", rel("auto", "wall"), 1.1)
    check("timer lateness median during auto", get("timer", "late_median_ms"), 5, " ms")
    check("timer lateness worst during auto", get("timer", "late_worst_ms", worst=True), 50, " ms")
    check("start-up wall", rel("startup", "wall"), 2)
    check("start-up with load wall", rel("startup", "wall", "Fetchwire, load"), 1.5)
    per_handle = {}
    for count in size["inits"]:
        loop = get("init%d" % count, "loop")
        if loop is not None:
            per_handle[count] = loop / count * 1e6
            check("curl::init x %d, per handle" % count, per_handle[count], 10, " µs")
    if len(per_handle) > 1:
        check("curl::init flat: per handle at %d / at %d" % (max(per_handle), min(per_handle)),
              per_handle[max(per_handle)] / per_handle[min(per_handle)], 1.5)
    for count in sorted(int(key[5:]) for key in results if key.startswith("scale")):
        key = "scale%d" % count
        check("%d at once, CPU" % count, rel(key, "cpu"), 1.3)
        check("%d at once, CPU of the work alone" % count, rel(key, "loop_cpu"), 1.3)
        own = over_ticker(results.get(key, {}))
        check("%d at once, CPU of the work alone less the Tcl ticker's" % count, own, 1.3)
        check("%d at once, wall" % count, rel(key, "wall"), 1.05)
        check("%d at once, timer lateness median" % count, get(key, "late_median_ms"), 1, " ms")
        check("%d at once, timer lateness p99" % count, get(key, "late_p99_ms"), 25, " ms")
    ratios = call_ratios(results.get("callcost", {}), "Fetchwire")
    if ratios:
        check("-progressproc call / -writeproc call", statistics.median(ratios), 2)
    # fetchwire::http runs Tcl's http script: request rates against Tcl's http, bulk against C.
    fh = FETCHWIRE_HTTP
    check("%s: sequential, Tcl http / %s wall" % (fh, fh),
          rel("seq", "wall", "Tcl http", fh), 5, at_least=True)
    check("%s: 100 at a time with -command, Tcl http / %s wall" % (fh, fh),
          rel("auto", "wall", "Tcl http", fh), 5, at_least=True)
    check("%s: 100 at a time, both with keep-alive, Tcl http / %s wall" % (fh, fh),
          rel("auto", "wall", "Tcl http, keep-alive", fh + ", keep-alive"), 5, at_least=True)
    check("%s: sequential with -keepalive 1, CPU" % fh, rel("seq", "cpu", fh), 2)
    check("%s: 100 at a time with -command and -keepalive 1, CPU" % fh,
          rel("auto", "cpu", fh + ", keep-alive", "raw C sliding"), 2)
    check("%s: %s into memory wall" % (fh, big), rel("body", "wall", fh), 1.3)
    check("%s: %s to a channel wall" % (fh, big), rel("file", "wall", fh), 1.3)
    for key in ("body", "file", "writecb", "seq", "fresh", "startup"):
        check("%s: Fetchwire / pycurl wall" % key, rel(key, "wall", "Fetchwire", "pycurl"), 1.0)
    return rows


if __name__ == "__main__":
    main()
