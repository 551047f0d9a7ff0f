#!/usr/bin/python3
"""Typing in the library's search field: from a real key press to the painted grid, against a plain
text field added to the same page (the floor: what the engine takes to show one typed letter).

Run on a private session bus, from the repository root after building:
  cmake --build build --target zova-launcher-test
  dbus-run-session -- bench/library_search_typing.py [--build build] [--games 40 3000] [--keys 40]

For each library size the test build of the launcher (zova-launcher-test) starts under its own Xvfb
with a fresh HOME holding that many games (shell_startup.py's Xvfb and library), every cover served
(library_scroll.py's cover server on the test build's API port, so the cards show their pictures
and their blurred gloss), and waits until the grid's covers are drawn. The sizes run at once and
take turns, round after round: a size is resumed (--resume-ms before its first press), given a
block of presses into each field, and stopped again (SIGSTOP to every process of it), so that a
change in the machine's load meets every size alike and no size's work falls into another's
figures. In all, --keys real key presses (through the X server's test extension, XTest) go to
the search field "Search library", and as many to a plain `<input>` added to the top of the page and to a second one whose presses
each turn the library area's background between two colours (the repaint floor: what the engine
takes to repaint the area a search changes, laying out nothing): they type "1", "2" and erase them
again, over and over, so that each press changes which games the grid shows (at 40 games: all,
the 13 with a 1, the one with 12, then back).

One press is timed from the moment it is sent to the X server (wall clock) to the wall-clock time
(performance.timeOrigin + now) of the animation frame after the first frame that shows its effect:
for the search field, the first frame whose grid holds exactly the games that match the field's
text (the second frame after the press when the grid follows within the press's own event); for the
plain and the repaint fields, the second frame after the press. Presses are --gap-ms apart, so
that each one meets a page at rest; so is the first press into a field from the moment it was
given the focus (until
2026-12-15 the first key followed the focus change at once and waited for its repaint, some 110 ms
here, which made one press in four slow in both fields and the plain field's median several times
what it takes to show a letter). The plain field starts holding one letter, so that the keys
never leave it empty: in this engine a text field that turns from empty to holding text, or back,
repaints the whole window (100-160 ms here with the covers shown, at 3,000 games too), which the
search field pays as it is typed into and cleared, but which is no part of showing a letter. Also reported: the processor time the program and all its processes took per press
(over the presses and the pauses after them), which the machine's load moves far less than the
times. --style adds a style sheet to the page first (to find what a part of the look
costs). Reported per size: the medians and the longest of the three fields, the ratios of the
medians (search field ÷ plain field, search field ÷ repaint field), and the search field's median
at the largest size over the one at the smallest (the same run). A report, not a pass/fail test:
the machine's load moves every figure."""
import argparse
import contextlib
import ctypes
import json
import os
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_startup import Program, descendants  # noqa: E402
from shell_idle import cpu_seconds  # noqa: E402
from library_scroll import STILL_SETTINGS, serve_covers, test_api_port  # noqa: E402

# The same library as shell_startup.py's write_library: the titles the grid filters.
TITLE = "A Reasonably Long Game Title {}"

# Runs in the page once: adds the plain field and the recorder of key presses. Each keydown in one
# of the two fields is followed frame by frame until its effect is painted; the times go to
# window.__typing.
PREPARE = """
  const plain = document.createElement('input');
  plain.id = 'bench-plain-input';
  plain.setAttribute('aria-label', 'Plain field');
  // Never empty: each press shows or takes away one letter (see the module's text).
  plain.value = 'x';
  plain.style.cssText = 'position: fixed; top: 6px; left: 45%; z-index: 1000; width: 160px; height: 30px;';
  document.body.appendChild(plain);
  // The repaint floor: each press into this field (never empty either) turns the library area's
  // background between two colours, which repaints the whole area and lays out nothing.
  const repaint = plain.cloneNode();
  repaint.id = 'bench-repaint-input';
  repaint.setAttribute('aria-label', 'Repaint field');
  repaint.value = 'x';
  repaint.style.left = 'calc(45% + 170px)';
  document.body.appendChild(repaint);
  const style = document.createElement('style');
  style.textContent = '.bench-repaint { background-color: rgba(255, 255, 255, 0.02); }';
  document.head.appendChild(style);
  const area = document.querySelector('.library-grid-section');
  const typing = { done: [], matching: null };
  window.__typing = typing;
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  // The grid shows exactly the games whose title holds the field's text (the cards' set size, or
  // the empty state when none does).
  const gridShows = (count) => {
    const card = document.querySelector('.library-grid > li');
    if (count === 0) return !card && document.querySelector('.empty-state') !== null;
    return card !== null && Number(card.getAttribute('aria-setsize')) === count;
  };
  document.addEventListener('keydown', (event) => {
    const field = event.target;
    const search = field instanceof HTMLInputElement && field.type === 'search';
    if (!search && field !== plain && field !== repaint) return;
    const handled = performance.now();
    if (field === repaint) area.classList.toggle('bench-repaint');
    (async () => {
      await frame();  // the key's input event has run: the field holds the new text
      const first = performance.now();
      if (search) {
        const count = typing.matching(field.value);
        while (!gridShows(count)) await frame();
      }
      await frame();
      const painted = performance.now();
      typing.done.push({ field: search ? 'search' : field.id, paintedAt: performance.timeOrigin + painted,
                         fromHandler: painted - handled, toFirstFrame: first - handled });
    })();
  }, true);
  return null;
"""

