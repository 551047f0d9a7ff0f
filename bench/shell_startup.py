#!/usr/bin/python3
"""Start-up time and memory of zova-launcher against a bare WebKitGTK window (the floor), and
`list_games` end to end through the bridge into the page.

Run on a private session bus, from the repository root after building:
  cmake --build build --target benchmarks
  dbus-run-session -- bench/shell_startup.py [--build build] [--rounds 5] [--games 50] [--settle-ms 3000]
                                             [--list-games N] [--launcher-env NAME=VALUE ...]
                                             [--compare OTHER_BUILD] [--split] [--switch [--pointer-ms MS]]

The floor (bench-bare-window) is one web view with the launcher's web context: the same sandbox
and the same data and cache folders. Each run starts its own Xvfb, a fresh HOME holding a library
of --games games, and the program with DMABUF rendering off. Marks, from spawning the program:
  first message   the page's first bridge message (the floor's only one)
  first reply     the launcher's answer to the page's first command, handed to the page
  library painted the first frame that shows a game card
Memory: summed Pss and summed Pss_Anon of the program and all its descendants after the settle
time, and the summed peak RSS (VmHWM).

  page requested  the page's first request for a file (the floor's one page, the launcher's
                  index.html): what the UI process costs before the page can load
and, for reference, "main" (the process loaded, its main() started).

Rounds run the floor and the launcher back to back, in alternating order, and every figure is
reported as per-round ratios launcher / floor (median and range): the machine's load and the other
WebKit processes on it move the absolute figures far more than the launcher does. With
--list-games N the launcher then calls `list_games` N times from its page (bridge, envelope and the
page's JSON reading included). --compare runs another build of the launcher (say the main branch's,
copied aside) in the same rounds and gives it paired against this one; --split divides the web
process's anonymous memory by kind of mapping (see anon_split); --switch times the first switch to
each view and back once the memory is read. A report, not a pass/fail test."""
import argparse
import json
import os
import re
import select
import shutil
import statistics
import subprocess
import tempfile
import time


class LineReader:
    """Whole JSON lines from a pipe, read with os.read into our own buffer, so that a line that
    arrived in the same read as the previous one is never left waiting behind a select()."""

    def __init__(self, fd):
        self.fd = fd
        self.buffer = b""

    def next(self, deadline):
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                return None
            chunk = os.read(self.fd, 65536)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line

    def until(self, predicate, timeout, seen=None):
        deadline = time.monotonic() + timeout
        while True:
            line = self.next(deadline)
            if line is None:
                raise RuntimeError("no answer from the program")
            try:
                value = json.loads(line)
            except ValueError:
                continue
            if seen is not None:
                seen(value)
            if predicate(value):
                return value


def start_xvfb():
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-noreset", "-screen", "0", "1400x900x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            break
        number += chunk
    os.close(r)
    return proc, ":" + number.decode().strip()


def write_library(data_home, count):
    folder = os.path.join(data_home, "com.kemro.zova")
    os.makedirs(folder, mode=0o700)
    games = []
    for i in range(count):
        game = {"id": f"6f1c2a3b-4d5e-4f60-8a7b-{100000000000 + i}", "title": f"A Reasonably Long Game Title {i}",
                "executable": f"/home/player/Games/Library Folder/game-{i}/bin/x86_64/launch-game.sh",
                "lastPlayedAt": 1700000000 + i if i % 3 else None, "favorite": i % 7 == 0,
                "collections": ["RPG", "Co-op"] if i % 5 == 0 else []}
        if i % 2:
            game["catalogId"] = f"steam:{200000 + i}"
        games.append(game)
    with open(os.path.join(folder, "library.json"), "w") as f:
        json.dump(games, f, indent=2)


