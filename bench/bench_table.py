#!/usr/bin/env python3
"""Builds the one table of scripts/bench from the results of its runs.

    bench/bench_table.py RESULTS_DIR

RESULTS_DIR holds what scripts/bench wrote: header.txt and notes.txt (printed above and below the
table), load.<section> and stat.<section>, http.log, http_direct.log and http_noring.log (the
output of scripts/bench_http.sh),
memory.txt, startup.txt, startup_floor.txt and the JSON output of the Google Benchmark programs
(crypto.json, envelope.json, contact.json). A missing file leaves its
rows out. Prints a Markdown table: each figure, its peer or limit, the ratio, the target and
whether it is met, with the one-minute load average when the section started and the share of
CPU time stolen by the hypervisor during it.
"""

import json
import math
import os
import re
import statistics
import sys


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return None


def key_values(text):
    """'name value...' lines -> {name: [value, ...]}."""
    out = {}
    for line in (text or "").splitlines():
        parts = line.split()
        if parts:
            out.setdefault(parts[0], []).append(parts[1:])
    return out


def fmt_num(x, digits=3):
    if x is None:
        return "n/a"
    if x == 0:
        return "0"
    if abs(x) >= 1000:
        return f"{x:,.0f}"
    return f"{x:.{max(0, digits - 1 - int(math.floor(math.log10(abs(x)))))}f}"


def fmt_ms(ms):
    if ms is None:
        return "n/a"
    if ms < 1:
        return f"{fmt_num(ms * 1000)} µs"
    return f"{fmt_num(ms)} ms"


class Table:
    def __init__(self):
        self.rows = []

    def add(self, area, figure, ours, peer, ratio=None, target="", met=None, load=""):
        ratio_text = "" if ratio is None else f"{ratio:.2f}"
        met_text = "" if met is None else ("yes" if met else "**no**")
        self.rows.append([area, figure, ours, peer, ratio_text, target, met_text, load])

    def markdown(self):
        head = ["area", "figure", "ours", "peer or limit", "ratio", "target", "met", "load"]
        lines = ["| " + " | ".join(head) + " |", "|" + "|".join(" --- " for _ in head) + "|"]
        for r in self.rows:
            lines.append("| " + " | ".join(r) + " |")
        return "\n".join(lines)


def steal_of(results, section):
    """The share of the machine's CPU time stolen by the hypervisor during the section, from the
    "cpu" lines of /proc/stat at its start and its end (steal is the eighth counter)."""
    lines = (read(os.path.join(results, f"stat.{section}")) or "").splitlines()
    if len(lines) < 2:
        return None
    start, end = ([int(x) for x in line.split()[1:]] for line in lines[:2])
    total = sum(end) - sum(start)
    if total <= 0 or len(start) < 8:
        return None
    return (end[7] - start[7]) / total


def load_of(results, section):
    text = read(os.path.join(results, f"load.{section}"))
    load = text.split()[0] if text else ""
    steal = steal_of(results, section)
    return load if steal is None else f"{load}, steal {steal * 100:.1f} %"


# --- Google Benchmark JSON -------------------------------------------------------------------

class Bench:
    """Results of one Google Benchmark program: the median of the repetitions when there are
    several, else the single run."""

    def __init__(self, path):
        self.runs = {}
        text = read(path)
        if not text:
            return
        data = json.loads(text)
        singles = {}
        for b in data.get("benchmarks", []):
            name = b.get("run_name", b["name"])
            if b.get("run_type") == "aggregate":
                if b.get("aggregate_name") == "median":
                    self.runs[name] = b
            elif b.get("error_occurred"):
                singles.setdefault(name, []).append(None)
            else:
                singles.setdefault(name, []).append(b)
        for name, runs in singles.items():
            if name not in self.runs:
                ok = [r for r in runs if r is not None]
                self.runs[name] = ok[0] if len(ok) == 1 else None

    def find(self, pattern):
        rx = re.compile(pattern)
        for name, run in self.runs.items():
            if rx.fullmatch(name):
                return run
        return None

    def ms(self, pattern):
        run = self.find(pattern)
        if run is None:
            return None
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[run.get("time_unit", "ns")]
        return run["real_time"] * scale

    def rate(self, pattern):
        run = self.find(pattern)
        return None if run is None else run.get("items_per_second")


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


# --- sections --------------------------------------------------------------------------------

def p99_ms(text):
    m = re.fullmatch(r"([0-9.]+)(us|ms|s|m)", text)
    if not m:
        return None
    return float(m.group(1)) * {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}[m.group(2)]


