#!/usr/bin/env python3
"""The real window as a native Wayland client (GDK_BACKEND=wayland) under a
headless wlroots compositor (sway), with real compositor input: a virtual
pointer (virtual_pointer.c) and a virtual keyboard (wtype).

    python3 tests/e2e/wayland_e2e.py --app build/kavro-sorvin --out build \
        --pointer build/tests/e2e/virtual_pointer --drop-target build/tests/e2e/drop_target

Checks the window's app id and first size on a 1600 x 900 output, a click
and a culling key, a held arrow in the Preview, and drags of a card onto a
folder of the navigator and onto another application's window, which must
receive the file. Exits 77 (skipped) when sway or wtype is not installed.
Prints "N passed, M failed". Standard library only.
"""
import argparse
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_e2e as w  # noqa: E402

OUTPUT = (1600, 900)
APP_ID = "com.kavro.sorvin"
SKIP = 77


class Compositor:
    """sway on the headless backend, in a runtime folder of its own. sway
    refuses to run as root: then it runs as "nobody" (clients run as root
    and may still use its socket)."""

    def __init__(self, out):
        self.dir = tempfile.mkdtemp(prefix="kavro-wayland-")
        os.chmod(self.dir, 0o755)
        self.runtime = os.path.join(self.dir, "runtime")
        os.mkdir(self.runtime, 0o700)
        config = os.path.join(self.dir, "config")
        with open(config, "w") as f:
            f.write(f"output HEADLESS-1 resolution {OUTPUT[0]}x{OUTPUT[1]} position 0 0\n"
                    # Floating, so the windows keep the size they ask for.
                    f"for_window [app_id=\"{APP_ID}\"] floating enable\n"
                    "for_window [title=\"drop target\"] floating enable\n"
                    "focus_follows_mouse no\n")
        env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1",
                   WLR_RENDERER="pixman", WLR_HEADLESS_OUTPUTS="1", HOME=self.dir)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        argv = ["sway", "-c", config, *os.environ.get("KAVRO_E2E_SWAY_ARGS", "").split()]
        if os.geteuid() == 0:
            os.chown(self.runtime, 65534, 65534)
            argv = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *argv]
        self.log = open(os.path.join(out, "e2e-wayland-sway.log"), "wb")
        self.proc = subprocess.Popen(argv, env=env, stdout=self.log, stderr=self.log, start_new_session=True)
        self.socket = w.wait_for(lambda: next((os.path.join(self.runtime, n) for n in sorted(os.listdir(self.runtime))
                                               if n.startswith("sway-ipc.")), None), 30)
        self.display = w.wait_for(lambda: next((n for n in sorted(os.listdir(self.runtime))
                                                if n.startswith("wayland-") and not n.endswith(".lock")), None), 30)
        if not self.socket or not self.display:
            raise RuntimeError("sway did not start (see e2e-wayland-sway.log)")
        # A keyboard that stays: the seat keeps its keyboard while each wtype
        # below comes and goes, so no key is sent before the window has one.
        self.keyboard = subprocess.Popen(["wtype", "-s", "3600000"], env=dict(os.environ, **self.env()),
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def env(self):
        return {"XDG_RUNTIME_DIR": self.runtime, "WAYLAND_DISPLAY": self.display, "GDK_BACKEND": "wayland",
                "SWAYSOCK": self.socket}

    def msg(self, *args, kind=None):
        argv = ["swaymsg", "-s", self.socket, *(["-t", kind] if kind else []), *args]
        r = subprocess.run(argv, capture_output=True, text=True, timeout=10)
        return json.loads(r.stdout) if kind and r.stdout else r.stdout

    def windows(self):
        found = []

        def walk(node):
            if node.get("pid") and node.get("type") in ("con", "floating_con"):
                found.append(node)
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)
        walk(self.msg(kind="get_tree"))
        return found

    def window(self, test):
        return next((n for n in self.windows() if test(n)), None)

    def close(self):
        self.keyboard.kill()
        self.keyboard.wait(timeout=10)
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, 15)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, 9)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Pointer:
    """The virtual pointer tool: absolute moves over the one output, the left button."""

    def __init__(self, tool, env):
        self.proc = subprocess.Popen([tool], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("the virtual pointer did not start")

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip() == "ok"

    def move(self, x, y):
        return self.send(f"move {int(x)} {int(y)} {OUTPUT[0]} {OUTPUT[1]}")

    def down(self):
        return self.send("down")

    def up(self):
        return self.send("up")

    def click(self, x, y):
        self.move(x, y)
        time.sleep(0.05)
        self.down()
        self.up()

    def drag(self, start, end, while_over=None, steps=12):
        self.move(*start)
        time.sleep(0.1)
        self.down()
        for i in range(1, steps + 1):
            self.move(start[0] + (end[0] - start[0]) * i / steps, start[1] + (end[1] - start[1]) * i / steps)
            time.sleep(0.06)
        self.move(end[0] + 1, end[1])
        time.sleep(0.3)
        result = while_over() if while_over else None
        self.up()
        return result

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def keys(env, *args):
    subprocess.run(["wtype", *args], env=env, check=True, timeout=20)


def page_origin(session, pointer):
    """Where the page's (0, 0) lies in the output: a pointer move the page sees."""
    session.sync("window.__e2eMove = null;"
                 "addEventListener('mousemove', e => { window.__e2eMove = [e.clientX, e.clientY]; });")
    for x in (400, 401):
        pointer.move(x, 300)
        time.sleep(0.05)
    seen = w.wait_for(lambda: session.sync("return window.__e2eMove;"), 10)
    return (401 - seen[0], 300 - seen[1]) if seen else None


def check_activation_token(c, told):
    """The program started after a click was given the compositor's
    activation token, so that it may take the focus."""
    try:
        with open(told) as f:
            given = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    except OSError:
        given = {}
    c.check("the started program is given an activation token", bool(given.get("XDG_ACTIVATION_TOKEN")), given)


def checks(c, session, comp, pointer, env, home, out, drop_target):
    # The window: the desktop entry's app id, and a first size that leaves
    # room for panels and the title bar on a small screen.
    win = w.wait_for(lambda: comp.window(lambda n: n.get("app_id") == APP_ID), 20)
    c.check("the window's app id is the desktop entry's name", bool(win), [n.get("app_id") for n in comp.windows()])
    if not win:
        return
    rect = win["window_rect"]  # the window's own size, without the compositor's border
    c.check(f"the first window fits a {OUTPUT[0]} x {OUTPUT[1]} output with a margin",
            0 < rect["width"] <= OUTPUT[0] - 48 and 0 < rect["height"] <= OUTPUT[1] - 48, rect)
    # Room beside it for the receiving application, and wide and tall
    # enough that the folder column and the full head stay shown.
    comp.msg(f"[app_id=\"{APP_ID}\"]", "resize", "set", "1160", "800")
    comp.msg(f"[app_id=\"{APP_ID}\"]", "move", "position", "0", "0")
    w.wait_for(lambda: session.sync("return window.innerWidth;") <= 1160, 10)
    comp.msg(f"[app_id=\"{APP_ID}\"]", "focus")

    shoot = os.path.join(home, "shoot")
    os.makedirs(shoot)
    names = [f"nikon_{i:03d}.png" for i in range(16)]
    for i, name in enumerate(names):
        with open(os.path.join(shoot, name), "wb") as f:
            f.write(w.make_photo(900, 600, i))
    paths = [os.path.join(shoot, n) for n in names]
    session.open_folder(shoot)
    card = lambda i: f".card[data-path='{paths[i]}']"  # noqa: E731
    c.check("a folder opens", bool(w.wait_for(lambda: session.sync(
        "return document.querySelectorAll('.card').length >= 4;"), 60, 0.1)))
    session.run("document.querySelector('.onboarding button.primary')?.click();")
    # The first thumbnails made and drawn before the pointer acts: a page
    # still busy with them may leave a press unread.
    w.wait_for(lambda: session.sync("return [...document.querySelectorAll('.card .image-frame img')]"
                                    ".filter(i => i.complete && i.naturalWidth > 0).length >= 4;"), 60, 0.1)
    w.screenshot(session, os.path.join(out, "e2e-wayland-sheet.png"))

    origin = page_origin(session, pointer)
    c.check("the page sees the compositor's pointer", origin is not None)
    if origin is None:
        return

    def centre(css):
        """The middle of the part of css that shows, once the page holds it
        still there: after Preview closes the sheet scrolls back to its
        current photo, and a point taken before that lands on another control."""
        last = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            # The sheet draws only the cards near its view: back to its top
            # first; the element brought into view unless it shows already.
            r = session.run("const frame = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
                            "if (!document.querySelector(args[0])) {"
                            "  const s = document.querySelector('.contact'); if (s) s.scrollTop = 0; await frame(); }"
                            "const e = document.querySelector(args[0]);"
                            "if (!e) return null;"
                            "const view = () => (e.closest('.contact') || document.documentElement).getBoundingClientRect();"
                            "let r = e.getBoundingClientRect(), v = view();"
                            "if (r.bottom <= v.top || r.top >= v.bottom) { e.scrollIntoView({block: 'start'}); await frame();"
                            "  r = e.getBoundingClientRect(); v = view(); }"
                            "const top = Math.max(r.top, v.top), bottom = Math.min(r.bottom, v.bottom);"
                            "const x = r.left + r.width / 2, y = (top + bottom) / 2;"
                            "const hit = document.elementFromPoint(x, y);"
                            "return hit && hit.closest(args[0]) === e ? [x, y] : null;",
                            css)
            if not r.get("ok"):
                raise RuntimeError(f"{css}: {r}")
            point = r["value"]
            if point and point == last:
                return origin[0] + point[0], origin[1] + point[1]
            last = point
            time.sleep(0.2)
        raise RuntimeError(f"{css} did not hold still in view")

    def rating(path):
        return session.run("await window.__kavroTest.settled();"
                           "return (await bridge.invoke('load_marks', {paths: [args[0]]}))[0]?.rating;", path).get("value")

    # A click on a card and a key of the compositor's keyboard rate it.
    session.sync("window.__e2eInput = []; for (const t of ['mousedown', 'keydown'])"
                 " addEventListener(t, e => __e2eInput.push([t, e.key || e.target.className]), true); return null;")
    pointer.click(*centre(card(1)))
    time.sleep(0.2)
    keys(env, "3")
    c.check("a click on a card and 3 rate it", w.wait_for(lambda: rating(paths[1]) == 3, 10),
            (rating(paths[1]), session.sync("return window.__e2eInput;")))

    # A held arrow on the sheet skims the photos and stops near its release.
    chosen = lambda: session.sync("return document.querySelector('.card.selected')?.getAttribute('data-path');")  # noqa: E731
    session.sync("window.__e2eSheetUp = null; addEventListener('keyup', e => { if (e.key === 'ArrowRight')"
                 " window.__e2eSheetUp = document.querySelector('.card.selected')?.getAttribute('data-path'); }, true);")
    first = chosen()
    keys(env, "-P", "Right", "-s", "1500", "-p", "Right")
    released = w.wait_for(lambda: session.sync("return window.__e2eSheetUp;"), 10)
    time.sleep(1.5)
    last = chosen()
    at = lambda p: paths.index(p) if p in paths else -1  # noqa: E731
    print(f"  held arrow on the sheet under Wayland: {at(released) - at(first)} photos in 1.5 s,"
          f" {at(last) - at(released)} after release")
    c.check("a held arrow on the sheet moves and lands within two photos of its release",
            at(released) - at(first) >= 2 and 0 <= at(last) - at(released) <= 2, (first, released, last))

    # A held arrow in the Preview: GTK repeats the key; it moves several
    # photos and stops near where it was released.
    pointer.click(*centre(card(0)))
    keys(env, " ")
    w.wait_for(lambda: session.sync("return !!document.querySelector('.preview-name');"), 20)
    time.sleep(2)
    start = session.sync("return document.querySelector('.preview-name')?.textContent;")
    session.sync("window.__e2eUp = null; addEventListener('keyup', e => { if (e.key === 'ArrowRight')"
                 " window.__e2eUp = document.querySelector('.preview-name').textContent; }, true);")
    keys(env, "-P", "Right", "-s", "2000", "-p", "Right")
    at_release = w.wait_for(lambda: session.sync("return window.__e2eUp;"), 10)
    time.sleep(1.5)
    end = session.sync("return document.querySelector('.preview-name')?.textContent;")
    idx = lambda n: names.index(n) if n in names else -1  # noqa: E731
    moved, overshoot = idx(at_release) - idx(start), idx(end) - idx(at_release)
    print(f"  held arrow under Wayland: {moved} photos in 2 s, {overshoot} after release")
    c.check("a held arrow in the Preview moves and lands within two photos of its release",
            moved >= 2 and 0 <= overshoot <= 2, (start, at_release, end))
    keys(env, "-k", "Escape")
    if not w.wait_for(lambda: session.sync("return !document.querySelector('.preview');"), 20):
        raise RuntimeError("Preview did not close on Escape")

    # A drag onto a folder of the navigator copies the photo there.
    photo = paths[0]
    pointer.click(*centre(card(0)))
    original = open(photo, "rb").read()
    dest = os.path.join(home, "dest")
    os.makedirs(dest)
    session.sync("document.querySelector(`[data-transfer-folder='${arguments[0]}'] .chevron`)?.click();", home)
    row = f"[data-transfer-folder='{dest}']"
    c.check("navigator shows the destination folder",
            w.wait_for(lambda: session.sync("return !!document.querySelector(arguments[0]);", row), 30))
    lit = pointer.drag(centre(card(0)), centre(row), lambda: w.wait_for(lambda: session.sync(
        "return [...document.querySelectorAll('.transfer-drop-target')].map(e => e.getAttribute('data-transfer-folder'));"), 10))
    copied = os.path.join(dest, os.path.basename(photo))
    c.check("a drop on a navigator folder copies the photo there",
            lit == [dest] and w.wait_for(lambda: os.path.exists(copied) and open(copied, "rb").read() == original, 30),
            (lit, os.listdir(dest)))
    # The copy's report shown: the next drag may start.
    w.wait_for(lambda: session.sync("const p = document.querySelector('.transfer-panel');"
                                    "return p && !p.querySelector('progress') ? p.textContent : null;"), 30)

    # Another application's window (asking for the files during the hover,
    # as file managers do) receives the originals at the drop.
    received = os.path.join(home, "received")
    os.makedirs(received)
    helper = subprocess.Popen([drop_target, "--peek", received, "0", "0", "300", "240"], env=dict(os.environ, **env),
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    said = queue.Queue()
    threading.Thread(target=lambda: [said.put(l.strip()) for l in helper.stdout], daemon=True).start()
    lines = []

    def heard(prefix):
        while not said.empty():
            lines.append(said.get())
        return any(l.startswith(prefix) for l in lines)
    try:
        ready = w.wait_for(lambda: heard("ready"), 30)
        place = (1180, 200)  # beside the window, resized above
        # Placed (the compositor puts its title bar above the given place);
        # asked again until it is, as a window just mapped may miss the move.
        def placed():
            comp.msg("[title=\"drop target\"]", "move", "position", *map(str, place))
            return comp.window(lambda n: n.get("name") == "drop target"
                               and n["rect"]["x"] == place[0] and n["rect"]["y"] >= place[1])
        target = w.wait_for(placed, 10)
        c.check("receiving application ready", ready and bool(target),
                (lines, target and target["rect"], [(n.get("name"), n["rect"]) for n in comp.windows()]))
        r = target["rect"]
        session.run("window.__e2eOffered = []; await bridge.listen('drag-offered', e => __e2eOffered.push(e.payload.outcome));")
        pointer.drag(centre(card(0)), (r["x"] + r["width"] // 2, r["y"] + r["height"] // 2))
        w.wait_for(lambda: heard("received"), 30)
        got = os.path.join(received, os.path.basename(photo))
        c.check("a drop on another application under Wayland delivers the photo",
                "received 1" in lines and os.path.exists(got) and open(got, "rb").read() == original,
                (lines, session.sync("const p = document.querySelector('.transfer-panel'); return p ? p.textContent : '';")))
        c.check("the hovering receiver got a readable list", "peeked 0" not in lines, lines)
        offered = w.wait_for(lambda: session.sync("return window.__e2eOffered;"), 20)
        c.check("the panel is told the receiver took the photos", offered == ["taken"], offered)
        c.check("the original stays", open(photo, "rb").read() == original)
    finally:
        helper.terminate()
        helper.wait(timeout=10)
    # A program started from the window after a click there (here the
    # desktop's opener, for "Show in folder") starts, and the window stays
    # responsive while it does.
    told = os.path.join(home, "opener-environment")
    pointer.click(*centre(card(0)))
    comp.msg(f"[app_id=\"{APP_ID}\"]", "focus")
    r = session.run("return await bridge.invoke('folder_reveal', {path: args[0]});", shoot)
    started = w.wait_for(lambda: os.path.exists(told), 20)
    c.check("the desktop's opener starts after a click and the window stays responsive", r.get("ok") and started,
            (r, started))
    check_activation_token(c, told)
    # Full screen ended by the compositor, not by the page: the menu bar comes
    # back (the page is as tall as before), and the page may ask again.
    height = lambda: session.sync("return window.innerHeight;")  # noqa: E731
    before = height()
    session.run("await bridge.setFullscreen(true);")
    full = w.wait_for(lambda: height() > before, 10)
    comp.msg(f"[app_id=\"{APP_ID}\"]", "fullscreen", "disable")
    back = w.wait_for(lambda: height() == before, 10)
    session.run("await bridge.setFullscreen(true);")
    again = w.wait_for(lambda: height() > before, 10)
    session.run("await bridge.setFullscreen(false);")
    w.wait_for(lambda: height() == before, 10)
    c.check("full screen ended by the compositor brings the menu bar back, and full screen works again",
            bool(full and back and again), (before, full, back, again))
    if shutil.which("grim"):
        subprocess.run(["grim", os.path.join(out, "e2e-wayland.png")], env=dict(os.environ, **env), timeout=20)


def check_scaled_output(c, session, comp, env, home, out):
    """At 200 % (the output's scale 2, twice its pixels, so that the layout
    keeps its size) the Preview draws a wide photo on more device pixels than
    a screen at 100 % would ask for, with at least one photo pixel for each,
    and "100%" draws exactly one photo pixel per device pixel."""
    comp.msg("output", "HEADLESS-1", "resolution", f"{OUTPUT[0] * 2}x{OUTPUT[1] * 2}", "scale", "2")
    try:
        dpr = w.wait_for(lambda: session.sync("return window.devicePixelRatio === 2 ? 2 : 0;"), 20)
        c.check("the page is told the output's scale of 2", dpr == 2,
                session.sync("return window.devicePixelRatio;"))
        if dpr != 2:
            return
        folder = os.path.join(home, "scaled")
        os.makedirs(folder)
        photo = os.path.join(folder, "panorama.png")
        with open(photo, "wb") as f:
            f.write(w.make_photo(*w.SCALED_PHOTO, 3))
        session.open_folder(folder)
        card = f".card[data-path='{photo}']"
        w.wait_for(lambda: session.sync("return !!document.querySelector(arguments[0]);", card), 60, 0.1)
        comp.msg(f"[app_id=\"{APP_ID}\"]", "resize", "set", str(OUTPUT[0] - 40), str(OUTPUT[1] - 40))
        comp.msg(f"[app_id=\"{APP_ID}\"]", "move", "position", "0", "0")
        comp.msg(f"[app_id=\"{APP_ID}\"]", "focus")
        w.wait_for(lambda: session.sync("return window.innerWidth;") > OUTPUT[0] - 100, 10)
        session.click(card)
        keys(env, " ")
        fit = w.preview_drawn(session, "Fit")
        keys(env, "z")
        actual = w.preview_drawn(session, "100%")
        w.check_device_pixels(c, fit, actual, "at 200 %")
        w.screenshot(session, os.path.join(out, "e2e-wayland-scaled.png"))
        keys(env, "-k", "Escape")
    finally:
        comp.msg("output", "HEADLESS-1", "resolution", f"{OUTPUT[0]}x{OUTPUT[1]}", "scale", "1")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--pointer", required=True, help="the virtual pointer tool (virtual_pointer.c)")
    ap.add_argument("--drop-target", required=True)
    opts = ap.parse_args()
    missing = [p for p in ("sway", "swaymsg", "wtype", "WebKitWebDriver") if not shutil.which(p)]
    if missing:
        print(f"skipped: {', '.join(missing)} not installed (scripts/setup installs them)")
        return SKIP
    out = os.path.abspath(opts.out)
    os.makedirs(out, exist_ok=True)
    env_keys = w.private_home("kavro-wayland-e2e-", 200)
    home = env_keys["HOME"]
    c = w.Checks()
    comp = pointer = driver = session = None
    try:
        comp = Compositor(out)
        env = comp.env()
        # The program and its tools go to this compositor only.
        os.environ.update(env)
        os.environ.pop("DISPLAY", None)
        os.environ.pop("XDG_ACTIVATION_TOKEN", None)
        pointer = Pointer(os.path.abspath(opts.pointer), dict(os.environ))
        w.noting_opener(home)
        driver = w.Driver(os.path.join(out, "e2e-wayland-webdriver.log"))
        session = w.Session(driver, os.path.abspath(opts.app))
        c.check("page loaded", bool(w.wait_for(lambda: session.sync("return !!window.__kavroTest;"), 30)))
        checks(c, session, comp, pointer, env, home, out, os.path.abspath(opts.drop_target))
        check_scaled_output(c, session, comp, env, home, out)
    except Exception:  # noqa: BLE001 - any failure is one failed check with its trace
        traceback.print_exc()
        c.check("test ran to the end", False)
    finally:
        w.close_run(session, driver, home)
        if pointer:
            pointer.close()
        if comp:
            comp.close()
    return c.summary()


if __name__ == "__main__":
    sys.exit(main())
