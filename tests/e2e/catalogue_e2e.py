#!/usr/bin/env python3
"""A catalogue the program cannot use, in the real window under Xvfb: a
damaged catalogue found at start is restored from its backup and the page,
loaded while the dialog was up, shows the open folder afresh (its photos, the
backup's marks, no stale error); pages damaged while the program runs lead to
the same dialog, and going on without saving shows the photos and a banner
that says marks are not saved."""
import argparse
import os
import subprocess
import sys
import time
import traceback

from window_e2e import Checks, Driver, Session, close_run, make_photo, private_home, screenshot, wait_for

ONBOARDING = "onboarding-v1"


def dialogs():
    """The program's top-level windows beyond the main one (its dialogs)."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^KAVRO Sorvin$"],
                           capture_output=True, text=True, timeout=10).stdout.split()
    small = []
    for window in found:
        out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window],
                             capture_output=True, text=True, timeout=10).stdout
        geometry = dict(line.split("=", 1) for line in out.split())
        if int(geometry.get("WIDTH", "0")) < 1000:
            small.append(window)
    return small


def focused():
    return subprocess.run(["xdotool", "getwindowfocus"], capture_output=True, text=True, timeout=10).stdout.strip()


def answer(window, *keys):
    """Keys to the dialog, once it has the focus: it starts on its default
    button (restore)."""
    for key in keys:
        subprocess.run(["xdotool", "windowfocus", window], capture_output=True, timeout=10)
        wait_for(lambda: focused() == window, 20, 0.05)
        subprocess.run(["xdotool", "key", key], check=True, timeout=10)


def page_state(session):
    return session.sync("""return {cards: document.querySelectorAll('.card').length,
        error: !!document.querySelector('.error:not(.unsaved-banner)'),
        unsaved: !!document.querySelector('.unsaved-banner'),
        status: document.getElementById('core-status')?.textContent || null};""")


def start(app, out):
    driver = Driver(os.path.join(out, "e2e-catalogue-webdriver.log"))
    session = Session(driver, app)
    wait_for(lambda: session.sync("return typeof window.__kavroTest?.openFolder === 'function';"), 30, 0.05)
    session.sync("localStorage.setItem(arguments[0], 'done'); return null;", ONBOARDING)
    return driver, session


def stored(data, text):
    """Whether the page's web storage on disk holds `text` (WebKit writes it a
    moment after the page does, as UTF-16 or UTF-8)."""
    for root, _, files in os.walk(os.path.join(data, "webview")):
        for name in files:
            try:
                with open(os.path.join(root, name), "rb") as f:
                    content = f.read()
            except OSError:
                continue
            if text.encode("utf-16-le") in content or text.encode() in content:
                return True
    return False


def open_folder(session, folder):
    session.open_folder(folder)
    return wait_for(lambda: session.sync("return document.querySelectorAll('.card').length > 0;"), 30, 0.1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--out", required=True)
    opts = ap.parse_args()
    app = os.path.abspath(opts.app)
    out = os.path.abspath(opts.out)
    os.makedirs(out, exist_ok=True)
    env = private_home("kavro-e2e-catalogue-", 200)
    home = env["HOME"]
    shoot = os.path.join(home, "shoot")
    os.makedirs(shoot)
    photos = []
    for i in range(4):
        photos.append(os.path.join(shoot, f"p{i}.png"))
        with open(photos[-1], "wb") as f:
            f.write(make_photo(300, 200, i))
    data = os.path.join(env["XDG_DATA_HOME"], "com.kavro.sorvin")
    catalog = os.path.join(data, "catalog.sqlite")

    c = Checks()
    driver = session = None
    try:
        # A session that rates the shoot and keeps a backup of its catalogue.
        driver, session = start(app, out)
        c.check("the shoot opens", open_folder(session, shoot))
        r = session.run("""
            await bridge.invoke('save_marks', {marks: args[0].map((p, i) => ({path: p, rating: i + 2, label: 'red', pick: 1}))});
            return await bridge.invoke('catalog_backup', {});""", photos)
        c.check("a backup of the marks", r["ok"], r)
        # The open folder is saved with the workspace soon after it opened,
        # and reaches the disk (the window is closed at once here, with no
        # close request, and the driver ends the program).
        remembered = wait_for(lambda: shoot in (session.sync(
            "return localStorage.getItem('workspace-v1') || '';") or ""), 10, 0.05)
        c.check("the open folder is remembered", remembered and wait_for(lambda: stored(data, shoot), 20, 0.1))
        session.delete()
        driver.close()
        session = driver = None
        time.sleep(1)

        # The catalogue is no database any more: the dialog at start, whose
        # default is the restore.
        for part in ("-wal", "-shm"):
            if os.path.exists(catalog + part):
                os.remove(catalog + part)
        with open(catalog, "r+b") as f:
            f.write(b"not a database " * 40)
        driver, session = start(app, out)
        shown = wait_for(lambda: dialogs(), 20, 0.1)
        c.check("a damaged catalogue at start: the dialog", bool(shown), shown)
        if shown:
            answer(shown[0], "Return")
        restored = wait_for(lambda: session.sync("return document.querySelectorAll('.card').length === 4;"), 30, 0.1)
        c.check("after the restore the page shows the open folder's photos", restored, page_state(session))
        screenshot(session, os.path.join(out, "e2e-catalogue-restored.png"))
        time.sleep(1)
        state = page_state(session)
        c.check("and no error from before the restore", not state["error"] and not state["unsaved"], state)
        r = session.run("return (await bridge.invoke('load_marks', {paths: args[0]})).map(m => m.rating);", photos)
        c.check("the backup's marks are back", r == {"ok": True, "value": [2, 3, 4, 5]}, r)

        # Pages of the marks damaged while the program runs: the same dialog
        # at the first answer that finds it; going on without saving.
        time.sleep(1)
        with open(catalog, "r+b") as f:
            f.seek(2 * 4096)
            f.write(b"\xa5" * 64)
        session.sync("window.__kavroTest.refreshFolders(); return null;")
        shown = wait_for(lambda: dialogs(), 20, 0.1)
        c.check("damage met while running: the dialog", bool(shown), shown)
        if shown:
            answer(shown[0], "Left", "Return")
        unsaved = wait_for(lambda: session.sync("return !!document.querySelector('.unsaved-banner');"), 30, 0.1)
        c.check("going on without saving: the page says why", unsaved, page_state(session))
        screenshot(session, os.path.join(out, "e2e-catalogue-unsaved.png"))
        c.check("the photos stay shown", open_folder(session, shoot), page_state(session))
        r = session.run("return await bridge.invoke('save_marks', {marks: [{path: args[0], rating: 1, label: 'none', pick: 0}]})"
                        ".then(() => 'saved', e => e);", photos[0])
        c.check("no mark is written", r == {"ok": True, "value": "CATALOG_UNSAVED"}, r)
        state = page_state(session)
        c.check("the status bar does not say saved", state["status"] == "Not saved", state)
    except Exception:  # noqa: BLE001 - any failure is one failed check with its trace
        traceback.print_exc()
        c.check("test ran to the end", False)
    finally:
        close_run(session, driver, home)
    return c.summary()


if __name__ == "__main__":
    sys.exit(main())