class Program:
    """A test program (the launcher's or the floor's) under its own Xvfb, with a fresh HOME holding
    a library of `games` games (and `files`, paths in HOME with their texts) and DMABUF rendering
    off. Every line read gathers its start-up
    marks, in ms from spawning, into `marks`. Killed and cleaned up on leaving the `with`."""

    def __init__(self, binary, games, extra_env=None, files=None):
        self.xvfb, display = start_xvfb()
        self.display = display
        self.home = tempfile.mkdtemp(prefix="zova-bench-")
        os.makedirs(os.path.join(self.home, "runtime"), mode=0o700)
        home = self.home
        for name, text in (files or {}).items():
            os.makedirs(os.path.dirname(os.path.join(home, name)), exist_ok=True)
            with open(os.path.join(home, name), "w") as f:
                f.write(text)
        env = dict(os.environ, DISPLAY=display, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_RUNTIME_DIR=os.path.join(home, "runtime"), WEBKIT_DISABLE_DMABUF_RENDERER="1",
                   NO_AT_BRIDGE="1", GDK_BACKEND="x11", **(extra_env or {}))
        env.pop("WAYLAND_DISPLAY", None)
        write_library(env["XDG_DATA_HOME"], games)
        # A user's library was written long before the launcher starts; the launcher trusts a
        # file's times only once they are some ticks old.
        time.sleep(0.1)
        self.t0 = time.monotonic_ns()
        env["ZOVA_BENCH_T0_NS"] = str(self.t0)
        self.proc = subprocess.Popen([binary], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.out = LineReader(self.proc.stdout.fileno())
        self.marks = {}
        self.asked = 0

    def mark(self, v):
        for key, value in v.items():
            if key.endswith("_ns") and isinstance(value, int):
                self.marks[key[:-3]] = (value - self.t0) / 1e6

    def until(self, predicate, timeout):
        return self.out.until(predicate, timeout, self.mark)

    def ask(self, request, timeout):
        """Sends a driver request and answers its "ok" value (raises on its "err")."""
        self.asked += 1
        number = self.asked
        self.proc.stdin.write((json.dumps(dict(request, id=number)) + "\n").encode())
        self.proc.stdin.flush()
        answer = self.until(lambda v: v.get("id") == number, timeout)
        if "err" in answer:
            raise RuntimeError(answer["err"])
        return answer["ok"]

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.proc.kill()
        self.proc.wait()
        self.xvfb.terminate()
        self.xvfb.wait()
        shutil.rmtree(self.home, ignore_errors=True)


# What the page did up to the painted library, in ms from its navigation start: the document's
# and every file's fetch (start and end), the page's own marks ("zova:…") and the engine's paint
# marks. The files the engine leaves out of its resource timing (those of the zova scheme) are not
# listed.
PAGE_TIMINGS = """
const out = { marks: {}, files: [] };
const nav = performance.getEntriesByType("navigation")[0];
if (nav) out.marks["document fetched"] = nav.responseEnd;
for (const e of performance.getEntriesByType("mark")) if (e.name.startsWith("zova:")) out.marks[e.name.slice(5)] = e.startTime;
for (const e of performance.getEntriesByType("paint")) out.marks[e.name] = e.startTime;
for (const e of performance.getEntriesByType("resource"))
  out.files.push([e.name.replace(/^.*\\//, ""), e.startTime, e.responseEnd]);
return out;
"""


def descendants(root):
    """`root` and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


GLIBC_HEAP = 64 << 20  # a glibc arena's heap: 64 MiB reserved at a 64 MiB boundary


def anon_split(pid):
    """The process's anonymous memory (its Anonymous lines: private pages, so about its Pss_Anon) in KiB by kind of mapping, from its smaps. Runs of adjacent anonymous
    mappings are taken as one reservation: glibc's heaps (the main arena's [heap], and the thread
    arenas' 64 MiB-aligned 64 MiB reservations), executable ones (JavaScriptCore's JIT pool), thread
    stacks (8 MiB behind a guard page), reservations of 1 GiB and more (JavaScriptCore's and
    libpas's caged heaps) and the rest (large malloc blocks, such as decoded pictures and painted
    tiles, libpas's smaller pages)."""
    maps = []
    with open(f"/proc/{pid}/smaps") as f:
        entry = None
        for line in f:
            head = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                start, end = (int(x, 16) for x in head[0].split("-"))
                entry = {"start": start, "end": end, "perms": head[1], "name": head[5] if len(head) > 5 else "",
                         "anon": 0}
                maps.append(entry)
            elif head and head[0] == "Anonymous:":
                entry["anon"] = int(head[1])
    split = {}

    def add(kind, kib):
        if kib:
            split[kind] = split.get(kind, 0) + kib

    anonymous = lambda m: not m["name"] or m["name"].startswith("[anon")
    i = 0
    while i < len(maps):
        m = maps[i]
        if not anonymous(m) or "x" in m["perms"]:
            if m["name"] == "[heap]":
                add("malloc main arena", m["anon"])
            elif m["name"] == "[stack]":
                add("thread stacks", m["anon"])
            elif anonymous(m):
                add("JIT code", m["anon"])
            elif "libLLVM" in m["name"] or "/dri/" in m["name"] or "libgallium" in m["name"]:
                add("library data: Mesa and LLVM (GL)", m["anon"])
            else:
                add("library data: others", m["anon"])
            i += 1
            continue
        j = i + 1
        while j < len(maps) and maps[j]["start"] == maps[j - 1]["end"] and anonymous(maps[j]) and "x" not in maps[j]["perms"]:
            j += 1
        run = maps[i:j]
        size = run[-1]["end"] - run[0]["start"]
        anon = sum(r["anon"] for r in run)
        if size == GLIBC_HEAP and run[0]["start"] % GLIBC_HEAP == 0:
            add("malloc thread arenas", anon)
        elif len(run) == 2 and run[0]["perms"].startswith("---") and run[0]["end"] - run[0]["start"] == 4096 \
                and 256 << 10 <= size <= (8 << 20) + 4096:
            add("thread stacks", anon)
        elif size >= 1 << 30:
            add("caged heaps (JS, libpas)", anon)
        else:
            add("other anon (large malloc blocks, libpas pages)", anon)
        i = j
    return split


def web_process_split(root):
    """anon_split of the web process(es) below `root`, summed."""
    total = {}
    for pid in descendants(root):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"WebKitWebProcess" not in f.read():
                    continue
            for kind, kib in anon_split(pid).items():
                total[kind] = total.get(kind, 0) + kib
        except OSError:
            pass
    return total


# Runs in the page after the settle time: the first switch to each view and back to the library,
# each timed from the click to the second frame after the view is in the document (no stand-in of
# a view still loading left). The pointer first moves over the window, %d ms before the first
# click (a person's way to the button; 0: the first click comes with no input before it).
SWITCH = """
const nav = (name) => [...document.querySelectorAll('.navigation button')].find((b) => b.textContent.trim() === name);
const frame = () => new Promise((r) => requestAnimationFrame(r));
const out = {};
if (%d > 0) {
  window.dispatchEvent(new PointerEvent('pointermove', { clientX: 40, clientY: 300 }));
  await new Promise((r) => setTimeout(r, %d));
}
for (const [step, name] of ['Discover', 'Library', 'Profile', 'Library'].entries()) {
  const t = performance.now();
  nav(name).click();
  await frame();
  while (document.querySelector('.view-pending')) await frame();
  await frame();
  out[`${step + 1}. to ${name}`] = performance.now() - t;
  await new Promise((r) => setTimeout(r, 300));
}
return out;
"""


def one_run(binary, kind, args):
    env = {"ZOVA_BENCH_SETTLE_MS": str(args.settle_ms)}
    if kind != "bare":
        env.update(item.split("=", 1) for item in args.launcher_env)
    with Program(binary, args.games, env) as program:
        result = {}
        if kind == "bare":
            memory = program.until(lambda v: "pss_kib" in v, args.settle_ms / 1000 + 60)
            if args.split:
                result["split"] = web_process_split(program.proc.pid)
        else:
            program.until(lambda v: "library_painted_ns" in v, 90)
            result["page"] = program.ask({"eval": PAGE_TIMINGS}, 30)
            time.sleep(args.settle_ms / 1000)
            memory = program.ask({"memory": True}, 30)
            if args.split:
                result["split"] = web_process_split(program.proc.pid)
            if args.switch:
                result["switch_ms"] = program.ask({"eval": SWITCH % ((args.pointer_ms,) * 2)}, 60)
            if args.list_games:
                body = ("const times = [];"
                        f"for (let i = 0; i < {args.list_games}; i++) {{"
                        "  const t = performance.now();"
                        "  const games = await window.__ZOVA_IPC__.invoke('list_games');"
                        "  times.push([performance.now() - t, games.length]);"
                        "}"
                        "return times;")
                result["list_games_ms"] = [t for t, _ in program.ask({"eval": body}, 120)]
        result.update(marks=program.marks, pss=memory["pss_kib"] / 1024, pss_anon=memory["pss_anon_kib"] / 1024,
                      hwm=memory["hwm_kib"] / 1024, processes=memory["processes"])
        return result


def spread(values, unit=""):
    return f"median {statistics.median(values):7.2f}{unit}  range {min(values):7.2f} – {max(values):7.2f}{unit}"


def report(args, rounds, side):
    """The figures of one launcher build (`side`) against the floor, per round."""
    def ratios(launcher_value, floor_value):
        return [launcher_value(r[side]) / floor_value(r["bare"]) for r in rounds]

    first = lambda r: r["marks"]["first_message"]
    print(f"\n{len(rounds)} interleaved rounds, {args.games} games; {side} / floor, per round:")
    requested = lambda r: r["marks"]["page_requested"]
    print(f"  page requested / floor's page requested: {spread(ratios(requested, requested), '×')}")
    print(f"  first message / floor's first message : {spread(ratios(first, first), '×')}")
    print(f"  first reply / floor's first message   : {spread(ratios(lambda r: r['marks']['first_reply'], first), '×')}")
    print(f"  library painted / floor's first message: {spread(ratios(lambda r: r['marks']['library_painted'], first), '×')}")
    print(f"  summed Pss                             : {spread(ratios(lambda r: r['pss'], lambda r: r['pss']), '×')}")
    print(f"  summed Pss_Anon                        : {spread(ratios(lambda r: r['pss_anon'], lambda r: r['pss_anon']), '×')}")
    print(f"  summed peak RSS (VmHWM)                : {spread(ratios(lambda r: r['hwm'], lambda r: r['hwm']), '×')}")
    print("absolute, for reference (they move with the machine's load):")
    print(f"  floor first message, ms    : {spread([first(r['bare']) for r in rounds])}")
    print(f"  {side} minus floor, ms: main() {spread([r[side]['marks']['main'] - r['bare']['marks']['main'] for r in rounds])}")
    print(f"                            page requested {spread([requested(r[side]) - requested(r['bare']) for r in rounds])}")
    print(f"  {side} painted after its first message, ms: "
          f"{spread([r[side]['marks']['library_painted'] - first(r[side]) for r in rounds])}")
    print(f"  floor / {side} Pss, MiB  : {statistics.median(r['bare']['pss'] for r in rounds):.0f} / "
          f"{statistics.median(r[side]['pss'] for r in rounds):.0f} "
          f"({rounds[0]['bare']['processes']} / {rounds[0][side]['processes']} processes)")
    if args.split:
        print("  web process Pss_Anon by kind of mapping, MiB (floor / this build, median over rounds):")
        kinds = sorted({k for r in rounds for who in ("bare", side) for k in r[who]["split"]})
        for k in kinds:
            floor_mib = statistics.median(r["bare"]["split"].get(k, 0) / 1024 for r in rounds)
            mib = [r[side]["split"].get(k, 0) / 1024 for r in rounds]
            print(f"    {k:<48} {floor_mib:6.1f} / {spread(mib)}")
    pages = [r[side]["page"] for r in rounds]
    print(f"  the {side} page, ms from its navigation start (median over rounds):")
    names = sorted({n for p in pages for n in p["marks"]}, key=lambda n: statistics.median(
        p["marks"][n] for p in pages if n in p["marks"]))
    for name in names:
        print(f"    {name:<28} {spread([p['marks'][name] for p in pages if name in p['marks']])}")
    # The first message is the page's early calls: the painted mark on the page's clock.
    painted = [p["marks"]["early calls"] + r[side]["marks"]["library_painted"] - r[side]["marks"]["first_message"]
               for p, r in zip(pages, rounds) if "early calls" in p["marks"]]
    if painted:
        print(f"    {'library painted':<28} {spread(painted)}")
    files = {}
    for p in pages:
        for name, start, end in p["files"]:
            files.setdefault(name, []).append((start, end))
    for name, times in sorted(files.items(), key=lambda f: statistics.median(t[0] for t in f[1])):
        print(f"    file {name[:40]:<40} fetched {statistics.median(t[0] for t in times):6.0f} – "
              f"{statistics.median(t[1] for t in times):6.0f} ({len(times)} rounds)")
    if args.list_games:
        calls = [t for r in rounds for t in r[side]["list_games_ms"]]
        print(f"  list_games from the page ({args.games} games, {len(calls)} calls), ms: {spread(calls)}")
    if args.switch:
        for name in rounds[0][side]["switch_ms"]:
            print(f"  view switch {name:<24} ms: {spread([r[side]['switch_ms'][name] for r in rounds])}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--games", type=int, default=50)
    parser.add_argument("--settle-ms", type=int, default=3000)
    parser.add_argument("--list-games", type=int, default=0, help="list_games calls from the page after settling")
    parser.add_argument("--launcher-env", action="append", default=[], metavar="NAME=VALUE",
                        help="an environment variable for the launcher only (to measure an engine setting)")
    parser.add_argument("--compare", metavar="BINARY",
                        help="another build of zova-launcher-test, run in the same rounds (\"before\")")
    parser.add_argument("--split", action="store_true",
                        help="the web process's Pss_Anon by kind of mapping (JIT, malloc arenas, ...)")
    parser.add_argument("--switch", action="store_true",
                        help="after settling, time the first switch to each view and back (the settled memory first)")
    parser.add_argument("--pointer-ms", type=int, default=150,
                        help="with --switch: the pointer moves this long before the first click (0: no input before it)")
    args = parser.parse_args()
    programs = [("bare", os.path.join(args.build, "bench-bare-window")),
                ("launcher", os.path.join(args.build, "zova-launcher-test"))]
    if args.compare:
        programs.append(("before", args.compare))
    rounds = []
    for i in range(args.rounds):
        # Each program takes every place in the order in turn.
        order = programs[i % len(programs):] + programs[:i % len(programs)]
        if i // len(programs) % 2:
            order.reverse()
        r = {kind: one_run(binary, kind, args) for kind, binary in order}
        rounds.append(r)
        f = r["bare"]
        line = f"round {i + 1}: floor first message {f['marks']['first_message']:.0f} ms, Pss_Anon {f['pss_anon']:.0f} MiB"
        for side, _ in programs[1:]:
            l = r[side]
            line += (f"; {side} painted {l['marks']['library_painted']:.0f} ms ÷ {l['marks']['library_painted'] / f['marks']['first_message']:.2f}, "
                     f"Pss_Anon {l['pss_anon']:.0f} MiB ÷ {l['pss_anon'] / f['pss_anon']:.2f}")
        print(line, flush=True)
    for side, _ in programs[1:]:
        report(args, rounds, side)
    if args.compare:
        def paired(value):
            return [value(r["launcher"]) / value(r["before"]) for r in rounds]
        print("\nlauncher / before, per round:")
        print(f"  summed Pss_Anon : {spread(paired(lambda r: r['pss_anon']), '×')}")
        print(f"  library painted : {spread(paired(lambda r: r['marks']['library_painted']), '×')}")
    print(f"load: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")


if __name__ == "__main__":
    main()