def http_rows(t, results, log="http.log", label=""):
    text = read(os.path.join(results, log))
    if not text:
        return
    load = load_of(results, "http")
    runs = {}  # (route, c) -> side -> list of (rps, p99, us)
    profiles = {}  # (route, c) -> side -> (system calls, context switches, sleeps) per request
    order = []
    current = None
    for line in text.splitlines():
        m = re.match(r"== (\S+) (\S+), -c(\d+)", line)
        if m:
            current = (f"{m.group(1)} {m.group(2)}{label}", int(m.group(3)))
            order.append(current)
            runs[current] = {"ours": [], "nginx": []}
            continue
        m = re.match(r"\s+round \d+\s+(ours|nginx)\s+([0-9.]+) req/s\s+p99\s+(\S+)\s+([0-9.]+) CPU", line)
        if m and current:
            runs[current][m.group(1)].append((float(m.group(2)), p99_ms(m.group(3)), float(m.group(4))))
            continue
        m = re.match(r"\s+profile (ours|nginx):\s+\d+ requests; per request: ([0-9.]+) system calls, "
                     r"([0-9.]+) context switches, ([0-9.]+) sleeps", line)
        if m and current:
            profiles.setdefault(current, {})[m.group(1)] = tuple(float(m.group(i)) for i in (2, 3, 4))
    for key in order:
        route, c = key
        sides = runs[key]
        if not sides["ours"] or not sides["nginx"]:
            continue

        def med(side, i):
            vals = [r[i] for r in sides[side] if r[i] is not None]
            return statistics.median(vals) if vals else None

        rps_o, rps_n = med("ours", 0), med("nginx", 0)
        p99_o, p99_n = med("ours", 1), med("nginx", 1)
        us_o, us_n = med("ours", 2), med("nginx", 2)
        area = f"HTTP {route}, {c} conns"
        # GET /health, the route with the least work of its own, must lead by a margin; every
        # route must at least match nginx's rate, latency and CPU.
        rate_floor = 1.2 if route.startswith("GET /health") else 1.0
        r = ratio(rps_o, rps_n)
        t.add(area, "requests/s (median)", fmt_num(rps_o), f"nginx {fmt_num(rps_n)}", r, f"≥ {rate_floor}",
              None if r is None else r >= rate_floor, load)
        r = ratio(p99_o, p99_n)
        t.add(area, "p99 latency (median)", fmt_ms(p99_o), f"nginx {fmt_ms(p99_n)}", r, "≤ 1.0",
              None if r is None else r <= 1.0, load)
        r = ratio(us_o, us_n)
        t.add(area, "CPU per request (median)", f"{fmt_num(us_o)} µs", f"nginx {fmt_num(us_n)} µs", r, "≤ 1.0",
              None if r is None else r <= 1.0, load)
        prof = profiles.get(key, {})
        if "ours" in prof and "nginx" in prof:
            for i, what in enumerate(("system calls per request", "context switches per request",
                                      "sleeps per request")):
                o, n = prof["ours"][i], prof["nginx"][i]
                t.add(area, what, fmt_num(o), f"nginx {fmt_num(n)}", ratio(o, n), "", None, load)


