#!/usr/bin/env python3
"""End-to-end test of "Open in…" in the real window.

    xvfb-run -a python3 tests/e2e/handoff_e2e.py --app build/kavro-sorvin \
        --make-dng build/tests/make_dng --out build [--shots DIR]

The desktop entries Debian's GIMP, darktable, RawTherapee and gThumb packages
install (from /usr/share/applications when the package is installed, else as
scripts/setup keeps them from the downloaded packages) are copied into a
temporary $XDG_DATA_HOME/applications with their programs replaced by a small
script that records its arguments; so is an entry for the album target. The
page opens the dialog from a card's context menu, must offer each editor by
its own name in its role, and each one, handed the selection, must have
received exactly the selected files. Then the album panel reviews
two raw photos, renders their working copies into a temporary folder and
hands them on. With --shots it saves screenshots of the dialog and the panel
in both themes and both languages. Prints "N passed, M failed".
"""
import argparse
import base64
import os
import shutil
import subprocess
import sys
import time
import traceback
from urllib.parse import unquote

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_e2e import Checks, Driver, Session, close_run, private_home  # noqa: E402

RECORDER = """#!/bin/sh
out="{out}/$$"
for a in "$@"; do printf '%s\\0' "$a"; done > "$out.tmp"
mv "$out.tmp" "$out.run"
"""


# (target, desktop file of the Debian package, its Name, what it is given:
# paths, or for a %f entry that opens folders (RawTherapee) one start with
# the photos' folder)
DEBIAN_ENTRIES = [
    ("photoshop", "gimp.desktop", "GNU Image Manipulation Program", "paths"),
    ("lightroom", "org.darktable.darktable.desktop", "Darktable", "paths"),
    ("captureOne", "rawtherapee.desktop", "RawTherapee", "folder"),
    ("bridge", "org.gnome.gThumb.desktop", "gThumb", "paths"),
]


def debian_entry(name, kept):
    """The text of a Debian package's desktop entry, or None."""
    for folder in ("/usr/share/applications", kept):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            with open(path, encoding="utf-8") as f:
                return f.read()
    return None


def recorded_copy(text, script):
    """The entry with the recording script in place of its program, in every
    Exec and TryExec line; the field codes stay as the package wrote them."""
    out = []
    for line in text.splitlines():
        if line.startswith("TryExec="):
            line = f"TryExec={script}"
        elif line.startswith("Exec="):
            rest = line[len("Exec="):].split(" ", 1)
            line = f'Exec="{script}"' + (" " + rest[1] if len(rest) > 1 else "")
        out.append(line)
    return "\n".join(out) + "\n"


