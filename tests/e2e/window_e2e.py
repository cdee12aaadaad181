#!/usr/bin/env python3
"""End-to-end test of the real window: build/kavro-sorvin under Xvfb, driven
by WebKitWebDriver over loopback.

    xvfb-run -a python3 tests/e2e/window_e2e.py --app build/kavro-sorvin --out build

Starts the program in a temporary home, checks that the packaged page loads
under its security policy, calls commands through the page's bridge (quick,
asynchronous, not found, refused), receives an event, loads an in-scope cache
image and sees out-of-scope ones refused, saves a viewport screenshot and
checks that the program ends with the session. With --drop-target it also
drags a card with real (XTest) pointer moves from xdotool: onto a folder row
of the navigator, then onto a small receiving application (drop_target.c);
both must end with byte-identical copies. Prints "N passed, M failed".
Standard library only.
"""
import argparse
import base64
import fcntl
import json
import os
import queue
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.error
import urllib.parse
import urllib.request
import zlib

VERSION = "1.1.0-beta.3"


def make_png(width, height, rgb):
    """A small RGB PNG, made here so no fixture file is needed."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(Exception):
    pass


class Driver:
    """WebKitWebDriver on a loopback port, started in its own process group."""

    def __init__(self, log_path, attempts=5):
        self.proc = None
        self.log = open(log_path, "ab")
        for _ in range(attempts):
            port = free_port()
            proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], stdout=self.log, stderr=self.log,
                                    stdin=subprocess.DEVNULL, start_new_session=True)
            self.base = f"http://127.0.0.1:{port}"
            # A busy machine may take its time to start the driver: a driver
            # that ended (its port was taken) is replaced at once.
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and proc.poll() is None:
                try:
                    if self.call("GET", "/status", timeout=2).get("ready"):
                        self.proc = proc
                        return
                except (OSError, WebDriverError):
                    pass
                time.sleep(0.05)
            self._kill(proc)  # the port was taken, or the driver did not come up: next port
        raise RuntimeError("WebKitWebDriver did not start")

    def call(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise WebDriverError(f"{method} {path}: {e.code} {e.read()[:500]!r}") from None

    @staticmethod
    def _kill(proc):
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
                proc.wait(timeout=5)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass

    def close(self):
        if self.proc:
            self._kill(self.proc)
        self.log.close()


class Session:
    def __init__(self, driver, app):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": app, "args": ["--automation"]}}}}
        value = driver.call("POST", "/session", caps, timeout=60)
        self.driver = driver
        self.id = value["sessionId"]
        self.caps = value.get("capabilities", {})
        self.call("POST", "/timeouts", {"script": 20000})

    def call(self, method, path, body=None, timeout=30):
        return self.driver.call(method, f"/session/{self.id}{path}", body, timeout)

    def sync(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def open_folder(self, folder):
        """Opens a folder through the page's test hook, once the page has set
        it up (a moment after the page's first script)."""
        if not wait_for(lambda: self.sync("return typeof window.__kavroTest?.openFolder === 'function';"), 30):
            raise RuntimeError("the page's test hooks did not appear")
        self.sync("window.__kavroTest.openFolder(arguments[0]); return null;", folder)

    def run(self, body, *args):
        """Runs an async function body in the page (locals: `bridge`, `args`)."""
        script = ("const done = arguments[arguments.length - 1];"
                  "const args = Array.prototype.slice.call(arguments, 0, -1);"
                  "const bridge = window.__kavroTest && window.__kavroTest.bridge;"
                  "(async () => {" + body + "})().then("
                  "v => done({ok: true, value: v === undefined ? null : v}),"
                  "e => done({ok: false, error: (e instanceof Error) ? ('Error: ' + e.message) : e}));")
        return self.call("POST", "/execute/async", {"script": script, "args": list(args)}, timeout=40)

    def find(self, css):
        """The WebDriver id of the first element matching `css`."""
        value = self.call("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(value.values()))

    def click(self, css):
        self.call("POST", f"/element/{self.find(css)}/click", {})

    def text(self, css):
        return self.call("GET", f"/element/{self.find(css)}/text")

    def delete(self):
        self.driver.call("DELETE", f"/session/{self.id}", timeout=30)


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
            print(f"  ok   {name}")
        else:
            self.failed += 1
            print(f"  FAIL {name} {detail}")
        sys.stdout.flush()

    def summary(self):
        """Prints the tally; the exit status: 0 when checks ran and none failed."""
        print(f"{self.passed} passed, {self.failed} failed")
        return 0 if self.failed == 0 and self.passed > 0 else 1


def private_home(prefix, timeout_s, **extra):
    """A fresh home folder with its own XDG folders, set in this process's
    environment (the driver starts the program with it); returns the
    environment entries."""
    home = tempfile.mkdtemp(prefix=prefix)
    env = {
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "KAVRO_TEST_TIMEOUT_S": str(timeout_s),
    }
    env.update({k: v.format(home=home) for k, v in extra.items()})
    os.environ.update(env)
    # The display is chosen, not inherited: the X server these tests start
    # (xvfb-run), never the Wayland session they may be run from, where the
    # window would open on the desktop while xdotool drives an empty screen.
    # The Wayland test chooses its compositor after this.
    os.environ["GDK_BACKEND"] = "x11"
    os.environ.pop("WAYLAND_DISPLAY", None)
    return env


def noting_opener(home):
    """Puts first on PATH an xdg-open that only notes the startup id and
    activation token it was given, in $HOME/opener-environment."""
    tools = os.path.join(home, "bin")
    os.makedirs(tools, exist_ok=True)
    with open(os.path.join(tools, "xdg-open"), "w") as f:
        f.write("#!/bin/sh\nenv | grep -E '^(XDG_ACTIVATION_TOKEN|DESKTOP_STARTUP_ID)=' > \"$HOME/opener-environment.part\"\n"
                "mv \"$HOME/opener-environment.part\" \"$HOME/opener-environment\"\n")
    os.chmod(os.path.join(tools, "xdg-open"), 0o755)
    os.environ["PATH"] = tools + os.pathsep + os.environ["PATH"]


def close_run(session, driver, home):
    """Ends a test run's session and driver and removes its home folder."""
    if session:
        try:
            session.delete()
        except Exception:  # noqa: BLE001
            pass
    if driver:
        driver.close()
    shutil.rmtree(home, ignore_errors=True)


def png_size(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", data[16:24])


def process_gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1].startswith("Z")  # ended, not yet reaped
    except (FileNotFoundError, ProcessLookupError):  # gone between the open and the read
        return True


def xdo(*args):
    subprocess.run(["xdotool", *[str(a) for a in args]], check=True, timeout=10)


def wait_for(test, seconds=10, step=0.05):
    deadline = time.monotonic() + seconds
    while True:
        value = test()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def steady_point(session, css, seconds=20):
    """A point in the upper part of css, in the viewport, once two readings
    0.2 s apart agree and css itself is under it: a sheet still filtering or
    scrolling moves its cards."""
    last = None
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        point = session.sync("const e = document.querySelector(arguments[0]); if (!e) return null;"
                             "const r = e.getBoundingClientRect();"
                             "const x = Math.round(r.left + r.width / 2), y = Math.round(r.top + r.height / 3);"
                             "const hit = document.elementFromPoint(x, y);"
                             "return hit && hit.closest(arguments[0]) === e ? [x, y] : null;", css)
        if point and point == last:
            return point
        last = point
        time.sleep(0.2)
    raise RuntimeError(f"{css} did not hold still in view")


def screenshot(session, path):
    session.run("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));")
    shot = base64.b64decode(session.call("GET", "/screenshot"))
    with open(path, "wb") as f:
        f.write(shot)


def drag_checks(c, session, home, photo, out, drop_target):
    """Drags the card of `photo` with the real pointer: onto the folder row
    of home/dest, then onto another application's window."""
    with open(photo, "rb") as f:
        original = f.read()
    dest = os.path.join(home, "dest")
    os.makedirs(dest)
    # The photo's own folder on the sheet (earlier checks may have opened another).
    session.open_folder(os.path.dirname(photo))
    wait_for(lambda: session.sync("return !!document.querySelector(arguments[0]);", f".card[data-path='{photo}']"), 30)

    # Where the page lies on the screen: a pointer move seen by the page.
    session.sync("window.__e2eMove = null;"
                 "addEventListener('mousemove', e => { window.__e2eMove = [e.clientX, e.clientY]; });")
    xdo("mousemove", 300, 300)
    xdo("mousemove", 301, 301)
    seen = wait_for(lambda: session.sync("return window.__e2eMove;"), 30)
    if not seen:
        c.check("page sees the real pointer", False)
        return
    ox, oy = 301 - seen[0], 301 - seen[1]

    # The home row of the navigator, opened to show its folder "dest".
    session.sync("document.querySelector(`[data-transfer-folder='${arguments[0]}'] .chevron`).click();", home)
    row = f"[data-transfer-folder='{dest}']"
    ok = wait_for(lambda: session.sync("return !!document.querySelector(arguments[0]);", row), 30)
    c.check("navigator shows the destination folder", ok)

    def center(css):
        r = session.sync("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                         "return [r.left + r.width / 2, r.top + r.height / 2];", css)
        return int(r[0]) + ox, int(r[1]) + oy

    def drag(start, end, while_over=None):
        xdo("mousemove", *start)
        xdo("mousedown", 1)
        steps = 12
        for i in range(1, steps + 1):
            xdo("mousemove", start[0] + (end[0] - start[0]) * i // steps, start[1] + (end[1] - start[1]) * i // steps)
            time.sleep(0.06)
        xdo("mousemove", end[0] + 1, end[1])  # one more update where it ends
        time.sleep(0.2)
        result = while_over() if while_over else None
        xdo("mouseup", 1)
        return result

    card = f".card[data-path='{photo}']"

    def while_over_row():
        lit = wait_for(lambda: session.sync(
            "return [...document.querySelectorAll('.transfer-drop-target')].map(e => e.getAttribute('data-transfer-folder'));"), 30)
        outline = session.sync("const e = document.querySelector('.transfer-drop-target');"
                               "return e ? getComputedStyle(e).outlineColor : null;")
        screenshot(session, os.path.join(out, "e2e-drag-hover-dark.png"))
        session.sync("document.documentElement.setAttribute('data-theme', 'light');")
        screenshot(session, os.path.join(out, "e2e-drag-hover-light.png"))
        session.sync("document.documentElement.setAttribute('data-theme', 'dark');")
        return lit, outline

    lit, outline = drag(center(card), center(row), while_over_row)
    c.check("the folder under the pointer is highlighted", lit == [dest] and outline == "rgb(167, 244, 108)",
            (lit, outline))
    copied = os.path.join(dest, os.path.basename(photo))
    wait_for(lambda: os.path.exists(copied), 30)
    same = os.path.exists(copied) and open(copied, "rb").read() == original
    c.check("a drop on a navigator folder copies the photo there", same, os.listdir(dest))
    c.check("the highlight goes when the drag ends",
            wait_for(lambda: session.sync("return !document.querySelector('.transfer-drop-target');"), 30))
    idle = wait_for(lambda: session.sync(
        "const p = document.querySelector('.transfer-panel');"
        "return p && !p.querySelector('progress') ? p.textContent : null;"), 30)
    c.check("the transfer panel shows the result", bool(idle) and "Transfer result" in idle, idle)
    c.check("the original stays", open(photo, "rb").read() == original)

    # Other applications: a window over the lower right of ours. Each is
    # offered the original files and copies them itself.
    rect = session.call("GET", "/window/rect")
    x, y = rect["x"] + rect["width"] - 300, rect["y"] + rect["height"] - 260

    def receiver(mode, folder, make=True):
        if make:
            os.makedirs(folder)
        helper = subprocess.Popen([drop_target, *([mode] if mode else []), folder, str(x), str(y), "260", "200"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(l.strip()) for l in helper.stdout], daemon=True).start()

        def next_line(seconds):
            try:
                return lines.get(timeout=seconds)
            except queue.Empty:
                return None
        ready = next_line(30) == "ready"
        time.sleep(0.3)
        return helper, next_line, ready

    def panel_text():
        return session.sync("const p = document.querySelector('.transfer-panel'); return p ? p.textContent : '';")

    def received_ok(folder):
        got = os.path.join(folder, os.path.basename(photo))
        return os.path.exists(got) and open(got, "rb").read() == original

    staging = os.path.join(home, "cache", "com.kavro.sorvin", "drag-staging")
    # One that asks while the pointer passes over it and again at the drop,
    # as file managers do: a list of the file both times, never an empty one.
    peeker_out = os.path.join(home, "received-peek")
    helper, next_line, ready = receiver("--peek", peeker_out)
    try:
        c.check("peeking receiver ready", ready)
        peeked = drag(center(card), (x + 130, y + 100), lambda: next_line(10))
        line = next_line(30)
        c.check("a receiver asking during the hover and at the drop gets the file both times",
                peeked == "peeked 1" and line == "received 1" and received_ok(peeker_out), (peeked, line))
        c.check("the panel says the photo was offered and taken",
                wait_for(lambda: "it accepted them" in panel_text(), 10), panel_text())
        staged = sorted(os.listdir(staging)) if os.path.isdir(staging) else []
        c.check("nothing is staged for a drag (a running instance's part is kept)",
                staged == ["running", "running.lock"], staged)
    finally:
        helper.terminate()
        helper.wait(timeout=10)

    # One that takes the list while the pointer passes over it, then refuses
    # the drop (it cannot write where it was told to): told as refused.
    session.run("window.__e2eOffered = []; await bridge.listen('drag-offered', e => __e2eOffered.push(e.payload.outcome));")
    helper, next_line, ready = receiver("--peek", os.path.join(home, "no-such-folder"), make=False)
    try:
        c.check("refusing receiver ready", ready)
        peeked = drag(center(card), (x + 130, y + 100), lambda: next_line(10))
        line = next_line(30) or ""
        offered = wait_for(lambda: session.sync("return window.__e2eOffered;") or None, 10)
        c.check("a receiver that looked at the list and refused the drop is told as refusing",
                peeked == "peeked 1" and line.startswith("failed") and offered == ["refused"]
                and wait_for(lambda: "did not take the photos" in panel_text(), 10), (peeked, line, offered, panel_text()))
    finally:
        helper.terminate()
        helper.wait(timeout=10)

    # One that dies at the drop: the next drag is not held up by it, and the
    # drag it broke ends, told as unanswered.
    session.run("window.__e2eOffered = [];")
    helper, next_line, ready = receiver("--vanish", os.path.join(home, "received-vanish"))
    try:
        c.check("vanishing receiver ready", ready)
        drag(center(card), (x + 130, y + 100))
        c.check("the receiver vanished at the drop", next_line(30) == "vanished")
    finally:
        helper.terminate()
        helper.wait(timeout=10)
    received = os.path.join(home, "received")
    helper, next_line, ready = receiver(None, received)
    try:
        c.check("receiving application ready", ready)
        drag(center(card), (x + 130, y + 100))
        line = next_line(30)
        banner = session.sync("const e = document.querySelector('.error'); return e ? e.textContent : '';")
        c.check("right after a receiver vanished, the next drag delivers the photo",
                line == "received 1" and received_ok(received) and not banner, (line, banner))
        c.check("the photo's original stays", open(photo, "rb").read() == original)
        offered = wait_for(lambda: (lambda o: o if len(o) >= 2 else None)(session.sync("return window.__e2eOffered;")), 10)
        c.check("the broken drag ended unanswered, the next one was taken", offered == ["no-answer", "taken"], offered)
    finally:
        helper.terminate()
        helper.wait(timeout=10)


def page_origin(session):
    """Where the page's (0, 0) lies on the screen: a real pointer move seen by the page."""
    session.sync("window.__e2eMove = null;"
                 "addEventListener('mousemove', e => { window.__e2eMove = [e.clientX, e.clientY]; });")
    xdo("mousemove", 300, 300)
    xdo("mousemove", 301, 301)
    seen = wait_for(lambda: session.sync("return window.__e2eMove;"), 30)
    return (301 - seen[0], 301 - seen[1]) if seen else (0, 0)


def clipboard_checks(c, session, home, photo, owner):
    """Another application's copy on the display's clipboard, as file managers
    write it: the page reads what a paste takes."""
    doc = os.path.join(home, "photos", "notes.pdf")
    with open(doc, "wb") as f:
        f.write(b"%PDF-1.4 not a photo")
    uri = "file://" + urllib.parse.quote(photo)
    doc_uri = "file://" + urllib.parse.quote(doc)
    missing = os.path.join(home, "photos", "missing-one.png")
    missing_uri = "file://" + urllib.parse.quote(missing)

    link = os.path.join(home, "links", "link-one.png")
    os.makedirs(os.path.dirname(link))
    os.symlink(photo, link)
    link_uri = "file://" + urllib.parse.quote(link)

    def board(paths, skipped=(), cut=False, gone=(), remote=(), **left_out):
        return {"paths": paths, "skipped": list(skipped), "cut": cut, "missing": list(gone), "remote": list(remote),
                "unreadable": [], "folders": [], "links": [], "inaccessible": [], "invalid": [], **left_out}
    cases = [
        # PCManFM ends its list with a NUL byte.
        ("a list ended by a NUL byte", (uri + "\r\n").encode() + b"\0", None, None, board([photo])),
        ("a cut is a move", (uri + "\r\n").encode(), ("cut\n" + uri).encode() + b"\0", None, board([photo], cut=True)),
        # Dolphin marks its cut beside the URI list.
        ("a KDE cut is a move", (uri + "\r\n").encode(), None, b"1", board([photo], cut=True)),
        ("a document among the photos is left out, a web address named",
         (uri + "\n" + doc_uri + "\nhttp://example.com/x.jpg\n").encode(), None, None,
         board([photo], [doc], remote=["http://example.com/x.jpg"])),
        ("a file no longer there is named", (missing_uri + "\r\n" + uri + "\r\n").encode(), None, None,
         board([photo], gone=[missing])),
        ("a symbolic link and a broken address are named, the photo pastes",
         (link_uri + "\r\nfile:///a%zz\r\n" + uri + "\r\n").encode(), None, None,
         board([photo], links=[link], invalid=["file:///a%zz"])),
        # A file manager may name this computer in its addresses.
        ("this computer's own name is no other computer",
         ("file://" + socket.gethostname() + urllib.parse.quote(photo) + "\r\n").encode(), None, None, board([photo])),
    ]
    for name, uri_list, copied, kde_cut, want in cases:
        files = []
        for data in (uri_list, copied, kde_cut):
            if data is None:
                files.append("-")
                continue
            fd, path = tempfile.mkstemp(prefix="kavro-e2e-board-")
            os.write(fd, data)
            os.close(fd)
            files.append(path)
        helper = subprocess.Popen([owner, "--clipboard", *files], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True)
        try:
            ready = helper.stdout.readline().strip()
            r = session.run("return await bridge.invoke('clipboard_get', {});")
            c.check(f"paste: {name}", ready == "ready" and r == {"ok": True, "value": want}, (ready, r))
        finally:
            helper.terminate()
            helper.wait(timeout=10)
            for f in files:
                if f != "-":
                    os.unlink(f)
    # The page's paste of the mixed list: the photo is copied, the document named.
    pasted = os.path.join(home, "pasted")
    os.makedirs(pasted)
    fd, path = tempfile.mkstemp(prefix="kavro-e2e-board-")
    os.write(fd, (uri + "\n" + doc_uri + "\n" + missing_uri + "\n").encode() + b"\0")
    os.close(fd)
    helper = subprocess.Popen([owner, "--clipboard", path, "-"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True)
    try:
        helper.stdout.readline()
        r = session.run("""
            await window.__kavroTest.paste(args[0]);
            const p = document.querySelector('.transfer-panel');
            return p ? p.textContent : null;""", pasted)
        text = r.get("value") or ""
        c.check("the page pastes the photo and names the document and the missing file it left out",
                os.listdir(pasted) == [os.path.basename(photo)] and "notes.pdf" in text and "missing-one.png" in text,
                (os.listdir(pasted), r))
    finally:
        helper.terminate()
        helper.wait(timeout=10)
        os.unlink(path)
    session.run("document.querySelector('.transfer-panel button:last-of-type')?.click(); return 1;")


def transfer_cancel_checks(c, session, home, out):
    """A large copy started from the page, cancelled with the real pointer on
    the panel's button: the disk holds exactly what the report says was
    copied, every source stays, and clicks are answered meanwhile."""
    src = os.path.join(home, "many")
    dst = os.path.join(home, "many-out")
    os.makedirs(src)
    os.makedirs(dst)
    blob = os.urandom(1 << 20)
    paths = []
    for i in range(1000):
        p = os.path.join(src, f"IMG_{i:04d}.JPG")
        with open(p, "wb") as f:
            f.write(blob[:-8] + i.to_bytes(8, "little"))
        paths.append(p)
    # Where the Cancel button will be, found before the copy starts; the copy
    # is large enough (1,000 files, 1 GB) to be running still when the click lands.
    ox, oy = page_origin(session)
    session.sync("window.__e2eClicked = null; addEventListener('mousedown', () => { window.__e2eClicked = performance.now(); }, {once: true});")
    session.sync("window.__e2eRun = window.__kavroTest.runTransfer(arguments[0], arguments[1], false);", paths, dst)
    button = ".transfer-panel button"
    shown = wait_for(lambda: session.sync(
        "const b = document.querySelector(arguments[0]); return b && document.querySelector('.transfer-panel progress') ? 1 : 0;",
        button), 30)
    wait_for(lambda: len(os.listdir(dst)) > 20, 60)
    r = session.sync("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                     "return [r.left + r.width / 2, r.top + r.height / 2];", button)
    x, y = int(r[0]) + ox, int(r[1]) + oy
    xdo("mousemove", x, y)
    sent = time.monotonic()
    xdo("click", 1)
    answered = wait_for(lambda: session.sync("return window.__e2eClicked !== null;"), 10)
    print(f"click answered during a 1,000-file copy: {(time.monotonic() - sent) * 1000:.0f} ms "
          f"(through WebDriver's round trip; load {os.getloadavg()[0]:.1f})", flush=True)
    # The panel says "Cancelling…" until the run ends (a quick cancel may end first).
    cancelling = session.sync(
        "const p = document.querySelector('.transfer-panel'); return !!p && p.textContent.includes(arguments[0]);",
        "Cancelling")
    ended = wait_for(lambda: session.sync(
        "const p = document.querySelector('.transfer-panel'); return p && !p.querySelector('progress');"), 60)
    print(f"cancel landed {(time.monotonic() - sent) * 1000:.0f} ms after the click", flush=True)
    text = session.sync("return document.querySelector('.transfer-panel').textContent;")
    # The cancelled run's panel in both themes and languages, for a look.
    for theme, lang in (("dark", "en"), ("light", "ro"), ("dark", "ro"), ("light", "en")):
        session.sync("window.__kavroTest.setPreferences(arguments[0], arguments[1]);", theme, lang)
        time.sleep(0.3)
        screenshot(session, os.path.join(out, f"e2e-transfer-cancelled-{theme}-{lang}.png"))
    session.sync("window.__kavroTest.setPreferences('dark', 'en');")
    published = sorted(f for f in os.listdir(dst) if not f.startswith("."))
    intact = all(os.path.exists(p) for p in paths)
    same = all(open(os.path.join(dst, f), "rb").read() == open(os.path.join(src, f), "rb").read() for f in published)
    c.check("Cancel with the real pointer stops a 1,000-file copy",
            bool(shown and answered and ended) and len(published) < 1000 and intact and same
            and f"Copied: {len(published)}" in text and "Not transferred" in text and "cancelled" in text.lower(),
            (shown, answered, cancelling, ended, len(published), text))


def make_photo(width, height, n):
    """A PNG photo of its own colours: a gradient with a band at a place of
    its own, so that no two photos look alike."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    row = bytearray()
    for x in range(width):
        row += bytes(((x * 255) // width, (n * 37) % 256, 255 - (x * 255) // width))
    band = bytes((250, 250, 250)) * width
    lines = []
    for y in range(height):
        lines.append(b"\x00" + (band if abs(y - (n * 97) % height) < height // 40 else bytes(row)))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"".join(lines), 1)) + chunk(b"IEND", b""))


def press_keys(session, *keys):
    """Real key presses through the driver: each key of `keys` goes down in
    order and comes up in reverse (a chord when several are given)."""
    actions = [{"type": "keyDown", "value": k} for k in keys] + [{"type": "keyUp", "value": k} for k in reversed(keys)]
    session.call("POST", "/actions", {"actions": [{"type": "key", "id": "keys", "actions": actions}]})
    session.call("DELETE", "/actions")


UNTIL = """const until = async (test, ms) => { const end = performance.now() + ms;
             for (;;) { const v = test(); if (v || performance.now() > end) return v;
                        await new Promise(r => setTimeout(r, 20)); } };"""


# A wide photo drawn at a scale of 2 on more device pixels than a screen at
# 100 % asks the fit size for (the Preview in a window of 1,500 page pixels
# or so); the scaled-screen checks open it in the Preview.
SCALED_PHOTO = (3600, 1200)


def preview_drawn(session, label):
    """The Preview's sharp image (not its stand-in) once the zoom shows
    `label`: its photo pixels, page pixels and device pixels per page pixel;
    None when it is not shown within a minute (or the Preview not open)."""
    look = """const i = document.querySelector('.active-frame .photo-plane > img:not(.stand-in)');
              const l = document.querySelector('.zoom-controls span');
              if (!i || !i.complete || !i.naturalWidth || !l || l.textContent !== arguments[0]) return null;
              return {natural: i.naturalWidth, css: i.getBoundingClientRect().width, dpr: devicePixelRatio};"""
    if not wait_for(lambda: session.sync(look, label), 60, 0.1):
        return None
    session.run("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));")
    return session.sync(look, label)


def check_device_pixels(c, fit, actual, where):
    """The fitted Preview has a photo pixel or more for each device pixel it
    covers, and "100%" draws exactly one photo pixel per device pixel."""
    for name, m in (("fitted", fit), ("100%", actual)):
        if m:
            print(f"  {where}, {name}: {m['natural']} photo pixels wide drawn on {m['css'] * m['dpr']:.0f} device pixels")
    c.check(f"{where} the fitted Preview has a photo pixel or more for each device pixel",
            bool(fit) and fit["natural"] >= fit["css"] * fit["dpr"] - 1, fit)
    c.check(f"{where} the 100% view draws one photo pixel per device pixel",
            bool(actual) and actual["natural"] == SCALED_PHOTO[0]
            and abs(actual["css"] * actual["dpr"] - actual["natural"]) <= 1, actual)


def culling_checks(c, session, home, out):
    """The culling loop with the real keyboard and pointer: keys after the
    search field and each select, Ctrl+Shift+Z, a folder changed while the
    sheet is scrolled, the sidebar toggle, a held arrow in the Preview and
    the Preview's timings (printed, never asserted)."""
    shoot = os.path.join(home, "shoot")
    other = os.path.join(home, "other")
    os.makedirs(shoot)
    os.makedirs(other)
    names = [f"nikon_{i:03d}.png" for i in range(48)]
    for i, name in enumerate(names):
        with open(os.path.join(shoot, name), "wb") as f:
            f.write(make_photo(2400, 1600, i))
    for i in range(3):
        with open(os.path.join(other, f"other_{i}.png"), "wb") as f:
            f.write(make_photo(300, 200, 100 + i))
    paths = [os.path.join(shoot, n) for n in names]

    def open_folder(folder, count):
        session.open_folder(folder)
        return {"ok": True, "value": bool(wait_for(lambda: session.sync(
            "return document.querySelector('.folder-title h2')?.title === arguments[0]"
            " && document.querySelectorAll('.card').length >= arguments[1];", folder, count), 60, 0.1))}

    def rating(path):
        r = session.run("await window.__kavroTest.settled();"
                        "return (await bridge.invoke('load_marks', {paths: [args[0]]}))[0].rating;", path)
        return r.get("value")

    def state():
        return session.sync("""
            const sel = [...document.querySelectorAll('.toolbar select')].map(s => s.value);
            return {search: document.querySelector('.search input').value, selects: sel,
                    cards: document.querySelectorAll('.card').length, preview: !!document.querySelector('.preview'),
                    active: document.activeElement ? document.activeElement.tagName : null};""")

    opening = time.monotonic()
    c.check("a shoot of 48 photos opens", open_folder(shoot, 4) == {"ok": True, "value": True})
    wait_for(lambda: session.sync("return [...document.querySelectorAll('.card .image-frame img')]"
                                  ".filter(i => i.complete && i.naturalWidth > 0).length >= 4;"), 60, 0.05)
    print(f"  timing: a folder of 48 new photos to its first sheet of thumbnails {(time.monotonic() - opening) * 1000:.0f} ms")
    card = lambda i: f".card[data-path='{paths[i]}']"  # noqa: E731

    # Typed in the search field, then a click on a card: 5 rates the card.
    search = session.find(".search input")
    session.call("POST", f"/element/{search}/click", {})
    session.call("POST", f"/element/{search}/value", {"text": "nikon"})
    session.click(card(1))
    press_keys(session, "5")
    s = state()
    c.check("after the search field, a click on a card and 5 rate the card",
            rating(paths[1]) == 5 and s["search"] == "nikon" and s["cards"] >= 4, (s, rating(paths[1])))

    # Typed again, then a double click: the Preview opens and takes the keys.
    session.call("POST", f"/element/{search}/click", {})
    session.call("POST", f"/element/{search}/value", {"text": "_0"})
    # The sheet filters as the text arrives: the point once it holds still.
    x, y = steady_point(session, card(2))
    session.call("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                 "actions": [{"type": "pointerMove", "origin": "viewport", "x": x, "y": y},
                             {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0},
                             {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}]})
    session.call("DELETE", "/actions")
    wait_for(lambda: session.sync("return !!document.querySelector('.preview');"), 10)
    press_keys(session, "4")
    s = state()
    c.check("after the search field, a double click opens the Preview and 4 rates its photo",
            rating(paths[2]) == 4 and s["search"] == "nikon_0" and s["preview"], (s, rating(paths[2])))
    press_keys(session, "\ue00c")  # Escape
    wait_for(lambda: session.sync("return !document.querySelector('.preview');"), 10)
    session.call("POST", f"/element/{search}/click", {})
    press_keys(session, "\ue009", "a")
    press_keys(session, "\ue003")  # Backspace
    press_keys(session, "\ue007")  # Enter ends typing there

    # Each select of the toolbar, chosen with the pointer: 3 then rates.
    session.click(card(1))
    for index, value in ((0, "1"), (1, "none"), (2, "size")):
        option = session.find(f".toolbar select:nth-of-type({index + 1}) option[value='{value}']")
        session.call("POST", f"/element/{option}/click", {})
        before = state()["selects"]
        press_keys(session, "3")
        s = state()
        c.check(f"after choosing in select {index + 1}, 3 rates the card and the choice stays",
                rating(paths[1]) == 3 and s["selects"] == before and s["selects"][index] == value and s["active"] != "SELECT",
                (s, before, rating(paths[1])))
        press_keys(session, "5")

    # Only Ctrl+Z undoes: Ctrl+Shift+Z does nothing.
    press_keys(session, "2")
    press_keys(session, "\ue009", "\ue008", "z")
    kept = rating(paths[1])
    press_keys(session, "\ue009", "z")
    c.check("Ctrl+Shift+Z undoes nothing, Ctrl+Z undoes", kept == 2 and rating(paths[1]) == 5, (kept, rating(paths[1])))

    for index, value in ((0, "0"), (1, "all"), (2, "name")):
        session.call("POST", f"/element/{session.find(f'.toolbar select:nth-of-type({index + 1}) option[value={chr(39)}{value}{chr(39)}]')}/click", {})

    # Each select opened with the real pointer and left with Escape, then a
    # real click on a card and a real key: the key rates the card and the
    # view stays as it was.
    def app_windows():
        return len(subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "com.kavro.sorvin"],
                                  capture_output=True, text=True, timeout=10).stdout.split())

    def centre(selector):
        return session.sync("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                            "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];", selector)

    ox, oy = page_origin(session)
    shown = app_windows()
    for index in range(3):
        session.click(card(1))
        press_keys(session, "5")
        before = state()["selects"]
        x, y = centre(f".toolbar select:nth-of-type({index + 1})")
        xdo("mousemove", ox + x, oy + y)
        xdo("click", 1)
        opened = bool(wait_for(lambda: app_windows() > shown, 10))
        xdo("key", "Escape")
        closed = bool(wait_for(lambda: app_windows() == shown, 10))
        x, y = centre(card(1))
        xdo("mousemove", ox + x, oy + y)
        xdo("click", 1)
        xdo("key", "3")
        rated = wait_for(lambda: rating(paths[1]) == 3, 10)
        s = state()
        c.check(f"select {index + 1} opened with the pointer and left with Escape: a click and 3 rate the card",
                opened and closed and rated and s["selects"] == before, (opened, closed, s, before, rating(paths[1])))

    # Each check box clicked twice with the real pointer (the view as it
    # was), then real keys: 3 rates the card, Space opens the Preview; the
    # box keeps its state.
    def checked(selector):
        return session.sync("return document.querySelector(arguments[0]).checked;", selector)

    for box in (".toolbar-check input", ".selection-statistics label input", ".transfer-tools label input"):
        session.click(card(1))
        press_keys(session, "5")
        before = checked(box)
        x, y = centre(box)
        for _ in range(2):
            xdo("mousemove", ox + x, oy + y)
            xdo("click", 1)
        xdo("key", "3")
        rated = wait_for(lambda: rating(paths[1]) == 3, 10)
        xdo("key", "space")
        opened = wait_for(lambda: session.sync("return !!document.querySelector('.preview');"), 10)
        xdo("key", "Escape")
        wait_for(lambda: session.sync("return !document.querySelector('.preview');"), 10)
        c.check(f"after the check box {box} used with the pointer, 3 rates the card and Space opens the Preview",
                rated and opened and checked(box) == before, (rated, opened, before, checked(box)))

    # Preview's highlight threshold dragged with the real pointer: then the
    # arrow steps the photo and leaves the threshold where the drag left it.
    # (A transfer report of the checks before is closed: it stands above.)
    session.sync("[...document.querySelectorAll('.transfer-panel > button')].at(-1)?.click(); return null;")
    session.click(card(1))
    xdo("key", "space")
    wait_for(lambda: session.sync("return !!document.querySelector('.preview');"), 10)
    slider = "input[type=range][min='128']"
    # The histogram drawn above the slider first (its arrival moves the
    # slider down), then the slider brought into view where it rests.
    histogram = wait_for(lambda: session.sync("return !!document.querySelector('.preview .rgb-histogram');"), 30)
    box = session.run("""const s = document.querySelector(args[0]);
        s.closest('details')?.setAttribute('open', '');
        s.scrollIntoView({block: 'center'});
        await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
        const r = s.getBoundingClientRect();
        return [Math.round(r.left), Math.round(r.top + r.height / 2), Math.round(r.width)];""", slider).get("value")
    name = lambda: session.sync("return document.querySelector('.preview-name').textContent;")  # noqa: E731
    value = lambda: session.sync("return document.querySelector(arguments[0]).value;", slider)  # noqa: E731
    start_value = value()
    under = session.sync("const e = document.elementFromPoint(arguments[0], arguments[1]); return e && e.outerHTML.slice(0, 60);",
                         box[0] + box[2] // 3, box[1])
    xdo("mousemove", ox + box[0] + box[2] // 3, oy + box[1])
    xdo("mousedown", 1)
    for dx in (4, 8, 12):
        time.sleep(0.05)
        xdo("mousemove", ox + box[0] + box[2] // 3 + dx, oy + box[1])
    xdo("mouseup", 1)
    wait_for(lambda: value() != start_value, 5)
    dragged, before = value(), name()
    xdo("key", "Right")
    stepped = wait_for(lambda: name() != before, 10)
    c.check("after Preview's threshold slider is dragged with the pointer, → steps the photo and the threshold stays",
            dragged != start_value and stepped and value() == dragged,
            (start_value, dragged, value(), before, name(), box, histogram, (ox, oy), under,
             subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True).stdout.strip()))
    xdo("key", "Escape")
    wait_for(lambda: session.sync("return !document.querySelector('.preview');"), 10)

    # Three photos selected: the Information panel says so, and its stars
    # rate all three in one step that Ctrl+Z takes back.
    before = [rating(p) or 0 for p in paths[1:4]]  # a photo never marked reads 0
    session.click(card(1))
    x, y = session.sync("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                        "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 3)];", card(3))
    session.call("POST", "/actions", {"actions": [
        {"type": "key", "id": "kb", "actions": [{"type": "keyDown", "value": "\ue008"}]
         + [{"type": "pause", "duration": 0}] * 3 + [{"type": "keyUp", "value": "\ue008"}]},
        {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
            {"type": "pause", "duration": 0},
            {"type": "pointerMove", "origin": "viewport", "x": x, "y": y},
            {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}]})
    session.call("DELETE", "/actions")
    note = wait_for(lambda: session.sync("return document.querySelector('.inspector-selection')?.textContent;"), 5)
    session.click(".inspector .stars button:nth-child(2)")
    rated = [rating(p) for p in paths[1:4]]
    press_keys(session, "\ue009", "z")
    c.check("with three photos selected the panel says so and its stars rate all three, undone at once",
            note == "3 photos selected" and rated == [2, 2, 2] and [rating(p) or 0 for p in paths[1:4]] == before,
            (note, before, rated))

    # Another folder opened while the sheet is scrolled down shows its cards.
    count = lambda: session.sync("return document.querySelector('footer .selected-count').textContent;")  # noqa: E731
    # The selected cards in view (the sheet at its top).
    chosen = lambda: session.sync("return [...document.querySelectorAll('.card[aria-pressed=true]')]"  # noqa: E731
                                  ".map(e => e.dataset.path).sort();")
    selected_before = (count(), chosen())
    scrolled = session.run(UNTIL + """
        const el = document.querySelector('.contact');
        el.scrollTop = el.scrollHeight;
        await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
        return el.scrollTop;""")
    session.open_folder(other)
    visible = lambda: session.sync("""
        const box = document.querySelector('.contact')?.getBoundingClientRect();
        return box && document.querySelector('.folder-title h2')?.title === arguments[0]
          ? [...document.querySelectorAll('.card')].filter(e => {
              const b = e.getBoundingClientRect(); return b.bottom > box.top && b.top < box.bottom; }).length : 0;""", other)
    wait_for(lambda: visible() == 3, 60, 0.1)
    r = {"value": visible(), "sheet": session.sync(
        "const e = document.querySelector('.contact'); return e && [e.scrollTop, e.clientHeight, e.scrollHeight,"
        " document.querySelectorAll('.card').length, document.querySelector('.folder-title h2')?.title];")}
    c.check("a folder opened while the sheet is scrolled shows its cards",
            scrolled.get("value", 0) > 0 and r.get("value") == 3, (scrolled, r))

    # Back to the first folder's tab: the sheet where it was, the same photos selected.
    session.click(f"nav.tabs .tab-title[title='{shoot}']")
    back = wait_for(lambda: session.sync(
        "return document.querySelector('.folder-title h2')?.title === arguments[0]"
        " && document.querySelector('.contact')?.scrollTop;", shoot), 10)
    count_back = count()
    session.run("document.querySelector('.contact').scrollTop = 0;"
                "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));")
    selected_back = (count_back, chosen())
    c.check("a tab chosen again shows its sheet where it was scrolled to and its selection",
            back == scrolled.get("value") and selected_back == selected_before and len(selected_before[1]) == 3,
            (back, scrolled, selected_back, selected_before))
    # The folder shown opened again (from the navigator): the selection
    # made since stays, none kept from before comes back.
    session.click(card(1))
    session.run("await window.__kavroTest.openFolder(args[0]);"
                "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));", shoot)
    again = (count(), chosen())
    c.check("the folder shown, opened again, keeps the selection made since",
            again[1] == [paths[1]] and again[0].split()[0] == "1", (again, selected_before))
    session.open_folder(other)
    wait_for(lambda: visible() == 3, 60, 0.1)

    # The sidebar hides and comes back from the first button of the window.
    widths = []
    for _ in range(2):
        widths.append(session.sync("return [!!document.querySelector('.sidebar'), document.querySelector('.contact').clientWidth,"
                                   " document.querySelector('.sidebar-toggle').getAttribute('aria-label')];"))
        session.click(".sidebar-toggle")
        wait_for(lambda: session.sync("return !!document.querySelector('.sidebar');") != widths[-1][0], 5)
        if len(widths) == 1:
            screenshot(session, os.path.join(out, "e2e-sidebar-hidden.png"))
    widths.append(session.sync("return [!!document.querySelector('.sidebar'), document.querySelector('.contact').clientWidth];"))
    c.check("the sidebar toggle hides the panel, the sheet takes the width, and shows it again",
            widths[0][0] and not widths[1][0] and widths[2][0] and widths[1][1] > widths[0][1]
            and widths[0][2] == "Hide panel" and widths[1][2] == "Show panel", widths)

    # The Preview: a held arrow with the real keyboard stops where released.
    open_folder(shoot, 4)
    session.click(card(0))
    t0 = time.monotonic()
    press_keys(session, " ")
    opened = session.run(UNTIL + """
        const t0 = performance.now();
        const sharp = () => { const i = document.querySelector('.active-frame .photo-plane > img:not(.stand-in)');
                              return i && i.complete && i.naturalWidth > 0; };
        const ok = await until(sharp, 30000);
        return ok ? performance.now() - t0 : null;""")
    print(f"  timing: Preview opened on a photo not made before, sharp after {(time.monotonic() - t0) * 1000:.0f} ms")
    c.check("Preview shows the sharp photo", opened.get("value") is not None, opened)
    time.sleep(2)  # the neighbours are made and decoded ahead
    timings = []
    for _ in range(3):
        r = session.run(UNTIL + """
            const name = () => document.querySelector('.preview-name').textContent;
            const before = name();
            const t0 = performance.now();
            window.dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowRight', code: 'ArrowRight', bubbles: true}));
            window.dispatchEvent(new KeyboardEvent('keyup', {key: 'ArrowRight', code: 'ArrowRight', bubbles: true}));
            const shown = await until(() => {
              const i = document.querySelector('.active-frame .photo-plane > img:not(.stand-in)');
              return name() !== before && i && i.complete && i.naturalWidth > 0;
            }, 30000);
            await new Promise(r => requestAnimationFrame(r));
            const ms = performance.now() - t0;
            await new Promise(r => setTimeout(r, 1500));
            return shown ? ms : null;""")
        timings.append(r.get("value"))
    print("  timing: next photo in the Preview, made ahead: " + ", ".join(f"{t:.0f} ms" if t else "-" for t in timings))

    # The keyboard goes to our window: focus given to it, and the pointer over
    # it (with no window manager the focus may follow the pointer).
    rect = session.call("GET", "/window/rect")
    xdo("mousemove", rect["x"] + rect["width"] // 2, rect["y"] + rect["height"] // 2)
    for window_id in subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^KAVRO Sorvin$"],
                                    capture_output=True, text=True, timeout=10).stdout.split()[:1]:
        subprocess.run(["xdotool", "windowfocus", window_id], capture_output=True, timeout=10)
    session.sync("""
        window.__e2eTrail = [];
        const tick = () => { const n = document.querySelector('.preview-name');
          if (n) window.__e2eTrail.push([performance.now(), n.textContent]);
          if (window.__e2eTrail.length < 100000) requestAnimationFrame(tick); };
        requestAnimationFrame(tick);
        window.__e2eKeys = [];
        addEventListener('keydown', e => window.__e2eKeys.push([performance.now(), e.timeStamp, e.repeat]), true);
        window.__e2eKeyUp = null;
        addEventListener('keyup', e => { if (e.key === 'ArrowRight') window.__e2eKeyUp = performance.now(); }, true);""")
    start = session.sync("return document.querySelector('.preview-name').textContent;")
    a = time.monotonic()
    page_now = session.sync("return performance.now();")
    offset = page_now - (a + time.monotonic()) / 2 * 1000
    xdo("keydown", "Right")
    time.sleep(2.0)
    released = time.monotonic()
    xdo("keyup", "Right")
    released_page = released * 1000 + offset
    sharp = session.run(UNTIL + """
        const t0 = performance.now();
        let last = null, since = performance.now();
        await until(() => { const n = document.querySelector('.preview-name').textContent;
          if (n !== last) { last = n; since = performance.now(); } return performance.now() - since > 1500; }, 20000);
        const ok = await until(() => { const i = document.querySelector('.active-frame .photo-plane > img:not(.stand-in)');
                                       return i && i.complete && i.naturalWidth > 0; }, 30000);
        return {name: last, trail: window.__e2eTrail, ok, keys: window.__e2eKeys, keyup: window.__e2eKeyUp};""")
    v = sharp.get("value") or {}
    trail = v.get("trail") or []
    # Released when the page read the key-up: on a loaded machine the X server
    # may hand it over later than the test sent it.
    released_page = max(released_page, v.get("keyup") or released_page)
    at_release = next((n for t, n in reversed(trail) if t <= released_page), start)
    idx = lambda n: names.index(n) if n in names else -1  # noqa: E731
    moved, overshoot = idx(at_release) - idx(start), idx(v.get("name")) - idx(at_release)
    after = [t for t, n in trail if t > released_page and n != at_release]
    print(f"  timing: held arrow for 2 s moved {moved} photos, {overshoot} more after release"
          + (f", the last move {after[-1] - released_page:.0f} ms after release" if after else ", none after release"))
    keys = v.get("keys") or []
    lags = [now - made for now, made, _ in keys]
    print(f"  held arrow: {len(keys)} key events, {sum(1 for k in keys if k[2])} marked repeated, read"
          f" {min(lags, default=0):.0f}-{max(lags, default=0):.0f} ms after they were made,"
          f" the last {keys[-1][0] - released_page if keys else 0:.0f} ms after release")
    c.check("a held arrow moves and lands within two photos of where it was released",
            moved >= 2 and 0 <= overshoot <= 2 and v.get("ok"), (start, at_release, v.get("name"), moved, overshoot))
    screenshot(session, os.path.join(out, "e2e-preview-after-hold.png"))
    press_keys(session, "\ue00c")
    wait_for(lambda: session.sync("return !document.querySelector('.preview');"), 10)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--drop-target", help="the receiving application for the drag tests (needs xdotool)")
    opts = ap.parse_args()
    app = os.path.abspath(opts.app)
    out = os.path.abspath(opts.out)
    os.makedirs(out, exist_ok=True)

    env_keys = private_home("kavro-e2e-", 200, XDG_DOWNLOAD_DIR="{home}/Downloads")
    home = env_keys["HOME"]

    # Files inside and outside the cache folder (the asset scope).
    cache = os.path.join(env_keys["XDG_CACHE_HOME"], "com.kavro.sorvin")
    os.makedirs(os.path.join(cache, "e2e"))
    os.makedirs(os.path.join(home, "photos"))
    inside = os.path.join(cache, "e2e", "in scope#1.png")
    outside = os.path.join(home, "photos", "out.png")
    with open(inside, "wb") as f:
        f.write(make_png(7, 5, (30, 160, 60)))
    with open(outside, "wb") as f:
        f.write(make_png(9, 9, (200, 30, 30)))
    os.symlink(outside, os.path.join(cache, "e2e", "link-out.png"))
    os.symlink("in scope#1.png", os.path.join(cache, "e2e", "link-in.png"))

    # Drag staging left behind: by a run that has ended (its lock free), by an
    # older layout (no lock), and by an instance still running (lock held).
    staging = os.path.join(cache, "drag-staging")
    for part in ("ended", "older", "running"):
        os.makedirs(os.path.join(staging, part, "batch"))
        with open(os.path.join(staging, part, "batch", "a.jpg"), "wb") as f:
            f.write(b"staged")
    open(os.path.join(staging, "ended.lock"), "w").close()
    running_lock = open(os.path.join(staging, "running.lock"), "w")
    fcntl.flock(running_lock, fcntl.LOCK_EX)

    noting_opener(home)

    c = Checks()
    driver = session = None
    try:
        driver = Driver(os.path.join(out, "e2e-webdriver.log"))
        launched = time.monotonic()
        session = Session(driver, app)
        c.check("session on our program", session.caps.get("browserName") == "kavro-sorvin", session.caps)

        # The page loads and shows the product and its version.
        shown = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            shown = session.sync("const v = document.getElementById('version');"
                                 "return v && window.__kavroTest ? v.textContent : null;")
            if shown:
                break
            time.sleep(0.05)
        page_ms = session.sync("return performance.now();")
        print(f"  timing: launch to the page's frame with its version {(time.monotonic() - launched) * 1000:.0f} ms,"
              f" of which the page from its request {page_ms:.0f} ms")
        c.check("page loaded with its version", shown == VERSION, shown)
        c.check("drag staging of ended runs removed at start, a running instance's kept",
                sorted(p for p in ("ended", "older", "running") if os.path.exists(os.path.join(staging, p)))
                == ["running"] and os.path.exists(os.path.join(staging, "running", "batch", "a.jpg")),
                sorted(os.listdir(staging)) if os.path.isdir(staging) else None)
        c.check("title", session.call("GET", "/title") == "KAVRO Sorvin")
        c.check("product name", session.text("#product") == "KAVRO Sorvin")
        c.check("page origin", session.call("GET", "/url") == "app://localhost/index.html")

        # The security policy is in force: an inline script does not run.
        r = session.run("""
            let violated = null;
            document.addEventListener('securitypolicyviolation', e => { violated = e.effectiveDirective; });
            const s = document.createElement('script');
            s.textContent = 'window.__inlineRan = true;';
            document.head.appendChild(s);
            for (let i = 0; i < 100 && !violated; i++) await new Promise(res => setTimeout(res, 30));
            return {ran: !!window.__inlineRan, violated};""")
        c.check("inline script blocked by the policy",
                r["ok"] and not r["value"]["ran"] and r["value"]["violated"] in ("script-src", "script-src-elem"), r)

        # A quick command, on the main thread; the payload survives the round trip.
        tricky = {"text": "quote \" backslash \\ </script> \u2028 line\nbreak \u00e9 \U0001F4F7", "n": [1, 2.5, None, True]}
        r = session.run("return await bridge.invoke('e2e_echo', {value: args[0]});", tricky)
        c.check("quick command resolves", r["ok"] and r["value"]["value"] == tricky and r["value"]["mainThread"], r)

        # An asynchronous command on a worker emits an event; both arrive.
        r = session.run("""
            let got; const arrived = new Promise(res => { got = res; });
            const unlisten = await bridge.listen('e2e-event', e => got(e.payload));
            const reply = await bridge.invoke('e2e_emit', {event: 'e2e-event', payload: args[0]});
            const payload = await Promise.race([arrived, new Promise(res => setTimeout(() => res('no event'), 5000))]);
            await unlisten();
            return {reply, payload};""", tricky)
        c.check("async command resolves off the main thread",
                r["ok"] and r["value"]["reply"] == {"emitted": "e2e-event", "mainThread": False}, r)
        c.check("event arrives with its payload", r["ok"] and r["value"]["payload"] == tricky, r)

        # Rejections keep their value: a text, or an object.
        rejections = [
            ("unknown command", "x", {}, "Command x not found"),
            ("argument decoding", "e2e_emit", {},
             "invalid args `event` for command `e2e_emit`: command e2e_emit missing required key event"),
            ("object rejection", "e2e_echo", {"reject": {"code": "E", "n": 1}}, {"code": "E", "n": 1}),
            ("host command outside the set", "plugin:window|set_title", {"value": "x"},
             "plugin:window|set_title not allowed. Permissions associated with this command: window:allow-set-title"),
            ("updater refused", "plugin:updater|check", {},
             "plugin:updater|check not allowed. Permissions associated with this command: updater:allow-check"),
            ("allowed but unused host command", "plugin:app|name", {}, "Command plugin:app|name not found"),
        ]
        for name, cmd, args, want in rejections:
            r = session.run("return await bridge.invoke(args[0], args[1]);", cmd, args)
            c.check(name, not r["ok"] and r["error"] == want, r)

        # Real commands of the core: a folder listing, a rating round trip and
        # a thumbnail shown through the asset scheme.
        photos_dir = os.path.join(home, "photos")
        r = session.run("return await bridge.invoke('photos', {path: args[0]});", photos_dir)
        c.check("photos lists the folder",
                r["ok"] and [e["name"] for e in r["value"]] == ["out.png"], r)
        r = session.run("""
            await bridge.invoke('save_marks', {marks: [{path: args[0], rating: 4, label: 'green', pick: 1}]});
            return await bridge.invoke('load_marks', {paths: [args[0]]});""", outside)
        c.check("a rating is stored and read back",
                r == {"ok": True, "value": [{"path": outside, "rating": 4, "label": "green", "pick": 1}]}, r)
        r = session.run("""
            const path = await bridge.invoke('thumbnail', {path: args[0], size: 400});
            const img = new Image();
            const loaded = await new Promise(res => { img.onload = () => res(true); img.onerror = () => res(false);
                                                      img.src = bridge.assetUrl(path); });
            return {inCache: path.startsWith(args[1]), loaded, width: img.naturalWidth};""", outside, cache)
        c.check("thumbnail made and shown from the cache",
                r["ok"] and r["value"] == {"inCache": True, "loaded": True, "width": 9}, r)
        # The page itself: opening the folder shows its card with the
        # thumbnail and the stored pick; a key press classifies it.
        r = session.run("""
            await window.__kavroTest.openFolder(args[0]);
            for (let i = 0; i < 200; i++) {
              const img = document.querySelector('.card .image-frame img');
              if (img && img.complete && img.naturalWidth > 0) break;
              await new Promise(res => setTimeout(res, 50));
            }
            const img = document.querySelector('.card .image-frame img');
            return {cards: document.querySelectorAll('.card').length, width: img ? img.naturalWidth : 0,
                    accepted: !!document.querySelector('.card .pick.yes')};""", photos_dir)
        c.check("page shows the folder's card with its thumbnail",
                r == {"ok": True, "value": {"cards": 1, "width": 9, "accepted": True}}, r)
        r = session.run("""
            document.querySelector('.onboarding button.primary')?.click();
            await new Promise(res => setTimeout(res, 50));
            window.dispatchEvent(new KeyboardEvent('keydown', {key: 'x', code: 'KeyX', bubbles: true}));
            await window.__kavroTest.settled();
            const marks = await bridge.invoke('load_marks', {paths: [args[0]]});
            return {rejected: !!document.querySelector('.card.rejected .pick.no'), pick: marks[0].pick,
                    status: document.getElementById('core-status').textContent};""", outside)
        c.check("a key press rejects the focused photo and saves it",
                r["ok"] and r["value"]["rejected"] and r["value"]["pick"] == -1
                and r["value"]["status"] in ("Saved locally", "Salvat local"), r)
        # Preview: after ticking a check box with the mouse, the culling keys
        # and Escape still act (real clicks and key presses).
        r = session.run("""
            window.dispatchEvent(new KeyboardEvent('keydown', {key: ' ', code: 'Space', bubbles: true}));
            for (let i = 0; i < 100 && !document.querySelector('.preview-workflow input'); i++)
              await new Promise(res => setTimeout(res, 50));
            return !!document.querySelector('.preview-workflow input');""")
        c.check("Preview opens", r == {"ok": True, "value": True}, r)
        session.click(".preview-workflow input[type=checkbox]")

        def press(key):
            session.call("POST", "/actions", {"actions": [{"type": "key", "id": "keys", "actions": [
                {"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}]})
            session.call("DELETE", "/actions")

        press("p")
        r = session.run("""
            await window.__kavroTest.settled();
            const marks = await bridge.invoke('load_marks', {paths: [args[0]]});
            return {ticked: document.querySelector('.preview-workflow input').checked, pick: marks[0].pick,
                    open: !!document.querySelector('.preview')};""", outside)
        c.check("after ticking a box in Preview, p accepts the photo",
                r == {"ok": True, "value": {"ticked": True, "pick": 1, "open": True}}, r)
        press("\ue00c")  # Escape
        r = session.run("""
            for (let i = 0; i < 40 && document.querySelector('.preview'); i++) await new Promise(res => setTimeout(res, 50));
            return !!document.querySelector('.preview');""")
        c.check("Escape then closes the Preview", r == {"ok": True, "value": False}, r)
        r = session.run("return await bridge.invoke('thumbnail', {path: args[0], size: 500});", outside)
        c.check("thumbnail rejects with an object",
                r == {"ok": False, "error": {"code": "INVALID_SIZE", "details": ""}}, r)

        if opts.drop_target:
            # Before the drags: a drag cancelled over another window leaves the
            # web view without the pointer's clicks under Xvfb.
            transfer_cancel_checks(c, session, home, out)
            # The held arrow needs the real keyboard: before the drags too.
            culling_checks(c, session, home, out)
            drag_checks(c, session, home, outside, out, os.path.abspath(opts.drop_target))

        # The display's clipboard: a copy and the paste right after it.
        r = session.run("""
            const count = await bridge.invoke('clipboard_set', {paths: [args[0]], includeJpeg: true});
            return {count, pasted: await bridge.invoke('clipboard_get', {})};""", outside)
        c.check("clipboard copy and paste",
                r == {"ok": True, "value": {"count": 1, "pasted": {"paths": [outside], "skipped": [], "cut": False,
                                                                   "missing": [], "remote": [], "unreadable": [],
                                                                   "folders": [], "links": [], "inaccessible": [],
                                                                   "invalid": []}}}, r)
        if opts.drop_target:
            clipboard_checks(c, session, home, outside, os.path.abspath(opts.drop_target))

        r = session.run("return await bridge.version();")
        c.check("host version", r == {"ok": True, "value": VERSION}, r)
        # A program started from the window gets a startup id, so the window
        # manager may bring it to the front.
        told = os.path.join(home, "opener-environment")
        r = session.run("return await bridge.invoke('folder_reveal', {path: args[0]});", os.path.join(home, "photos"))
        given = wait_for(lambda: os.path.exists(told) and open(told).read(), 20)
        c.check("the desktop's opener is given a startup id", r.get("ok") and "DESKTOP_STARTUP_ID=" in (given or ""),
                (r, given))
        # Full screen hides the page's menu bar (the page grows) and leaving it
        # brings the bar back; each change is waited for, so the menu checks
        # below start from a settled window.
        r = session.run("""
            const settle = async (test) => {
              for (let i = 0; i < 100 && !test(); i++) await new Promise(res => setTimeout(res, 50));
              return window.innerHeight;
            };
            const before = window.innerHeight;
            await bridge.setFullscreen(true);
            const full = await settle(() => window.innerHeight > before);
            await bridge.setFullscreen(false);
            const after = await settle(() => window.innerHeight === before);
            return {before, full, after};""")
        v = r.get("value") or {}
        c.check("fullscreen on and off, without the menu bar while on",
                r["ok"] and v["full"] > v["before"] and v["after"] == v["before"], r)
        # The window manager grants full screen and ends it by itself: the host
        # tells the page each time, and the menu bar comes back. No window
        # manager runs here; its state property is written as one writes it.
        session.run("window.__e2eFull = []; await bridge.listen('window:fullscreen', e => __e2eFull.push(e.payload));")
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", "^com\\.kavro\\.sorvin$"],
                               capture_output=True, text=True, timeout=10).stdout.split()
        before = session.sync("return window.innerHeight;")
        for wid in found:
            subprocess.run(["xprop", "-id", wid, "-f", "_NET_WM_STATE", "32a", "-set", "_NET_WM_STATE",
                            "_NET_WM_STATE_FULLSCREEN"], check=True, timeout=10)
        full = wait_for(lambda: session.sync("return window.innerHeight;") > before, 10)
        for wid in found:
            subprocess.run(["xprop", "-id", wid, "-remove", "_NET_WM_STATE"], check=True, timeout=10)
        told = wait_for(lambda: (lambda f: f if len(f) >= 2 else None)(session.sync("return window.__e2eFull;")), 10)
        back = wait_for(lambda: session.sync("return window.innerHeight;") == before, 10)
        c.check("full screen the window manager ends is told to the page and the menu bar comes back",
                bool(found) and full and told == [True, False] and back, (found, full, told, back))
        # The menu's "Full screen" then asks for full screen again, and leaves it.
        choose = "window.__kavro._emit('window:menu', 'fullscreen'); return 1;"
        session.run(choose)
        again = wait_for(lambda: session.sync("return window.innerHeight;") > before, 10)
        session.run(choose)
        left = wait_for(lambda: session.sync("return window.innerHeight;") == before, 10)
        c.check("after that, Full screen goes to full screen and back", again and left, (again, left))

        # The application menu becomes a menu bar above the page.
        # The page's own menu is released first, so the bar comes and goes
        # with the one made here.
        r = session.run("""
            const start = window.innerHeight;
            await window.__kavroTest.releaseMenu?.();
            for (let i = 0; i < 100 && window.innerHeight === start; i++) await new Promise(res => setTimeout(res, 50));
            const before = window.innerHeight;
            const menu = await bridge.createMenu([
              {text: 'File', items: [{id: 'open', text: 'Open Folder', accelerator: 'CmdOrCtrl+O', action: () => {}},
                                     {item: 'Separator'}, {item: 'CloseWindow'}]},
              {text: 'Edit', items: [{item: 'Copy'}, {item: 'Cut'}, {item: 'Paste'}]}]);
            const settle = async (test) => {
              for (let i = 0; i < 100 && !test(); i++) await new Promise(res => setTimeout(res, 50));
              return window.innerHeight;
            };
            await menu.setAsAppMenu();
            const withMenu = await settle(() => window.innerHeight < before);
            await menu.close();
            const after = await settle(() => window.innerHeight === before);
            return {before, withMenu, after};""")
        v = r.get("value") or {}
        c.check("menu bar shown and removed",
                r["ok"] and v["withMenu"] < v["before"] and v["after"] == v["before"], r)

        # Asset scheme: files of the cache folder load, nothing else does.
        load = """
            const img = new Image();
            const result = await new Promise(res => {
              img.onload = () => res({loaded: true, width: img.naturalWidth});
              img.onerror = () => res({loaded: false});
              img.src = args[0].startsWith('asset:') || args[0].startsWith('data:') ? args[0] : bridge.assetUrl(args[0]);
            });
            return result;"""
        dot_escape = f"asset://localhost{cache}/e2e/..%2F..%2F..%2Fphotos%2Fout.png"
        images = [
            ("in-scope cache image loads", inside, {"loaded": True, "width": 7}),
            ("link inside the cache loads", os.path.join(cache, "e2e", "link-in.png"), {"loaded": True, "width": 7}),
            ("file outside the cache refused", outside, {"loaded": False}),
            ("link leading out refused", os.path.join(cache, "e2e", "link-out.png"), {"loaded": False}),
            ("encoded separators refused", dot_escape, {"loaded": False}),
            ("NUL refused", f"asset://localhost{cache}/e2e/in%00.png", {"loaded": False}),
            ("data: image allowed", "data:image/png;base64," + base64.b64encode(make_png(3, 2, (0, 0, 255))).decode(),
             {"loaded": True, "width": 3}),
        ]
        for name, src, want in images:
            r = session.run(load, src)
            c.check(name, r == {"ok": True, "value": want}, r)

        # Navigation stays on the packaged page: no other origin, no new window.
        for name, target in [("file page refused", "file:///etc/hostname"),
                             ("data page refused", "data:text/html,<p>other</p>"),
                             ("other origin refused", "http://127.0.0.1:9/")]:
            r = session.run("""
                location.href = args[0];
                await new Promise(res => setTimeout(res, 400));
                return location.href;""", target)
            c.check(name, r == {"ok": True, "value": "app://localhost/index.html"}, r)
        r = session.run("return window.open('app://localhost/index.html') === null;")
        c.check("no new windows", r == {"ok": True, "value": True}, r)
        handles = session.call("GET", "/window/handles")
        c.check("one window", isinstance(handles, list) and len(handles) == 1, handles)

        # A close request goes to the page's handler, which may hold it (the
        # page's own handler, which closes when nothing is pending, is removed).
        r = session.run("""
            await window.__kavroTest.releaseClose();
            let seen; const asked = new Promise(res => { seen = res; });
            const unlisten = await bridge.onCloseRequested(e => { e.preventDefault(); seen(true); });
            await bridge.close();
            const held = await Promise.race([asked, new Promise(res => setTimeout(() => res(false), 5000))]);
            await unlisten();
            return {held, title: document.title};""")
        c.check("close request reaches the page and is held",
                r == {"ok": True, "value": {"held": True, "title": "KAVRO Sorvin"}}, r)

        # A viewport screenshot, after two painted frames.
        session.run("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));")
        shot = base64.b64decode(session.call("GET", "/screenshot"))
        shot_path = os.path.join(out, "e2e-window.png")
        with open(shot_path, "wb") as f:
            f.write(shot)
        size = png_size(shot)
        c.check("viewport screenshot saved", size is not None and size[0] >= 940 and size[1] >= 600, size)

        # The program ends with the session.
        pid = session.run("return (await bridge.invoke('e2e_echo', {})).pid;").get("value")
        session.delete()
        session = None
        deadline = time.monotonic() + 20
        while pid and time.monotonic() < deadline and not process_gone(pid):
            time.sleep(0.1)
        c.check("program exits when the session ends", bool(pid) and process_gone(pid), pid)
    except Exception:  # noqa: BLE001 - any failure is one failed check with its trace
        traceback.print_exc()
        c.check("test ran to the end", False)
    finally:
        close_run(session, driver, home)
    return c.summary()


if __name__ == "__main__":
    sys.exit(main())
