#!/usr/bin/python3
"""A big library in the real engine: how soon the library paints, how smoothly the whole grid
scrolls, and the memory it takes.

Run on a private session bus, from the repository root after building:
  cmake --build build --target benchmarks
  dbus-run-session -- bench/library_scroll.py [--build build] [--runs 5] [--games 10000]

Each run starts the test build of the launcher (zova-launcher-test) under its own Xvfb with a
fresh HOME holding a library of --games games (shell_startup.py's Xvfb and library), and reports:
  painted     from the page's first bridge message (the start-up commands, `list_games` among
              them) to the first frame that shows a game card
  again       from a click on Library (from Discover) to the second frame after it: the library
              view rendered from the list already read, median of three
  scroll      the grid scrolled from top to bottom, --step pixels a frame (default: one window
              height, so that every frame shows new cards): the time between successive
              requestAnimationFrame callbacks, median, 95th percentile and longest, and how many
              frames took over 50 ms; as floors, the same page standing still, and the same scroll
              again with the cards rendered but not painted (the page's own scrolling cost)
              and the ratio of the two per run (scroll with cards ÷ cards unpainted, median frame)
  Pss         summed Pss and Pss_Anon of the program and its descendants after --settle-ms, again
              right after the scroll down, and once more after the scroll back up to the top and
              --settle-ms (the memory a walk through the whole grid leaves behind)
--covers serves every cover the page asks for (a 920×430 PNG, each address its own picture to the
engine) on the test build's API port, so that the cards show pictures as with the real catalog;
without it the covers fail to load and the cards show the gamepad symbol.
--binary runs another build of the test program (say, an older one, for a comparison), --pair
a second one in the same runs, alternating which goes first. --launcher-env NAME=VALUE (repeatable)
sets a variable for the launcher and so for its web process (an allocator or engine setting, say
MALLOC_ARENA_MAX=2), for every program; --pair-env gives the variables for the --pair program
only, so that one build can run against itself with and without a setting.
A report, not a pass/fail test: the machine's load moves every figure."""
import argparse
import http.server
import os
import re
import statistics
import struct
import sys
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_startup import Program, spread  # noqa: E402

# Runs in the page: scrolls the document from top to bottom, one step a frame, and answers the
# time between frames (ms), the grid's columns and the most cards it held at once; with HIDE the
# cards are there but not painted (the floor: the same page's scrolling without the cards' paint).
SCROLL = """
  const hide = document.createElement('style');
  hide.textContent = HIDE ? '.library-grid > li { visibility: hidden !important; }' : '';
  document.head.appendChild(hide);
  const root = document.scrollingElement;
  const up = UP;
  window.scrollTo(0, up ? root.scrollHeight : 0);
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const step = (STEP > 0 ? STEP : innerHeight) * (up ? -1 : 1);
  const gaps = [];
  let most = 0;
  await new Promise((done) => {
    let last = null;
    const frame = (now) => {
      if (last !== null) gaps.push(now - last);
      last = now;
      most = Math.max(most, document.querySelectorAll('.library-grid > li').length);
      if (up ? root.scrollTop <= 0 : root.scrollTop + innerHeight >= root.scrollHeight - 1) return done();
      window.scrollBy(0, step);
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
  // the floor: the same page, still, for as many frames (at most 300)
  const still = [];
  await new Promise((done) => {
    let last = null;
    const frame = (now) => {
      if (last !== null) still.push(now - last);
      last = now;
      if (still.length >= Math.min(gaps.length, 300)) return done();
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
  hide.remove();
  const grid = document.querySelector('.library-grid');
  return { gaps, still, most, height: root.scrollHeight, viewport: [innerWidth, innerHeight],
           columns: getComputedStyle(grid).gridTemplateColumns.split(' ').length };
"""


# Runs in the page: shows Discover, then the Library view again, and answers the time from the
# click to the second frame after it (the library view rendered from the list already read).
AGAIN = """
  const nav = (name) => [...document.querySelectorAll('.navigation button')].find((b) => b.textContent.trim() === name);
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const times = [];
  for (let i = 0; i < 3; i++) {
    nav('Discover').click();
    await frames();
    await new Promise((r) => setTimeout(r, 300));
    const t = performance.now();
    nav('Library').click();
    await frames();
    times.push(performance.now() - t);
  }
  return times;
"""

# GTK's animations off: WebKit then matches prefers-reduced-motion, and the library's cover wall
# stands still.
STILL_SETTINGS = {"config/gtk-3.0/settings.ini": "[Settings]\ngtk-enable-animations=0\n"}


