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
  Pss         summed Pss and Pss_Anon of the program and its descendants after --settle-ms, and
              again after the scroll
--binary runs another build of the test program (say, an older one, for a comparison).
A report, not a pass/fail test: the machine's load moves every figure."""
import argparse
import os
import statistics
import sys
import time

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
  window.scrollTo(0, 0);
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const step = STEP > 0 ? STEP : innerHeight;
  const gaps = [];
  let most = 0;
  await new Promise((done) => {
    let last = null;
    const frame = (now) => {
      if (last !== null) gaps.push(now - last);
      last = now;
      most = Math.max(most, document.querySelectorAll('.library-grid > li').length);
      if (root.scrollTop + innerHeight >= root.scrollHeight - 1) return done();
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


def one_run(binary, args):
    with Program(binary, args.games, files=STILL_SETTINGS if args.reduced_motion else None) as program:
        program.until(lambda v: "library_painted_ns" in v, args.timeout)
        time.sleep(args.settle_ms / 1000)
        settled = program.ask({"memory": True}, 30)
        again = statistics.median(program.ask({"eval": AGAIN}, args.timeout))
        scroll = program.ask({"eval": SCROLL.replace("STEP", str(args.step)).replace("HIDE", "false")}, args.timeout)
        scrolled = program.ask({"memory": True}, 30)
        bare = program.ask({"eval": SCROLL.replace("STEP", str(args.step)).replace("HIDE", "true")}, args.timeout)["gaps"]
        marks = program.marks
        return {"painted": marks["library_painted"] - marks["first_message"], "scroll": scroll,
                "pss": settled["pss_kib"] / 1024, "pss_anon": settled["pss_anon_kib"] / 1024,
                "pss_scrolled": scrolled["pss_kib"] / 1024, "processes": settled["processes"], "bare": bare,
                "again": again}


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--binary", help="the test program to run (default: the build's zova-launcher-test)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--games", type=int, default=10000)
    parser.add_argument("--step", type=int, default=0, help="pixels scrolled a frame (0: one window height)")
    parser.add_argument("--settle-ms", type=int, default=3000)
    parser.add_argument("--reduced-motion", action="store_true", help="GTK animations off (the cover wall stands still)")
    parser.add_argument("--timeout", type=float, default=300)
    args = parser.parse_args()
    binary = args.binary or os.path.join(args.build, "zova-launcher-test")
    runs = []
    for i in range(args.runs):
        r = one_run(binary, args)
        gaps, still = r["scroll"]["gaps"], r["scroll"]["still"]
        r.update(median=statistics.median(gaps), p95=percentile(gaps, 0.95), longest=max(gaps),
                 over=sum(1 for g in gaps if g > 50), frames=len(gaps), still_median=statistics.median(still),
                 still_p95=percentile(still, 0.95), still_longest=max(still), still_over=sum(1 for g in still if g > 50),
                 bare_median=statistics.median(r["bare"]), bare_p95=percentile(r["bare"], 0.95), bare_longest=max(r["bare"]),
                 bare_over=sum(1 for g in r["bare"] if g > 50))
        runs.append(r)
        print(f"run {i + 1}: painted {r['painted']:.0f} ms after the first message, shown again {r['again']:.0f} ms; "
              f"scroll {r['frames']} frames "
              f"({r['scroll']['columns']} columns, {r['scroll']['height']} px, at most {r['scroll']['most']} cards): "
              f"median {r['median']:.1f} ms, p95 {r['p95']:.1f}, longest {r['longest']:.1f}, {r['over']} over 50 ms; "
              f"still: median {r['still_median']:.1f}, p95 {r['still_p95']:.1f}, longest {r['still_longest']:.1f}, "
              f"{r['still_over']} of {len(r['scroll']['still'])} over 50 ms; "
              f"cards unpainted: median {r['bare_median']:.1f}, p95 {r['bare_p95']:.1f}, longest {r['bare_longest']:.1f}, "
              f"{r['bare_over']} over 50 ms; "
              f"Pss {r['pss']:.0f} MiB (Pss_Anon {r['pss_anon']:.0f}), after the scroll {r['pss_scrolled']:.0f} MiB",
              flush=True)
    viewport = runs[0]["scroll"]["viewport"]
    motion = "animations off" if args.reduced_motion else "animations on"
    print(f"\n{args.runs} runs, {args.games} games, window {viewport[0]}×{viewport[1]}, {motion}, "
          f"{args.step or 'a window height'} px a frame; median (range) over runs:")
    print(f"  library painted after the first message, ms : {spread([r['painted'] for r in runs])}")
    print(f"  library view shown again (from Discover), ms: {spread([r['again'] for r in runs])}")
    print(f"  scroll frame, median ms                     : {spread([r['median'] for r in runs])}")
    print(f"  scroll frame, 95th percentile ms            : {spread([r['p95'] for r in runs])}")
    print(f"  scroll frame, longest ms                    : {spread([r['longest'] for r in runs])}")
    print(f"  frames over 50 ms (of {runs[0]['frames']})              : {spread([r['over'] for r in runs])}")
    print(f"  scrolled, cards unpainted, frame median ms  : {spread([r['bare_median'] for r in runs])}")
    print(f"  scrolled, cards unpainted, 95th percentile  : {spread([r['bare_p95'] for r in runs])}")
    print(f"  scrolled, cards unpainted, longest ms       : {spread([r['bare_longest'] for r in runs])}")
    print(f"  scrolled, cards unpainted, frames over 50 ms: {spread([r['bare_over'] for r in runs])}")
    print(f"  still page (the floor), frame median ms     : {spread([r['still_median'] for r in runs])}")
    print(f"  still page, 95th percentile ms              : {spread([r['still_p95'] for r in runs])}")
    print(f"  still page, longest ms                      : {spread([r['still_longest'] for r in runs])}")
    print(f"  summed Pss, MiB                             : {spread([r['pss'] for r in runs])}")
    print(f"  summed Pss_Anon, MiB                        : {spread([r['pss_anon'] for r in runs])}")
    print(f"  summed Pss after the scroll, MiB            : {spread([r['pss_scrolled'] for r in runs])}")


if __name__ == "__main__":
    main()