# The games whose title holds a text, counted in the page from the same titles as the library file.
MATCHING = """
  const titles = Array.from({ length: COUNT }, (_, i) => `TITLE`.replace('{}', String(i)).toLowerCase());
  window.__typing.matching = (text) => {
    const key = text.trim().toLowerCase();
    return key === '' ? titles.length : titles.filter((title) => title.includes(key)).length;
  };
  return null;
"""

# The grid's covers and glosses in view are drawn.
COVERS_DRAWN = ("((shown) => shown.length > 0 && shown.every((c) => c.getAttribute('data-ready') === 'true'))"
                "([...document.querySelectorAll('.library-grid canvas[data-ready]')])")

KEYS = ["1", "2", "BackSpace", "BackSpace"]


class Keyboard:
    """Real key presses through the X server's test extension (XTest), on one connection kept
    open, each stamped with the wall clock (the page's performance.timeOrigin + now is on the same
    clock) just before it is sent."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(display.encode())
        if not self.display:
            raise RuntimeError(f"cannot open display {display}")

    def press(self, name):
        """Presses and releases the key `name` (a keysym name); the wall time of the press, in ms."""
        code = self.x11.XKeysymToKeycode(self.display, self.x11.XStringToKeysym(name.encode()))
        self.xtst.XTestFakeKeyEvent(self.display, code, 1, 0)
        sent = time.time_ns() / 1e6
        self.x11.XFlush(self.display)
        self.xtst.XTestFakeKeyEvent(self.display, code, 0, 0)
        self.x11.XFlush(self.display)
        return sent

    def close(self):
        self.x11.XCloseDisplay(self.display)


def xdotool(display, *args):
    subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display), capture_output=True, timeout=20, check=False)


def wait_page(program, expression, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if program.ask({"eval": f"return Boolean({expression})"}, 30):
            return True
        time.sleep(0.1)
    return False


def type_into(program, keyboard, selector, keys, gap_ms, timeout):
    """Focuses `selector`, waits `gap_ms` (the page repaints both fields' focus rings, and a key
    sent at once would wait for that frame), then presses `keys` real keys into it, one every
    `gap_ms` after the last one's effect was painted; answers the recorded presses, each with `ms`
    from the press to the paint."""
    program.ask({"eval": f"document.querySelector({selector!r}).focus(); window.__typing.done = []; return null"}, 30)
    time.sleep(gap_ms / 1000)
    sent = []
    for i in range(keys):
        sent.append(keyboard.press(KEYS[i % len(KEYS)]))
        if not wait_page(program, f"window.__typing.done.length >= {i + 1}", timeout):
            raise RuntimeError(f"press {i + 1} into {selector} was never painted")
        time.sleep(gap_ms / 1000)
    done = program.ask({"eval": "return window.__typing.done"}, 30)
    for press, at in zip(done, sent):
        press["ms"] = press["paintedAt"] - at
    return done


class Size:
    """One library size: its program under its own Xvfb, prepared for the presses, and what its
    presses measured. Between its turns it is paused (every process of it stopped), so that the
    sizes take turns on the same machine without one's work falling into the other's figures."""

    FIELDS = (("search", "input[type=search]"), ("plain", "#bench-plain-input"), ("repaint", "#bench-repaint-input"))

    def __init__(self, binary, games, args, stack):
        self.games, self.args = games, args
        files = STILL_SETTINGS if args.reduced_motion else None
        self.program = program = stack.enter_context(Program(binary, games, files=files))
        # Running again before it is ended, so that its processes can follow their program out.
        stack.callback(self.signal, signal.SIGCONT)
        program.until(lambda v: "library_painted_ns" in v, args.timeout)
        # The pointer away from the cards (no hover, no tooltip).
        xdotool(program.display, "mousemove", "1399", "899")
        if not wait_page(program, COVERS_DRAWN, args.timeout):
            print(f"  ({games} games: the covers were not all drawn; timing anyway)", file=sys.stderr)
        program.ask({"eval": PREPARE}, 30)
        if args.style:
            program.ask({"eval": "const s = document.createElement('style'); s.textContent = " + json.dumps(args.style)
                         + "; document.head.appendChild(s); return null"}, 30)
        program.ask({"eval": MATCHING.replace("COUNT", str(games)).replace("TITLE", TITLE)}, 30)
        time.sleep(args.settle_ms / 1000)
        self.keyboard = Keyboard(program.display)
        stack.callback(self.keyboard.close)
        self.presses = {field: [] for field, _ in self.FIELDS}
        self.cpu = {field: 0.0 for field, _ in self.FIELDS}

    def signal(self, number):
        for pid in descendants(self.program.proc.pid):
            try:
                os.kill(pid, number)
            except ProcessLookupError:
                pass

    def turn(self, block):
        """Resumed, a block of presses into each field in turn, paused again."""
        self.signal(signal.SIGCONT)
        time.sleep(self.args.resume_ms / 1000)
        try:
            for field, selector in self.FIELDS:
                before = sum(cpu_seconds(descendants(self.program.proc.pid)).values())
                self.presses[field] += type_into(self.program, self.keyboard, selector, block, self.args.gap_ms,
                                                 self.args.timeout)
                self.cpu[field] += sum(cpu_seconds(descendants(self.program.proc.pid)).values()) - before
        finally:
            self.signal(signal.SIGSTOP)

    def results(self):
        self.signal(signal.SIGCONT)
        for field, presses in self.presses.items():
            for press in presses:
                press["cpu"] = 1000 * self.cpu[field] / len(presses)
        return self.presses["search"], self.presses["plain"], self.presses["repaint"]


def run_sizes(binary, args):
    """Every size started at once and given turns of a block of presses per field, round after round
    until each field has --keys presses: a change in the machine's load meets every size and field."""
    block = max(len(KEYS), args.keys // 4 // len(KEYS) * len(KEYS))
    with contextlib.ExitStack() as stack:
        sizes = []
        for games in args.games:
            size = Size(binary, games, args, stack)
            size.signal(signal.SIGSTOP)
            sizes.append(size)
        while len(sizes[-1].presses["search"]) < args.keys:
            for size in sizes:
                size.turn(block)
        return [(size.games, *size.results()) for size in sizes]


def describe(label, presses):
    times = [p["ms"] for p in presses]
    cpu = presses[0]["cpu"]
    handled = [p["fromHandler"] for p in presses]
    first = [p["toFirstFrame"] for p in presses]
    return (f"{label} median {statistics.median(times):6.1f} ms (from its handler {statistics.median(handled):6.1f}, "
            f"handler to the first frame {statistics.median(first):6.1f}; processor {cpu:.0f} ms a press), "
            f"longest {max(times):6.1f} ms ({len(times)} presses)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--binary", help="the test program to run (default: the build's zova-launcher-test)")
    parser.add_argument("--games", type=int, nargs="+", default=[40, 3000])
    parser.add_argument("--keys", type=int, default=40, help="presses per field")
    parser.add_argument("--gap-ms", type=int, default=250, help="pause after a press's effect was painted")
    parser.add_argument("--settle-ms", type=int, default=2000)
    parser.add_argument("--resume-ms", type=int, default=1000, help="pause after a size is resumed for its turn")
    parser.add_argument("--reduced-motion", action="store_true", help="GTK animations off (the cover wall stands still)")
    parser.add_argument("--style", help="a style sheet added to the page first, to find what a part of the look costs")
    parser.add_argument("--timeout", type=float, default=600)
    args = parser.parse_args()
    binary = args.binary or os.path.join(args.build, "zova-launcher-test")
    serve_covers(test_api_port(args.build))
    results = []
    for games, search, plain, repaint in run_sizes(binary, args):
        ratio = statistics.median(p["ms"] for p in search) / statistics.median(p["ms"] for p in plain)
        results.append((games, search, plain, repaint, ratio))
        print(f"{games} games: {describe('search field', search)}; {describe('plain field', plain)}; "
              f"{describe('repaint field', repaint)}; ratio {ratio:.2f}×", flush=True)
    print(f"\nload {os.getloadavg()[0]:.1f}; key press to painted grid (search), to painted field (plain) and "
          "to the library area repainted (repaint):")
    for games, search, plain, repaint, ratio in results:
        s = statistics.median(p["ms"] for p in search)
        p = statistics.median(q["ms"] for q in plain)
        r = statistics.median(q["ms"] for q in repaint)
        print(f"  {games:>5} games: search median {s:6.1f} ms, plain median {p:6.1f} ms, repaint median {r:6.1f} ms, "
              f"ratio {ratio:5.2f}× (to repaint {s / r:4.2f}×), search longest {max(q['ms'] for q in search):6.1f} ms; "
              f"processor a press: search {search[0]['cpu']:.0f} ms, plain {plain[0]['cpu']:.0f} ms, repaint "
              f"{repaint[0]['cpu']:.0f} ms (program and its processes)")
    if len(results) > 1:
        first, last = results[0], results[-1]
        growth = statistics.median(p["ms"] for p in last[1]) / statistics.median(p["ms"] for p in first[1])
        print(f"  search median at {last[0]} games ÷ at {first[0]}: {growth:.2f}×")


if __name__ == "__main__":
    main()