def cover_png(width=920, height=430):
    """A cover-sized PNG with the detail of a picture (gradients and a little noise), so that the
    engine decodes and scales about as much as for a real cover."""
    seed = 12345
    rows = []
    for y in range(height):
        row = bytearray([0])
        for x in range(width):
            seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
            noise = (seed >> 16) & 31
            row += bytes(((x * 255 // width + noise) & 255, (y * 255 // height + noise) & 255, ((x + y) * 3 + noise) & 255))
        rows.append(bytes(row))
    chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data
                                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b""))


def serve_covers(port, picture=None):
    """Answers every …/catalog/cover/… (the API's base path before it) on the loopback `port` with one
    cover picture (`picture`, PNG bytes; a cover-sized one by default; each address is still a picture
    of its own to the engine) and everything else with 404; the server's thread is a daemon."""
    picture = picture or cover_png()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if "/catalog/cover/" in self.path:
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", str(len(picture)))
                self.send_header("Cache-Control", "max-age=3600")
                self.end_headers()
                self.wfile.write(picture)
            else:
                self.send_error(404)

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def test_api_port(build):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        found = re.search(r"^ZOVA_TEST_API_PORT:STRING=(\d+)$", f.read(), re.M)
    if not found:
        raise SystemExit("no ZOVA_TEST_API_PORT in the build's CMakeCache.txt")
    return int(found.group(1))


def scroll_script(args, hide, up):
    return SCROLL.replace("STEP", str(args.step)).replace("HIDE", str(hide).lower()).replace("UP", str(up).lower())


def settled_memory(program, settle_ms):
    """Summed memory after `settle_ms`, asked for once a second meanwhile (the last answer)."""
    deadline = time.monotonic() + settle_ms / 1000
    memory = program.ask({"memory": True}, 30)
    while time.monotonic() < deadline:
        time.sleep(min(1.0, max(0.0, deadline - time.monotonic())))
        memory = program.ask({"memory": True}, 30)
    return memory


def one_run(binary, args, env):
    with Program(binary, args.games, env, files=STILL_SETTINGS if args.reduced_motion else None) as program:
        program.until(lambda v: "library_painted_ns" in v, args.timeout)
        settled = settled_memory(program, args.settle_ms)
        again = statistics.median(program.ask({"eval": AGAIN}, args.timeout))
        scroll = program.ask({"eval": scroll_script(args, False, False)}, args.timeout)
        scrolled = program.ask({"memory": True}, 30)
        back = program.ask({"eval": scroll_script(args, False, True)}, args.timeout)["gaps"]
        returned = settled_memory(program, args.settle_ms)
        bare = program.ask({"eval": scroll_script(args, True, False)}, args.timeout)["gaps"]
        marks = program.marks
        mib = lambda m: (m["pss_kib"] / 1024, m["pss_anon_kib"] / 1024)
        return {"painted": marks["library_painted"] - marks["first_message"], "scroll": scroll, "back": back, "bare": bare,
                "pss": mib(settled), "pss_scrolled": mib(scrolled), "pss_back": mib(returned),
                "processes": settled["processes"], "again": again}


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def summarise(r):
    gaps, still, bare = r["scroll"]["gaps"], r["scroll"]["still"], r["bare"]
    r.update(median=statistics.median(gaps), p95=percentile(gaps, 0.95), longest=max(gaps),
             over=sum(1 for g in gaps if g > 50), frames=len(gaps), still_median=statistics.median(still),
             still_p95=percentile(still, 0.95), still_longest=max(still),
             bare_median=statistics.median(bare), bare_p95=percentile(bare, 0.95), bare_longest=max(bare),
             bare_over=sum(1 for g in bare if g > 50), back_median=statistics.median(r["back"]))
    r.update(ratio=r["median"] / r["bare_median"], ratio_p95=r["p95"] / r["bare_p95"],
             kept=r["pss_back"][1] / r["pss"][1])
    return r


def line(label, r):
    return (f"{label}painted {r['painted']:.0f} ms after the first message, shown again {r['again']:.0f} ms; "
            f"scroll {r['frames']} frames ({r['scroll']['columns']} columns, {r['scroll']['height']} px, "
            f"at most {r['scroll']['most']} cards): median {r['median']:.1f} ms, p95 {r['p95']:.1f}, "
            f"longest {r['longest']:.1f}, {r['over']} over 50 ms; back up: median {r['back_median']:.1f}; "
            f"cards unpainted: median {r['bare_median']:.1f}, p95 {r['bare_p95']:.1f}, longest {r['bare_longest']:.1f}, "
            f"{r['bare_over']} over 50 ms; still: median {r['still_median']:.1f}; "
            f"with ÷ without cards {r['ratio']:.2f}× (p95 {r['ratio_p95']:.2f}×); "
            f"Pss/Pss_Anon MiB {r['pss'][0]:.0f}/{r['pss'][1]:.0f}, scrolled {r['pss_scrolled'][0]:.0f}/{r['pss_scrolled'][1]:.0f}, "
            f"back and settled {r['pss_back'][0]:.0f}/{r['pss_back'][1]:.0f} ({r['kept']:.2f}× Pss_Anon)")


def report(runs, name):
    print(f"{name}:")
    rows = [
        ("library painted after the first message, ms", "painted"),
        ("library view shown again (from Discover), ms", "again"),
        ("scroll frame, median ms", "median"),
        ("scroll frame, 95th percentile ms", "p95"),
        ("scroll frame, longest ms", "longest"),
        (f"frames over 50 ms (of {runs[0]['frames']})", "over"),
        ("scrolled back up, frame median ms", "back_median"),
        ("cards unpainted, frame median ms", "bare_median"),
        ("cards unpainted, 95th percentile ms", "bare_p95"),
        ("cards unpainted, frames over 50 ms", "bare_over"),
        ("still page (the floor), frame median ms", "still_median"),
        ("with ÷ without cards, median frame", "ratio"),
        ("with ÷ without cards, 95th percentile", "ratio_p95"),
    ]
    for label, key in rows:
        print(f"  {label:<46}: {spread([r[key] for r in runs])}")
    for label, key, i in [("summed Pss, MiB", "pss", 0), ("summed Pss_Anon, MiB", "pss", 1),
                          ("summed Pss after the scroll, MiB", "pss_scrolled", 0),
                          ("summed Pss_Anon after the scroll, MiB", "pss_scrolled", 1),
                          ("summed Pss back at the top, settled, MiB", "pss_back", 0),
                          ("summed Pss_Anon back at the top, settled", "pss_back", 1)]:
        print(f"  {label:<46}: {spread([r[key][i] for r in runs])}")
    print(f"  {'Pss_Anon back and settled ÷ before':<46}: {spread([r['kept'] for r in runs], '×')}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--binary", help="the test program to run (default: the build's zova-launcher-test)")
    parser.add_argument("--pair", help="a second test program, run in the same runs (alternating which goes first)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--games", type=int, default=10000)
    parser.add_argument("--step", type=int, default=0, help="pixels scrolled a frame (0: one window height)")
    parser.add_argument("--settle-ms", type=int, default=3000)
    parser.add_argument("--covers", action="store_true", help="serve a cover picture for every game with a catalog id")
    parser.add_argument("--reduced-motion", action="store_true", help="GTK animations off (the cover wall stands still)")
    parser.add_argument("--launcher-env", action="append", default=[], metavar="NAME=VALUE",
                        help="an environment variable for the launcher (and its web process)")
    parser.add_argument("--pair-env", action="append", default=[], metavar="NAME=VALUE",
                        help="an environment variable for the --pair program only")
    parser.add_argument("--timeout", type=float, default=600)
    args = parser.parse_args()
    binary = args.binary or os.path.join(args.build, "zova-launcher-test")
    if args.covers:
        serve_covers(test_api_port(args.build))
    programs = [binary] + ([args.pair] if args.pair else [])
    if args.pair == binary:
        parser.error("--pair names the same program as --binary: run it as a copy")
    base_env = dict(item.split("=", 1) for item in args.launcher_env)
    envs = {binary: base_env, args.pair: dict(base_env, **dict(item.split("=", 1) for item in args.pair_env))}
    runs = {p: [] for p in programs}
    for i in range(args.runs):
        order = programs if i % 2 == 0 else programs[::-1]
        for p in order:
            r = summarise(one_run(p, args, envs[p]))
            runs[p].append(r)
            print(line(f"run {i + 1} {os.path.basename(p) if args.pair else ''}: ", r), flush=True)
    viewport = runs[binary][0]["scroll"]["viewport"]
    motion = "animations off" if args.reduced_motion else "animations on"
    settings = "".join(f", {p} with {' '.join(f'{k}={v}' for k, v in envs[p].items())}" for p in programs if envs[p])
    print(f"\n{args.runs} runs, {args.games} games{', covers served' if args.covers else ''}{settings}, window {viewport[0]}×{viewport[1]}, "
          f"{motion}, {args.step or 'a window height'} px a frame, load {os.getloadavg()[0]:.1f}; median (range) over runs:")
    for p in programs:
        report(runs[p], p)
    if args.pair:
        a, b = runs[binary], runs[args.pair]
        print(f"paired, {binary} ÷ {args.pair} per run:")
        for label, key in [("scroll frame median", "median"), ("scroll frame p95", "p95"), ("cards unpainted median", "bare_median")]:
            print(f"  {label:<46}: {spread([x[key] / y[key] for x, y in zip(a, b)], '×')}")
        print(f"  {'Pss_Anon back and settled':<46}: {spread([x['pss_back'][1] / y['pss_back'][1] for x, y in zip(a, b)], '×')}")


if __name__ == "__main__":
    main()
