#!/usr/bin/env python3
"""The window's own figures (not a test): how long the real window takes to
show its page, and how much page time one culling key costs in a folder of
2,000 photos. Runs the built program under the caller's X display (scripts/bench
starts it under xvfb-run) through WebKitWebDriver.

    xvfb-run -a python3 bench/window_bench.py --app build/kavro-sorvin [--rounds 3] [--out FILE]

Launch: from the program's start (its process start time) to the start of
the page's navigation (GTK and WebKit starting, the window shown), and from
there to the page's first frame with the shell drawn (the page's script and
first render).

Per key: a key sent to the page as the window sends it (a keydown and a
keyup on the window), timed from the keydown to the moment the page has
handled it and laid out its new state (the handler, the render and a forced
layout), as the median and the 90th percentile of 100 keys of each kind.
The machine's load is printed with the figures: on a loaded machine the
page gets a share of a core and every figure grows with it.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from window_e2e import Driver, Session, close_run, make_photo, private_home, wait_for  # noqa: E402

KEYS = [("ArrowRight", "next photo"), ("3", "rating 3"), ("p", "accept"), ("ArrowDown", "row down")]

# One key through the page: the handler, Preact's render (queued as a
# microtask by the handler) and the layout of the new state. Other work that
# happens to be queued (images arriving, replies) is left out.
PER_KEY = """
const key = args[0], rounds = args[1];
const code = key.length === 1 ? 'Key' + key.toUpperCase() : key;
const frame = () => new Promise(r => requestAnimationFrame(() => r()));
const times = [];
for (let i = 0; i < rounds; i++) {
  const t0 = performance.now();
  window.dispatchEvent(new KeyboardEvent('keydown', {key, code, bubbles: true}));
  window.dispatchEvent(new KeyboardEvent('keyup', {key, code, bubbles: true}));
  for (let j = 0; j < 4; j++) await null;
  document.body.offsetHeight;
  times.push(performance.now() - t0);
  await frame();
  await new Promise(r => setTimeout(r, 20));
}
return times;"""


class Screen:
    """Pixels of the X screen, read through Xlib."""

    def __init__(self):
        import ctypes
        import ctypes.util
        x = ctypes.CDLL(ctypes.util.find_library("X11"))
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XGetImage.restype = ctypes.c_void_p
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XGetPixel.restype = ctypes.c_ulong
        x.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        x.XDestroyImage = getattr(x, "XDestroyImage", None)
        self.x = x
        self.display = x.XOpenDisplay(None)
        self.root = x.XDefaultRootWindow(self.display)

    def pixel(self, px, py):
        image = self.x.XGetImage(self.display, self.root, px, py, 1, 1, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            return None
        value = self.x.XGetPixel(image, 0, 0)
        # XDestroyImage is a macro; the image's own destroy function frees it.
        import ctypes
        destroy = ctypes.cast(ctypes.c_void_p.from_address(image + 96).value or 0, ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p))
        if destroy:
            destroy(image)
        return "#%06x" % (value & 0xFFFFFF)


def direct_launch(app, screen, home, timeout=60):
    """Starts the program as a user does (no driver, the home of the runs
    before): the times until the window shows the page's background (the
    dark theme's, before the page runs) and until the page has drawn
    anything over it, read off the screen below the menu bar."""
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_CONFIG_HOME=os.path.join(home, "config"))
    env.pop("KAVRO_TEST_TIMEOUT_S", None)
    t0 = time.monotonic()
    proc = subprocess.Popen([app], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True, env=env)
    shown = drawn = None
    try:
        while time.monotonic() - t0 < timeout and drawn is None:
            colour = screen.pixel(400, 40)
            now = (time.monotonic() - t0) * 1000
            if colour == "#17191c":
                shown = shown or now
            elif shown is not None and colour not in (None, "#000000"):
                drawn = now
            time.sleep(0.005)
        return {"shown": shown, "drawn": drawn} if drawn else None
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, 15)
            proc.wait(timeout=10)


def process_start_epoch(pid):
    """The start of process `pid` in seconds since the epoch (10 ms steps)."""
    with open(f"/proc/{pid}/stat") as f:
        ticks = int(f.read().rsplit(")", 1)[1].split()[19])
    with open("/proc/stat") as f:
        boot = next(int(line.split()[1]) for line in f if line.startswith("btime"))
    return boot + ticks / os.sysconf("SC_CLK_TCK")


def children(pid):
    out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    return [int(p) for p in out]


def launch_round(app, log):
    driver = Driver(log)
    session = None
    try:
        session = Session(driver, app)
        program = next((p for p in children(driver.proc.pid) if "kavro-sorvin" in open(f"/proc/{p}/cmdline", "rb").read().decode(errors="replace")), None)
        marks = wait_for(lambda: session.sync("""
            const m = n => performance.getEntriesByName(n)[0]?.startTime;
            return m('page-painted') === undefined ? null
              : {origin: performance.timeOrigin, script: m('page-script'), painted: m('page-painted')};"""), 30, 0.05)
        if not program or not marks:
            return None
        start = process_start_epoch(program) * 1000
        return {"window": marks["origin"] - start, "script": marks["script"], "page": marks["painted"],
                "total": marks["origin"] + marks["painted"] - start}
    finally:
        if session:
            try:
                session.delete()
            except Exception:  # noqa: BLE001
                pass
        driver.close()


def per_key(app, log, count, rounds):
    home = private_home("kavro-bench-keys-", 900)["HOME"]
    folder = os.path.join(home, "shoot")
    os.makedirs(folder)
    photo = make_photo(96, 64, 1)
    for i in range(count):
        with open(os.path.join(folder, f"DSC_{i:05d}.png"), "wb") as f:
            f.write(photo)
    driver = Driver(log)
    session = None
    try:
        session = Session(driver, app)
        wait_for(lambda: session.sync("return !!(window.__kavroTest && window.__kavroTest.openFolder);"), 30)
        session.sync("localStorage.setItem('onboarding-v1', 'done'); return null;")
        session.sync("window.__kavroTest.openFolder(arguments[0]); return null;", folder)
        wait_for(lambda: session.sync("return document.querySelectorAll('.card').length > 0"
                                      " && document.querySelector('.folder-count')?.textContent.startsWith(arguments[0]);",
                                      str(count)), 120, 0.1)
        session.sync("document.querySelector('.onboarding button.primary')?.click(); return null;")
        time.sleep(2)  # the first thumbnails are made
        session.sync("document.querySelector('.card').click(); return null;")
        rows = []
        for key, what in KEYS:
            r = session.run(PER_KEY, key, rounds)
            times = r.get("value") or []
            if times:
                times.sort()
                rows.append((what, statistics.median(times), times[int(len(times) * 0.9) - 1]))
        return rows
    finally:
        close_run(session, driver, home)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--photos", type=int, default=2000)
    ap.add_argument("--out")
    opts = ap.parse_args()
    app = os.path.abspath(opts.app)
    log = os.path.join(os.path.dirname(app), "bench-window-webdriver.log")

    home = private_home("kavro-bench-launch-", 120)["HOME"]
    launches = []
    for _ in range(opts.rounds + 1):  # the first round warms the caches and is not counted
        launches.append(launch_round(app, log))
    launches = [r for r in launches[1:] if r]
    screen = Screen()
    direct = [direct_launch(app, screen, home) for _ in range(opts.rounds + 1)][1:]
    direct = [r for r in direct if r]
    keys = per_key(app, log, opts.photos, 100)

    load = os.getloadavg()[0]
    lines = [f"## The window (load {load:.1f} at the end)", "",
             "| figure | median | range |", "|---|---:|---:|"]
    for name, field in (("the window in the page's colour", "shown"), ("the page drawn", "drawn")):
        v = [r[field] for r in direct if r[field] is not None]
        if v:
            lines.append(f"| launch as a user starts it: {name} | {statistics.median(v):.0f} ms | {min(v):.0f}-{max(v):.0f} ms |")
    for name, field in (("start to the page's navigation (GTK, WebKit, the window)", "window"),
                        ("navigation to the page's script", "script"),
                        ("navigation to the page's first frame", "page"),
                        ("start to the page's first frame", "total")):
        v = [r[field] for r in launches]
        if v:
            lines.append(f"| launch under the driver: {name} | {statistics.median(v):.0f} ms | {min(v):.0f}-{max(v):.0f} ms |")
    for what, med, p90 in keys:
        lines.append(f"| one key in a {opts.photos}-photo folder: {what} | {med:.1f} ms | 90 % within {p90:.1f} ms |")
    text = "\n".join(lines) + "\n"
    print(text)
    if opts.out:
        with open(opts.out, "a") as f:
            f.write("\n" + text)
    import shutil
    shutil.rmtree(home, ignore_errors=True)
    return 0 if launches and keys else 1


if __name__ == "__main__":
    sys.exit(main())
