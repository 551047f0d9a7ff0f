#!/usr/bin/python3
"""What zova-launcher costs at rest: CPU time of the program and all its descendants (UI process,
web process, network process, sandbox helpers) over a measuring window after a rest, against the
bare WebKitGTK window of bench/shell_startup.py (the floor) measured the same way.

Run on a private session bus, from the repository root after building:
  cmake --build build --target benchmarks
  dbus-run-session -- bench/shell_idle.py [--build build] [--rounds 3] [--games 50] [--rest 5] [--window 10]

Every program runs under its own Xvfb (software rendering, DMABUF off) with openbox as the window
manager, so focus and minimising behave as on a desktop. The launcher is measured in five states,
each after --rest seconds in it unless said:
  front        its window in front and focused, nobody touching it
  unfocused    another X window (xev) has the focus
  minimised    its window iconified by the window manager
  restored     the first --window seconds after it is brought back from minimised, from the moment
               it is asked back (no rest), in two parts: "first", the first 2 s, which hold the
               engine's repaint of the whole page (it drops its picture of a minimised page), and
               "after", the rest, where the page is in front again
  game running a game in the running list (the page hears "game-sessions-changed"), window in front,
               after the restored window has come to rest
Without an API server the covers fail and the wall stays empty (and still). With --covers every
cover is served (library_scroll.py's cover server, on the test build's API port): the wall's tiles and
the cards' glosses show cover-sized pictures, and the wall of a big library fetches and decodes new
ones as it drifts, as with the real catalog. --pictures serves one small stand-in picture instead.
The floor is measured in front. --front-only N measures only the launcher in front, N windows in a
row; --style adds a style sheet to the page first, to find what a part of the look costs.
Figures are % of one core (CPU seconds ÷ wall seconds × 100), per round, with median and range; the
launcher's figure is also given minus the floor's of the same round. Rounds alternate which program
runs first. A report, not a pass/fail test."""
import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_startup import Program, descendants, spread  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
# The part of the restored window that holds the repaint after a restore, in seconds.
RESTORE_FIRST = 2
DETAIL = False


def cpu_seconds(pids):
    """User + system time of each process, by pid (processes gone meanwhile are left out)."""
    out = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            out[pid] = (int(fields[11]) + int(fields[12])) / TICK
        except OSError:
            pass
    return out


class Meter:
    """CPU time of `root` and its descendants from now on, read in consecutive windows."""

    def __init__(self, root):
        self.root = root
        self.before = cpu_seconds(descendants(root))
        self.start = time.monotonic()

    def percent_until(self, seconds):
        """% of one core used from the last reading until `seconds` after it; the next window starts there."""
        time.sleep(max(0.0, self.start + seconds - time.monotonic()))
        after = cpu_seconds(descendants(self.root))
        now = time.monotonic()
        wall = now - self.start
        used = {pid: after[pid] - self.before.get(pid, 0.0) for pid in after}
        if DETAIL:
            print("   ", ", ".join(f"{name_of(pid)} {100 * value / wall:.1f}" for pid, value in used.items() if value),
                  flush=True)
        self.before, self.start = after, now
        return 100 * sum(used.values()) / wall


def busy_percent(root, seconds):
    """% of one core that `root` and its descendants used over the next `seconds`."""
    return Meter(root).percent_until(seconds)


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return str(pid)


def xdotool(display, *args):
    return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display), capture_output=True,
                          text=True, timeout=20).stdout.strip()


