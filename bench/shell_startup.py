#!/usr/bin/python3
"""Start-up time and memory of zova-launcher against a bare WebKitGTK window (the floor).

Run on a private session bus, from the repository root after building:
  cmake --build build --target zova-launcher-test bench-bare-window
  dbus-run-session -- bench/shell_startup.py [--build build] [--runs 5] [--settle-ms 3000]

Each run starts its own Xvfb, a fresh HOME, and the program with DMABUF rendering off. Start-up is
the time from spawning the program to its first bridge message (the front end's first command);
memory is the summed Pss and peak RSS (VmHWM) of the program and its WebKit children after the
settle time. The launcher is measured with "main" alone and with a second window sharing its web
process (as the overlay window does). A report, not a pass/fail test."""
import argparse
import json
import os
import select
import shutil
import statistics
import subprocess
import tempfile
import time


def start_xvfb():
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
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


def read_json(proc, predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        line = proc.stdout.readline()
        if not line:
            break
        try:
            value = json.loads(line)
        except ValueError:
            continue
        if predicate(value):
            return value
    raise RuntimeError("no answer from the program")


def one_run(binary, kind, settle_ms, second_window):
    xvfb, display = start_xvfb()
    home = tempfile.mkdtemp(prefix="zova-bench-")
    os.makedirs(os.path.join(home, "runtime"), mode=0o700)
    env = dict(os.environ, DISPLAY=display, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_RUNTIME_DIR=os.path.join(home, "runtime"), WEBKIT_DISABLE_DMABUF_RENDERER="1",
               NO_AT_BRIDGE="1", GDK_BACKEND="x11", ZOVA_BENCH_SETTLE_MS=str(settle_ms))
    env.pop("WAYLAND_DISPLAY", None)
    t0 = time.monotonic_ns()
    env["ZOVA_BENCH_T0_NS"] = str(t0)
    proc = subprocess.Popen([binary], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        marks = {}

        def mark(v):
            for key in ("main_ns", "main_loaded_ns"):
                if key in v:
                    marks[key] = (v[key] - t0) / 1e6
            return "first_message_ns" in v

        first = read_json(proc, mark, 60)
        if marks and os.environ.get("ZOVA_BENCH_VERBOSE"):
            print(f"    {kind}: main() at {marks.get('main_ns', 0):.0f} ms, page loaded at "
                  f"{marks.get('main_loaded_ns', 0):.0f} ms, first message at {(first['first_message_ns'] - t0) / 1e6:.0f} ms")
        startup_ms = (first["first_message_ns"] - t0) / 1e6
        if kind == "bare":
            memory = read_json(proc, lambda v: "pss_kib" in v, settle_ms / 1000 + 30)
        else:
            if second_window:
                proc.stdin.write(json.dumps({"id": 1, "open": "game-overlay", "url": "index.html#game-overlay"}) + "\n")
                proc.stdin.flush()
                read_json(proc, lambda v: v.get("id") == 1, 30)
            time.sleep(settle_ms / 1000)
            proc.stdin.write(json.dumps({"id": 2, "memory": True}) + "\n")
            proc.stdin.flush()
            memory = read_json(proc, lambda v: v.get("id") == 2, 30)["ok"]
        return startup_ms, memory["pss_kib"] / 1024, memory["hwm_kib"] / 1024, memory["processes"]
    finally:
        proc.kill()
        proc.wait()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(home, ignore_errors=True)


def summary(values):
    return f"median {statistics.median(values):8.1f}  range {min(values):8.1f} – {max(values):8.1f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle-ms", type=int, default=3000)
    args = parser.parse_args()
    subjects = [
        ("bare WebKitGTK window (floor)", os.path.join(args.build, "bench-bare-window"), "bare", False),
        ("zova-launcher, main", os.path.join(args.build, "zova-launcher-test"), "launcher", False),
        ("zova-launcher, main + overlay", os.path.join(args.build, "zova-launcher-test"), "launcher", True),
    ]
    results = {name: [] for name, *_ in subjects}
    # Interleaved, so both sides see the same machine load.
    for _ in range(args.runs):
        for name, binary, kind, second in subjects:
            results[name].append(one_run(binary, kind, args.settle_ms, second))
    floor = results[subjects[0][0]]
    floor_start = statistics.median(r[0] for r in floor)
    floor_pss = statistics.median(r[1] for r in floor)
    for name, *_ in subjects:
        rs = results[name]
        start = [r[0] for r in rs]
        pss = [r[1] for r in rs]
        hwm = [r[2] for r in rs]
        print(f"{name}  ({rs[0][3]} processes, {len(rs)} runs)")
        print(f"  start-up to first bridge message, ms : {summary(start)}  ({statistics.median(start) / floor_start:.2f}× floor)")
        print(f"  summed Pss, MiB                      : {summary(pss)}  ({statistics.median(pss) / floor_pss:.2f}× floor)")
        print(f"  summed peak RSS (VmHWM), MiB         : {summary(hwm)}")


if __name__ == "__main__":
    main()