def memory_rows(t, results):
    kv = key_values(read(os.path.join(results, "memory.txt")))
    if not kv:
        return
    load = load_of(results, "memory")
    mib = lambda kib: None if kib is None else kib / 1024.0

    def one(name):
        v = kv.get(name)
        return float(v[0][0]) if v else None

    idle = mib(one("rss_idle_kib"))
    conns = int(one("rss_connections") or 0)
    with_conns = mib(one("rss_with_connections_kib"))
    threads = one("threads")
    what = f"{int(threads)} threads" if threads else ""
    if idle is not None:
        t.add("memory", f"RSS idle ({what})", f"{idle:.1f} MiB", "limit 16 MiB", idle / 16, "< 16 MiB", idle < 16,
              load)
    if with_conns is not None:
        t.add("memory", f"RSS with {conns:,} keep-alive connections", f"{with_conns:.1f} MiB", "limit 64 MiB",
              with_conns / 64, "< 64 MiB", with_conns < 64, load)
        if idle is not None and conns:
            t.add("memory", "RSS per open connection", f"{(with_conns - idle) * 1024 / conns:.1f} KiB", "", None,
                  "", None, load)
    marks = {float(v[0]): mib(float(v[1])) for v in kv.get("rss_after_gib", [])}
    speed = {float(v[0]): float(v[1]) for v in kv.get("chat_body_mib_per_s_to", [])}
    shown = [g for g in sorted(marks) if g in (1.0, 2.0) or g == max(marks)]
    for gib in shown:
        t.add("memory", f"RSS after {gib:g} GiB of chat bodies", f"{marks[gib]:.1f} MiB",
              f"{speed.get(gib, 0):.0f} MiB/s of bodies", None, "", None, load)
    later = sorted((g, m) for g, m in marks.items() if g >= 2.0)
    if len(later) >= 4:
        # Buffers of several MiB are freed into the allocator's caches and taken again as the
        # traffic goes, so single readings swing by tens of MiB. A leak raises the high-water mark:
        # the peak of the later half of the readings against the peak of the earlier half.
        half = len(later) // 2
        early, late = later[:half], later[half:]
        peak_early, peak_late = max(m for _, m in early), max(m for _, m in late)
        growth = peak_late - peak_early
        t.add("memory", f"RSS peak, GiB {late[0][0]:g}-{late[-1][0]:g} against GiB {early[0][0]:g}-{early[-1][0]:g}",
              f"{peak_late:.1f} against {peak_early:.1f} MiB ({growth:+.1f})",
              f"readings {min(m for _, m in later):.1f} to {max(m for _, m in later):.1f} MiB", None,
              "no growth (≤ +1 MiB)", growth <= 1.0, load)
    elif marks:
        t.add("memory", "RSS growth, 2nd to 10th GiB", "not measured", "(run without --quick)", None,
              "no growth", None, load)


def crypto_rows(t, results):
    c = Bench(os.path.join(results, "crypto.json"))
    e = Bench(os.path.join(results, "envelope.json"))
    if not c.runs:
        return
    load = load_of(results, "crypto")
    chained = c.ms(r"BM_OpenSslSha256ChainedBlocks.*")
    best = c.ms(r"BM_Pbkdf2Best.*")
    ossl = c.ms(r"BM_Pbkdf2OpenSsl.*")
    t.add("key derivation", "PBKDF2-HMAC-SHA-256, 100000 iterations", fmt_ms(best),
          f"limit: 200000 chained SHA-256 blocks {fmt_ms(chained)}", ratio(best, chained), "near 1", None, load)
    t.add("key derivation", "the same, OpenSSL PKCS5_PBKDF2_HMAC", fmt_ms(best), f"OpenSSL {fmt_ms(ossl)}",
          ratio(best, ossl), "", None, load)
    sizes = [(100, "100 B"), (10240, "10 KiB"), (1048576, "1 MiB")]
    for n, label in sizes:
        enc = e.ms(rf"BM_OpenSslBase64Encode/{n}")
        dec = e.ms(rf"BM_OpenSslBase64Decode/{n}")
        gcm = c.ms(rf"BM_AesGcmSeal/{n}")
        for verb, ours_pat, floor in (("seal", "Seal", enc), ("open", "Open", dec)):
            ours = c.ms(rf"BM_{ours_pat}EnvelopeNone/{n}")
            t.add("envelope", f"{verb} \"none\", {label} text", fmt_ms(ours), f"limit: OpenSSL Base64 {fmt_ms(floor)}",
                  ratio(ours, floor), "", None, load)
        for verb, ours_pat, floor in (("seal", "Seal", enc), ("open", "Open", dec)):
            ours = c.ms(rf"BM_{ours_pat}EnvelopeAes/{n}")
            limit = None if None in (best, gcm, floor) else best + gcm + floor
            t.add("envelope", f"{verb} \"aes-256-gcm\", {label} text", fmt_ms(ours),
                  f"limit: derivation + AES-GCM + Base64 {fmt_ms(limit)}", ratio(ours, limit), "", None, load)