def entry(path, exec_line, extra=""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Test\nExec={exec_line}\n{extra}")


def runs(folder, n, timeout=20):
    """The argument lists of the first `n` recorded starts."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done = sorted(p for p in os.listdir(folder) if p.endswith(".run"))
        if len(done) >= n:
            out = []
            for p in done:
                with open(os.path.join(folder, p), "rb") as f:
                    out.append([a.decode() for a in f.read().split(b"\0")[:-1]])
            return out
        time.sleep(0.1)
    return []


WAIT = """
const until = async (test, ms = 15000) => {
  const end = Date.now() + ms;
  for (;;) { const v = test(); if (v) return v; if (Date.now() > end) return null;
             await new Promise(r => setTimeout(r, 50)); }
};
const q = (css) => document.querySelector(css);
const byText = (css, start) => [...document.querySelectorAll(css)].find(b => b.textContent.startsWith(start));
"""


def wait_for(session, expr, timeout=150):
    """Polls a page expression until it is truthy; gives its last value."""
    deadline = time.monotonic() + timeout
    value = None
    while time.monotonic() < deadline:
        value = session.sync("return " + expr + ";")
        if value:
            return value
        time.sleep(0.2)
    return value


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--make-dng", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--shots", default="")
    opts = ap.parse_args()
    app = os.path.abspath(opts.app)
    out = os.path.abspath(opts.out)
    os.makedirs(out, exist_ok=True)

    kept = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "kavro-sorvin-test-entries")
    env = private_home("kavro-e2e-handoff-", 270)
    home = env["HOME"]

    # The recording script and two targets: one entry directly in the
    # applications folder, one a folder deep (matched by its file name).
    record = os.path.join(home, "record")
    os.makedirs(record)
    script = os.path.join(home, "bin", "record tool")
    os.makedirs(os.path.dirname(script))
    with open(script, "w") as f:
        f.write(RECORDER.format(out=record))
    os.chmod(script, 0o755)
    apps = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps)
    missing = []
    for _, name, _, _ in DEBIAN_ENTRIES:
        text = debian_entry(name, kept)
        if text is None:
            missing.append(name)
            continue
        with open(os.path.join(apps, name), "w", encoding="utf-8") as f:
            f.write(recorded_copy(text, script))
    entry(os.path.join(apps, "kavro", "com.kavro.pagora.desktop.desktop"), f'"{script}" %F', "X-Corvane-Protocol=1\n")

    # Photos: three JPEGs (one name with spaces, one beginning with "-") and
    # two raw photos for the album.
    shoot = os.path.join(home, "shoot")
    album = os.path.join(home, "album")
    dest = os.path.join(home, "working copies")
    for d in (shoot, album, dest):
        os.makedirs(d)
    subprocess.run([opts.make_dng, "jpeg", os.path.join(album, "r1.dng"), os.path.join(shoot, "a b.jpg")], check=True)
    subprocess.run([opts.make_dng, "jpeg", os.path.join(album, "r2.dng"), os.path.join(shoot, "-dash.jpg")], check=True)
    shutil.copy(os.path.join(shoot, "a b.jpg"), os.path.join(shoot, "c.jpg"))
    chosen = [os.path.join(shoot, "-dash.jpg"), os.path.join(shoot, "a b.jpg")]

    c = Checks()
    driver = session = None
    c.check("the editors' Debian desktop entries are at hand (scripts/setup keeps them)", not missing, missing)

    def shoot_screens(name):
        if not opts.shots:
            return
        os.makedirs(opts.shots, exist_ok=True)
        for theme in ("dark", "light"):
            for lang in ("en-US", "ro-RO"):
                session.run("""
                    localStorage.setItem('theme', args[0]); localStorage.setItem('lang', args[1]);
                    document.documentElement.dataset.theme = args[0];
                    window.__kavroTest.setPreferences?.(args[0], args[1]);
                    await new Promise(r => setTimeout(r, 300));
                    await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));""", theme, lang)
                with open(os.path.join(opts.shots, f"{name}-{theme}-{lang}.png"), "wb") as f:
                    f.write(base64.b64decode(session.call("GET", "/screenshot")))
        session.run("window.__kavroTest.setPreferences?.('dark', 'en-US'); await new Promise(r => setTimeout(r, 200));")

    try:
        driver = Driver(os.path.join(out, "e2e-handoff-webdriver.log"))
        session = Session(driver, app)
        r = session.run(WAIT + "return !!(await until(() => window.__kavroTest && window.__kavroTest.openFolder));")
        c.check("page ready", r == {"ok": True, "value": True}, r)
        session.run("window.__kavroTest.setPreferences?.('dark', 'en-US'); return 1;")

        # Two of three cards selected; "Open in… (2)" from the context menu.
        r = session.run(WAIT + """
            await window.__kavroTest.openFolder(args[0]);
            document.querySelector('.onboarding button.primary')?.click();
            await until(() => document.querySelectorAll('.card[data-path]').length === 3);
            const card = (p) => q(`.card[data-path="${CSS.escape(p)}"]`);
            card(args[1][0]).click();
            card(args[1][1]).dispatchEvent(new MouseEvent('click', {bubbles: true, ctrlKey: true}));
            await new Promise(r => setTimeout(r, 100));
            card(args[1][1]).dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: 200, clientY: 200}));
            const item = await until(() => byText('.file-context button', 'Open in… (2)'));
            if (!item) return 'no menu item';
            item.click();
            const dialog = await until(() => q('.workflow-modal'));
            return dialog ? q('.workflow-source').textContent : 'no dialog';""", shoot, chosen)
        c.check("context menu opens the dialog for the selection", r == {"ok": True, "value": "Source: Active selection · 2 photos"}, r)

        r = session.run(WAIT + """
            await until(() => q('.workflow-targets small'));
            return [...document.querySelectorAll('.workflow-targets button')].map(b => [b.dataset.target, b.textContent]);""")
        offered = dict(r.get("value") or [])
        for target, _, name, _ in DEBIAN_ENTRIES:
            c.check(f"{name} offered in its role", offered.get(target, "").startswith(name + " · "), offered)
        shot = False
        for target, _, name, given in DEBIAN_ENTRIES:
            for p in os.listdir(record):
                os.remove(os.path.join(record, p))
            r = session.run(WAIT + """
                q(`.workflow-targets button[data-target=${args[0]}]`).click();
                const plan = await until(() => q('.workflow-plan h3')?.textContent.startsWith(args[1]) &&
                                               q('.workflow-confirm') && !q('.workflow-confirm').disabled && q('.workflow-plan h3'));
                if (!plan) return q('.workflow-modal [role=alert]')?.textContent ?? 'no plan';
                const heading = plan.textContent;
                q('.workflow-confirm').click();
                const receipt = await until(() => q('.workflow-receipt h3'));
                return receipt ? [heading, receipt.textContent, q('.workflow-application')?.textContent ?? ''] : 'no receipt';""", target, name)
            v = r.get("value")
            c.check(f"{name}: plan and receipt name it", isinstance(v, list) and v[0].startswith(name) and
                    v[1] == "Open request sent; verify the import in the destination application" and
                    v[2].startswith("Application: " + name), r)
            if not shot:
                shoot_screens("handoff-receipt")
                shot = True
            if given == "paths":
                got = runs(record, 1)
                c.check(f"{name} received exactly the selected files", len(got) == 1 and
                        sorted(unquote(a[len("file://"):]) if a.startswith("file://") else a for a in got[0]) == sorted(chosen), got)
            else:
                got = runs(record, 1)
                c.check(f"{name} started once with the photos' folder", got == [[os.path.realpath(shoot)]], got)
        session.run(WAIT + "q('.workflow-close').click(); await until(() => !q('.workflow-modal')); return 1;")

        # A JPEG keeps its marks inside: rated 4 here, the user allows
        # updates inside photos in the metadata dialog, then hands it to
        # gThumb with the XMP write; the rating is in the photo before the
        # start, and the receipt counts it.
        jpeg = os.path.join(shoot, "c.jpg")
        for p in os.listdir(record):
            os.remove(os.path.join(record, p))
        r = session.run(WAIT + """
            const card = q(`.card[data-path="${CSS.escape(args[0])}"]`);
            card.click();
            await new Promise(r => setTimeout(r, 100));
            window.dispatchEvent(new KeyboardEvent('keydown', {key: '4', code: 'Digit4', bubbles: true}));
            await window.__kavroTest.settled();
            byText('.header-actions button', 'Metadata / Lightroom').click();
            const consent = await until(() => q('.metadata-modal .consent input'));
            if (!consent) return 'no metadata dialog';
            consent.click();
            await new Promise(r => setTimeout(r, 50));
            q('.metadata-modal h2 button').click();
            await until(() => !q('.metadata-modal'));
            card.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: 200, clientY: 200}));
            (await until(() => byText('.file-context button', 'Open in… (1)'))).click();
            (await until(() => q('.workflow-targets button[data-target=bridge]'))).click();
            const plan = await until(() => q('.workflow-confirm') && !q('.workflow-confirm').disabled && q('.workflow-plan'));
            if (!plan) return q('.workflow-modal [role=alert]')?.textContent ?? 'no plan';
            const warnings = [...document.querySelectorAll('.workflow-plan .workflow-warning')].map(p => p.textContent);
            const choice = q('.workflow-plan .consent').textContent + ' ' + q('.workflow-plan .consent + .muted').textContent;
            q('.workflow-plan .consent input').click();
            await new Promise(r => setTimeout(r, 50));
            q('.workflow-confirm').click();
            const receipt = await until(() => q('.workflow-receipt h3'));
            const written = q('.workflow-embedded-written')?.textContent ?? '';
            q('.workflow-close').click();
            await until(() => !q('.workflow-modal'));
            return receipt ? [warnings.some(w => w.includes('You allowed updates inside these photos')), receipt.textContent, written, choice] : 'no receipt';""", jpeg)
        v = r.get("value")
        c.check("a JPEG's marks written inside it with the metadata dialog's leave",
                isinstance(v, list) and v[0] and v[1] == "Open request sent; verify the import in the destination application" and
                v[2].endswith(": 1"), r)
        c.check("the XMP write says the photo is written inside",
                isinstance(v, list) and "into JPEG/TIFF/DNG photos" in v[3] and "RAW originals remain unchanged" in v[3] and
                "JPEG and DNG originals remain unchanged" not in v[3], v)
        rating = subprocess.run(["exiftool", "-s3", "-XMP-xmp:Rating", jpeg], capture_output=True, text=True).stdout.strip()
        c.check("the photo holds the rating before the editor starts", rating == "4" and len(runs(record, 1)) == 1, rating)

        # The album panel: review two raw photos, render, hand on.
        for p in os.listdir(record):
            os.remove(os.path.join(record, p))
        r = session.run(WAIT + """
            await window.__kavroTest.openFolder(args[0]);
            await until(() => document.querySelectorAll('.card[data-path]').length === 2);
            const cards = document.querySelectorAll('.card[data-path]');
            cards[0].click();
            cards[1].dispatchEvent(new MouseEvent('click', {bubbles: true, ctrlKey: true}));
            await new Promise(r => setTimeout(r, 100));
            cards[1].dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: 200, clientY: 200}));
            (await until(() => byText('.file-context button', 'Open in… (2)'))).click();
            (await until(() => q('.workflow-targets button[data-target=pagora]'))).click();
            const panel = await until(() => q('.layout-copies'));
            if (!panel) return q('.workflow-modal [role=alert]')?.textContent ?? 'no panel';
            panel.open = true;
            bridge.openDialog = async () => args[1];
            q('.layout-destination').click();
            await until(() => q('.layout-fields .workflow-path'));
            q('.layout-review').click();
            return 'asked';""", album, dest)
        c.check("layout panel shown", r == {"ok": True, "value": "asked"}, r)
        n = wait_for(session, "document.querySelector('.layout-copies [role=alert]')?.textContent || "
                              "document.querySelectorAll('.layout-review-result .workflow-files li').length")
        c.check("layout review of two photos", n == 2, n)
        shoot_screens("layout-review")
        r = session.run(WAIT + """
            for (const box of document.querySelectorAll('.layout-review-result .consent input')) box.click();
            await new Promise(r => setTimeout(r, 50));
            q('.layout-start').click();
            return 'started';""")
        r = wait_for(session, "document.querySelector('.layout-copies [role=alert]')?.textContent || "
                              "document.querySelector('.layout-report p')?.textContent")
        c.check("working copies rendered", r == "JPEGs generated: 2 · Existing JPEGs verified and reused: 0", r)
        folder = os.path.join(dest, "KAVRO Working JPEGs")
        jpegs = sorted(p for p in os.listdir(folder) if p.endswith(".jpg")) if os.path.isdir(folder) else []
        c.check("working copies exist", len(jpegs) == 2 and all(j.startswith(("r1-", "r2-")) for j in jpegs), jpegs)
        shoot_screens("layout-report")
        r = session.run(WAIT + """
            q('.layout-ready').click();
            await until(() => !q('.layout-copies') && q('.workflow-confirm') && !q('.workflow-confirm').disabled, 15000);
            q('.workflow-confirm').click();
            const receipt = await until(() => q('.workflow-receipt h3'), 15000);
            return receipt ? [receipt.textContent, q('.workflow-receipt .workflow-path')?.textContent ?? ''] : 'no receipt';""")
        ok = r.get("ok") and isinstance(r["value"], list) and r["value"][1].endswith("selection.kavroworkflow")
        c.check("working copies handed on to the album application", ok, r)
        got = runs(record, 1)
        c.check("the album application received the manifest", ok and got == [[r["value"][1]]], got)
    except Exception:  # noqa: BLE001 - any failure is one failed check with its trace
        traceback.print_exc()
        c.check("test ran to the end", False)
    finally:
        close_run(session, driver, home)
    return c.summary()


if __name__ == "__main__":
    sys.exit(main())