class Desktop:
    """openbox on a program's display, and the helpers that move its window."""

    def __init__(self, program):
        self.display = program.display
        env = dict(os.environ, DISPLAY=self.display)
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.other = None

    def window(self, pid=None, name=None, title=None):
        """The visible window of process `pid` (or, when its pid is not on it, the one titled
        `title`), or the one named `name`."""
        for _ in range(300):
            found = xdotool(self.display, "search", "--onlyvisible", *(["--pid", str(pid)] if pid else ["--name", name]))
            if not found and title:
                found = xdotool(self.display, "search", "--onlyvisible", "--name", f"^{title}$")
            if found:
                return found.split()[0]
            time.sleep(0.1)
        raise RuntimeError("no window")

    def focus_elsewhere(self):
        env = dict(os.environ, DISPLAY=self.display)
        self.other = subprocess.Popen(["xev", "-geometry", "200x200+0+0"], env=env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        window = self.window(name="Event Tester")
        xdotool(self.display, "windowactivate", "--sync", window)

    def close(self):
        for proc in (self.other, self.wm):
            if proc:
                proc.kill()
                proc.wait()


def settle_focus(program, focused, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        state = program.ask({"state": "main"}, 30)
        if state.get("focused") == focused:
            return state
        time.sleep(0.2)
    return program.ask({"state": "main"}, 30)


# A style sheet added to the page once it is painted, to measure what a part of the look costs.
STYLE = """
const sheet = document.createElement("style");
sheet.textContent = CSS;
document.head.append(sheet);
return true;
"""


def launcher_run(build, args):
    results = {}
    with Program(os.path.join(build, "zova-launcher-test"), args.games) as program:
        desktop = Desktop(program)
        try:
            program.until(lambda v: "library_painted_ns" in v, 90)
            if args.style:
                program.ask({"eval": STYLE.replace("CSS", json.dumps(args.style))}, 30)
            window = desktop.window(program.proc.pid, title="ZOVA Launcher")
            xdotool(desktop.display, "windowactivate", "--sync", window)
            settle_focus(program, True)
            time.sleep(args.rest)
            if args.front_only:
                meter = Meter(program.proc.pid)
                for i in range(args.front_only):
                    results[f"front {i + 1}"] = meter.percent_until(args.window)
                return results
            results["front"] = busy_percent(program.proc.pid, args.window)

            desktop.focus_elsewhere()
            state = settle_focus(program, False)
            time.sleep(args.rest)
            results["unfocused"] = busy_percent(program.proc.pid, args.window)
            if state.get("focused"):
                results["unfocused"] = float("nan")
            desktop.other.kill()
            desktop.other.wait()
            desktop.other = None

            xdotool(desktop.display, "windowminimize", "--sync", window)
            time.sleep(args.rest)
            state = program.ask({"state": "main"}, 30)
            results["minimised"] = busy_percent(program.proc.pid, args.window)
            if not state.get("minimized"):
                results["minimised"] = float("nan")

            # Measured from the moment it is asked back: the engine drops its picture of a minimised
            # page and paints the whole page again then, which the first seconds hold.
            meter = Meter(program.proc.pid)
            xdotool(desktop.display, "windowactivate", "--sync", window)
            settle_focus(program, True)
            results["restored, first"] = meter.percent_until(RESTORE_FIRST)
            results["restored, after"] = meter.percent_until(args.window - RESTORE_FIRST)
            game = {"id": "6f1c2a3b-4d5e-4f60-8a7b-100000000000", "title": "A Reasonably Long Game Title 0",
                    "phase": "playing"}
            program.ask({"fake_game": game["id"]}, 30)
            program.ask({"emit": "game-sessions-changed", "payload": [game]}, 30)
            time.sleep(args.rest)
            results["game running"] = busy_percent(program.proc.pid, args.window)
        finally:
            desktop.close()
    return results


def floor_run(build, args):
    settle_ms = int((args.rest + args.window + 30) * 1000)
    with Program(os.path.join(build, "bench-bare-window"), args.games, {"ZOVA_BENCH_SETTLE_MS": str(settle_ms)}) as program:
        desktop = Desktop(program)
        try:
            program.until(lambda v: "first_message_ns" in v, 90)
            xdotool(desktop.display, "windowactivate", "--sync",
                    desktop.window(program.proc.pid, title="bench-bare-window"))
            time.sleep(args.rest)
            return busy_percent(program.proc.pid, args.window)
        finally:
            desktop.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--games", type=int, default=50)
    parser.add_argument("--rest", type=float, default=5)
    parser.add_argument("--window", type=float, default=10)
    parser.add_argument("--pictures", action="store_true", help="serve every cover as one small stand-in picture")
    parser.add_argument("--covers", action="store_true", help="serve every cover the page asks for (wall and cards)")
    parser.add_argument("--detail", action="store_true", help="print each process's share of every window")
    parser.add_argument("--front-only", type=int, default=0, metavar="N",
                        help="measure only the launcher in front, N windows in a row (no floor)")
    parser.add_argument("--style", default="", help="a style sheet added to the page before measuring (to find "
                        "what a part of the look costs, e.g. '.library-grid { visibility: hidden }')")
    args = parser.parse_args()
    global DETAIL
    DETAIL = args.detail
    if args.covers or args.pictures:
        from library_scroll import cover_png, serve_covers, test_api_port
        serve_covers(test_api_port(args.build), cover_png(274, 145) if args.pictures and not args.covers else None)
    rounds = []
    for i in range(args.rounds):
        load = os.getloadavg()[0]
        if args.front_only:
            launcher = launcher_run(args.build, args)
            floor = 0.0
        elif i % 2:
            launcher = launcher_run(args.build, args)
            floor = floor_run(args.build, args)
        else:
            floor = floor_run(args.build, args)
            launcher = launcher_run(args.build, args)
        rounds.append((floor, launcher, load))
        states = ", ".join(f"{name} {value:.1f}" for name, value in launcher.items())
        print(f"round {i + 1} (load {load:.1f}): floor {floor:.1f} %; launcher {states} %", flush=True)

    loads = [load for _, _, load in rounds]
    print(f"\n{args.rounds} interleaved rounds, {args.games} games, {args.window:g} s after {args.rest:g} s of rest; "
          f"{'covers served, ' if args.covers else 'stand-in wall pictures, ' if args.pictures else ''}% of one core (load {spread(loads)}):")
    print(f"  floor, in front           : {spread([f for f, _, _ in rounds])}")
    for state in rounds[0][1]:
        values = [l[state] for _, l, _ in rounds]
        minus = [l[state] - f for f, l, _ in rounds]
        print(f"  launcher, {state:<15} : {spread(values)}   minus floor {spread(minus)}")


if __name__ == "__main__":
    main()