def contact_rows(t, results):
    b = Bench(os.path.join(results, "contact.json"))
    if not b.runs:
        return
    load = load_of(results, "contact")
    media = [(0, "direct"), (1, "pool \"none\""), (2, "pool \"aes-256-gcm\"")]

    def counter(m, clients, name):
        run = b.find(rf"BM_SendBesideLoop/medium:{m}/clients:{clients}/.*")
        return None if run is None else run.get(name)

    for clients in (1, 64):
        many = "s" if clients > 1 else ""
        for m, label in media:
            ours, loop = counter(m, clients, "sends_per_s"), counter(m, clients, "loop_per_s")
            t.add("contact send", f"{label}, {clients} client{many}", f"{fmt_num(ours)}/s",
                  f"limit: write-fsync-rename-fsync loop, {clients} thread{many}, in turns {fmt_num(loop)}/s",
                  counter(m, clients, "ratio"), "", None, load)
    for m, label in media:
        t.add("contact send", f"{label}: 64 clients over 1",
              f"×{fmt_num(ratio(counter(m, 64, 'sends_per_s'), counter(m, 1, 'sends_per_s')))}",
              f"loop: ×{fmt_num(ratio(counter(m, 64, 'loop_per_s'), counter(m, 1, 'loop_per_s')))}", None, "", None,
              load)

    kdf = b.ms(r"BM_OneKeyDerivation.*")

    def growth(points):
        """Per-item cost at each count, and the exponent k of cost ~ count^k end to end."""
        pts = [(n, ms) for n, ms in points if ms]
        if len(pts) < 2:
            return "", ""
        per = " / ".join(f"{fmt_num(ms * 1000 / n)}" for n, ms in pts)
        (n0, t0), (n1, t1) = pts[0], pts[-1]
        return per, f"{math.log(t1 / t0) / math.log(n1 / n0):.2f}"

    for sealed in (0, 1):
        label = "sealed" if sealed else "\"none\""
        points, floors = [], []
        for n in (10, 100, 1000):
            ours = b.ms(rf"BM_PoolRead/sealed:{sealed}/files:{n}/.*")
            floor = b.ms(rf"BM_PoolReadFloor/files:{n}/.*")
            if sealed and floor is not None and kdf is not None:
                floor += kdf
            points.append((n, ours))
            floors.append((n, floor))
            what = "list + read the files" + (" + one derivation" if sealed else "")
            t.add("contact read", f"pool read, {n:,} envelopes {label}", fmt_ms(ours), f"limit: {what} {fmt_ms(floor)}",
                  ratio(ours, floor), "", None, load)
        per, k = growth(points)
        fper, fk = growth(floors)
        t.add("contact read", f"pool read {label}: growth 10 → 1,000", f"k = {k} (µs/file {per})",
              f"limit k = {fk} (µs/file {fper})", None, "", None, load)
    points, floors = [], []
    for n in (100, 1000, 10000):
        ours = b.ms(rf"BM_DirectRead/files:{n}/.*")
        floor = b.ms(rf"BM_DirectReadFloor/files:{n}/.*")
        points.append((n, ours))
        floors.append((n, floor))
        t.add("contact read", f"direct read (newest 50), {n:,} files in events/", fmt_ms(ours),
              f"limit: list + read 50 {fmt_ms(floor)}", ratio(ours, floor), "", None, load)
    per, k = growth(points)
    fper, fk = growth(floors)
    t.add("contact read", "direct read: growth 100 → 10,000", f"k = {k} (µs/file {per})",
          f"limit k = {fk} (µs/file {fper})", None, "", None, load)


def startup_rows(t, results):
    ours = key_values(read(os.path.join(results, "startup.txt")))
    floor = key_values(read(os.path.join(results, "startup_floor.txt")))
    if not ours:
        return
    load = load_of(results, "startup")
    med = float(ours["startup_median_ms"][0][0])
    runs = int(ours["startup_runs"][0][0])
    fmed = float(floor["startup_median_ms"][0][0]) if floor else None
    t.add("start-up", f"exec to alive line, median of {runs}", fmt_ms(med),
          f"limit: same libraries, line at once {fmt_ms(fmed)}", ratio(med, fmed), "< 20 ms", med < 20, load)
    faults = ours.get("startup_page_faults")
    ffaults = floor.get("startup_page_faults") if floor else None
    if faults:
        t.add("start-up", "page faults by the alive line", faults[0][0],
              f"limit: {ffaults[0][0] if ffaults else 'n/a'}", None, "", None, load)


def main():
    results = sys.argv[1]
    t = Table()
    http_rows(t, results)
    http_rows(t, results, "http_direct.log", " (-pool-mode direct)")
    http_rows(t, results, "http_noring.log", " (no io_uring)")
    memory_rows(t, results)
    crypto_rows(t, results)
    contact_rows(t, results)
    startup_rows(t, results)
    for line in (read(os.path.join(results, "header.txt")) or "").splitlines():
        print(line)
    print()
    print(t.markdown())
    notes = read(os.path.join(results, "notes.txt"))
    if notes:
        print()
        print(notes.rstrip())


if __name__ == "__main__":
    main()
