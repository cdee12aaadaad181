#!/usr/bin/env python3
"""An installed copy updates itself to the next release and keeps working.

  update_test.py --build DIR --version V --next-version W --next-headless PROGRAM --archive-tool TOOL

This build is installed into a temporary prefix (`cmake --install`). The next
release's bundle is this one with the next version's headless program and
bundle.json; TOOL (packaging/update_archive.py, as scripts/release runs it)
makes its signed archive and feed with a minisign key made here. A loopback
HTTPS server (Python's http.server, a certificate made here) serves them. The
installed program, told the test's key, feed and certificate through its test
build's KAVRO_TEST_RELEASE_CONFIG, is updated through the headless driver as
the page does it (update_status, update_check, update_install, restart_app);
then the program in the same prefix is the next version, reads and writes a
JPEG's metadata through the bundle's ExifTool, makes a raw's thumbnail with
the bundle's tessary, and finds the catalogue and its marks as they were; the
old bundle is gone. Before that, signed releases that would not start here (a
program needing a library this system lacks, a bundle without its tools, a
program of another version than its bundle.json) are refused with the copy
unchanged; a second instance started before the update still reads metadata
after it; what a killed install left is swept at the next start. The same update against a read-only prefix is refused
before anything is downloaded or backed up.
"""
import argparse
import base64
import http.server
import json
import os
import queue
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

from steps import check, finish, run

FEED = "/kavrosorvin/updates/latest.json"


class Site:
    """A loopback HTTPS server of a folder that notes every path asked for."""

    def __init__(self, root, cert, key):
        self.requests = []
        site = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kw):
                super().__init__(*args, directory=str(root), **kw)

            def do_GET(self):
                site.requests.append(self.path)
                super().do_GET()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Driver:
    """`kavro-sorvin --headless`, one request at a time, as the page calls it."""

    def __init__(self, argv, env, cwd):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=env, cwd=cwd)
        self.lines = queue.Queue()
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def send(self, cmd, args=None):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": self.next_id, "cmd": cmd, "args": args or {}}) + "\n")
        self.proc.stdin.flush()

    def call(self, cmd, args=None):
        self.send(cmd, args)
        while True:
            # A bound for a program that never answers, not a measure of it.
            line = self.lines.get(timeout=180)
            if line is None:
                return {"ok": False, "error": f"the program ended: {self.proc.stderr.read()}"}
            msg = json.loads(line)
            if msg.get("id") == self.next_id:
                return msg

    def close(self):
        self.proc.stdin.close()
        try:
            return self.proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


def environment(home, release_config):
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_") and not k.startswith("KAVRO_")}
    env.update(HOME=str(home), XDG_DATA_HOME=str(home / "data"), XDG_CACHE_HOME=str(home / "cache"),
               TMPDIR=str(home / "tmp"), KAVRO_TEST_RELEASE_CONFIG=str(release_config))
    (home / "tmp").mkdir(parents=True, exist_ok=True)
    return env


def backups(home):
    folder = home / "data/com.kavro.sorvin/backups"
    return sorted(p.name for p in folder.glob("*.sqlite")) if folder.is_dir() else []


def install(build, prefix, strip=False):
    done = run(["cmake", "--install", str(build), "--prefix", str(prefix)] + (["--strip"] if strip else []))
    if not check(done.returncode == 0, f"cmake --install into {prefix.name}"):
        print(done.stdout, done.stderr)
        return False
    return True


def next_release(build, work, next_version, next_headless, tool, key, endpoint, site, spoil=None, what="next release"):
    """The next release's archive and feed, made as scripts/release makes them;
    `spoil` changes the bundle first (a release that must be refused)."""
    stage = work / "next"
    # Stripped, as scripts/release installs it (an archive stays well inside the download cap).
    if not stage.is_dir() and not install(build, stage, strip=True):
        return False
    bundle = work / "next-bundle"
    shutil.rmtree(bundle, ignore_errors=True)
    shutil.copytree(stage / "lib/kavro-sorvin", bundle, symlinks=True)
    shutil.copy2(next_headless, bundle / "kavro-sorvin-headless")
    run(["strip", str(bundle / "kavro-sorvin-headless")])
    info = json.loads((bundle / "bundle.json").read_text())
    info["version"] = next_version
    (bundle / "bundle.json").write_text(json.dumps(info, indent=2) + "\n")
    if spoil:
        spoil(bundle)
    made = run([sys.executable, str(tool), "--bundle", str(bundle), "--key", str(key), "--endpoint", endpoint,
                "--out", str(site / "kavrosorvin/updates"), "--notes", "Next release.", "--share", str(stage / "share")])
    return check(made.returncode == 0, f"{what}: archive and feed made: {made.stdout.strip()} {made.stderr.strip()}")


def program_needing_a_missing_library(work):
    """A program linked against a library this system does not have (made
    here, then removed), as a later release linking one more library is."""
    lib = work / "missing-lib"
    lib.mkdir(exist_ok=True)
    (lib / "gone.c").write_text("int kavro_gone(void) { return 0; }\n")
    (lib / "main.c").write_text("int kavro_gone(void);\nint main(void) { return kavro_gone(); }\n")
    made = run(["cc", "-shared", "-fPIC", "-o", str(lib / "libkavro-gone.so.1"), str(lib / "gone.c")])
    if made.returncode == 0:
        made = run(["cc", "-o", str(lib / "program"), str(lib / "main.c"), str(lib / "libkavro-gone.so.1")])
    (lib / "libkavro-gone.so.1").unlink(missing_ok=True)
    return lib / "program" if check(made.returncode == 0, f"a program needing a missing library made {made.stderr}") else None


def read_only(argv):
    """argv run with the prefix mounted read-only, as a system's installation is (a user and mount
    namespace of its own); None where this machine does not allow that."""
    # The probe makes the same read-only mount: some machines allow the
    # namespace but not the mount in it.
    wrap = ["unshare", "-r", "-m", "sh", "-c",
            'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" "$0" && exec "$@"']
    probe = run(wrap + [argv[0], "true"])
    if probe.returncode == 0:
        return wrap + argv
    return None


def test_update(build, work, version, next_version, next_headless, tool):
    key, pub = work / "release.key", work / "release.pub"
    made = run(["minisign", "-G", "-W", "-s", str(key), "-p", str(pub)])
    if not check(made.returncode == 0, "test signing key made"):
        print(made.stderr)
        return
    cert, cert_key = work / "cert.pem", work / "cert.key"
    made = run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", str(cert_key), "-out", str(cert), "-days", "2", "-subj", "/CN=127.0.0.1",
                "-addext", "subjectAltName=IP:127.0.0.1", "-addext", "basicConstraints=critical,CA:TRUE"])
    if not check(made.returncode == 0, "loopback certificate made"):
        print(made.stderr)
        return
    root = work / "site"
    root.mkdir()
    site = Site(root, cert, cert_key)
    try:
        endpoint = f"https://127.0.0.1:{site.port}{FEED}"
        release_config = work / "release.json"
        release_config.write_text(json.dumps({"updaterPublicKey": base64.b64encode(pub.read_bytes()).decode(),
                                              "updaterEndpoint": endpoint, "updaterCaFile": str(cert)}))
        def release(spoil=None, what="next release"):
            return next_release(build, work, next_version, next_headless, tool, key, endpoint, root, spoil, what)

        channel = "beta" if "-beta." in version else "stable"  # the page's choice for this version
        user_install(build, work, version, next_version, release_config, site, channel, release)
        if not release():
            return
        system_install(build, work, next_version, release_config, site, channel)
        archive_install(work, root / f"kavrosorvin/updates/kavro-sorvin-{next_version}-linux-x86_64.tar.gz",
                        next_version, release_config)
    finally:
        site.close()


def refused_releases(d, prefix, home, next_version, channel, release, work):
    """Signed releases that would not start here are refused before the swap,
    the copy unchanged."""
    bundle = prefix / "lib/kavro-sorvin"
    missing = program_needing_a_missing_library(work)
    spoilt = [("a program needing a library this system lacks",
               lambda b: shutil.copy2(missing, b / "kavro-sorvin-window"), "UPDATE_INCOMPATIBLE_SYSTEM_OR_CATALOG"),
              ("a bundle without its raw tool and ExifTool",
               lambda b: ((b / "native/tessary").unlink(), shutil.rmtree(b / "exiftool")), "UPDATE_INCOMPATIBLE_BUNDLE"),
              ("a bundle whose program is another version than its bundle.json",
               lambda b: shutil.copy2(work / "next/lib/kavro-sorvin/kavro-sorvin-headless", b / "kavro-sorvin-headless"),
               "UPDATE_INCOMPATIBLE_BUNDLE")]
    for what, spoil, code in spoilt:
        if (what.startswith("a program needing") and missing is None) or not release(spoil, what):
            continue
        before = (bundle / "kavro-sorvin-headless").stat().st_ino
        refused = d.call("update_install", {"channel": channel, "version": next_version})
        check(refused.get("ok") is False and refused.get("error") == code, f"{what}: refused with {code}: {refused}")
        check((bundle / "kavro-sorvin-headless").stat().st_ino == before and
              json.loads((bundle / "bundle.json").read_text()).get("version") != next_version,
              f"{what}: the installed copy is unchanged")
        check(sorted(p.name for p in (prefix / "lib").iterdir()) == ["kavro-sorvin"], f"{what}: no staging folder left")
        check(list((home / "tmp").iterdir()) == [], f"{what}: no temporary archive left")


def user_install(build, work, version, next_version, release_config, site, channel, release):
    prefix = work / "prefix"
    if not install(build, prefix):
        return
    launcher = prefix / "bin/kavro-sorvin"
    bundle = prefix / "lib/kavro-sorvin"
    home = work / "home"
    photos = home / "photos"
    photos.mkdir(parents=True)
    made = run([str(build / "tests/make_dng"), "jpeg", str(photos / "shot.dng"), str(photos / "shot.jpg")])
    if not check(made.returncode == 0, "fixture DNG and JPEG made"):
        print(made.stderr)
        return
    dng, jpg = str(photos / "shot.dng"), str(photos / "shot.jpg")
    env = environment(home, release_config)
    old_program = (bundle / "kavro-sorvin-headless").stat().st_ino

    # Version N: a photographer's marks, then the update as the page runs it.
    d = Driver([str(launcher), "--headless"], env, home)
    marks = [{"path": jpg, "rating": 4, "label": "red", "pick": 1}, {"path": dng, "rating": 2, "label": "none", "pick": 0}]
    check(d.call("save_marks", {"marks": marks}).get("ok") is True, "marks saved by version N")
    status = d.call("update_status")
    check(status.get("value") == {"configured": True, "installation": "user"},
          f"a user installation says it can update itself: {status}")
    refused_releases(d, prefix, home, next_version, channel, release, work)
    if not release():
        return
    offered = d.call("update_check", {"channel": channel})
    check(offered.get("value") == {"body": "Next release.", "version": next_version}, f"{next_version} offered: {offered}")
    # A second instance, running since before the update, keeps its tools.
    other = Driver([str(launcher), "--headless"], env, home)
    check(other.call("roots").get("ok") is True, "a second instance of version N runs")
    installed = d.call("update_install", {"channel": channel, "version": next_version})
    check(installed.get("ok") is True, f"update installed: {installed}")
    d.send("restart_app")  # answered by the program's end, as in the window
    check(d.close() == 0, "version N ended when asked to restart")
    check(len(backups(home)) >= 1, f"a catalogue backup made before the install: {backups(home)}")
    row = other.call("metadata_inspect", {"path": jpg})
    check(row.get("ok") is True, f"the second instance reads metadata with the updated bundle's ExifTool: {row}")
    check(other.close() == 0, "the second instance ended")

    # What a killed install leaves is swept at the next start; a live
    # install's (locked) is not.
    dead = prefix / "lib/.kavro-update-Dead01"
    (dead / "kavro-sorvin/native").mkdir(parents=True)
    (dead / "kavro-sorvin/native/tessary").write_bytes(b"x" * 4096)
    (home / "tmp/kavro-update-Dead02").write_bytes(b"archive")
    live = home / "tmp/kavro-update-Live03"
    live.write_bytes(b"archive")
    # In a session of its own, so that ending it ends the sleeper it started too.
    holder = subprocess.Popen(["flock", str(live), "sleep", "600"], start_new_session=True)
    while run(["flock", "-n", str(live), "true"]).returncode == 0:  # until the holder has it
        threading.Event().wait(0.05)

    # The prefix now holds the next version, and only it.
    done = run([str(launcher), "--version"], env=env)
    check(done.returncode == 0 and done.stdout.strip() == f"kavro-sorvin {next_version}",
          f"the same prefix runs {next_version}: {done.stdout.strip()} {done.stderr.strip()}")
    check(json.loads((bundle / "bundle.json").read_text()).get("version") == next_version, "bundle.json names it")
    check(sorted(p.name for p in (prefix / "lib").iterdir()) == sorted(["kavro-sorvin", dead.name]),
          "no staging folder or old bundle left (but the one made for the sweep)")
    check((bundle / "kavro-sorvin-headless").stat().st_ino != old_program, "the old bundle's program is gone")
    check(not any(p.is_symlink() and os.readlink(p).startswith("/") for p in bundle.rglob("*")),
          "nothing in the bundle points outside it")

    d = Driver([str(launcher), "--headless"], env, home)
    loaded = d.call("load_marks", {"paths": [jpg, dng]})
    check(not dead.exists() and not (home / "tmp/kavro-update-Dead02").exists() and live.exists(),
          f"leftovers of a killed install swept at start, a live one kept: {sorted(p.name for p in (home / 'tmp').iterdir())}")
    os.killpg(holder.pid, signal.SIGKILL)
    holder.wait()
    got = sorted(((m["path"], m["rating"], m["label"], m["pick"]) for m in loaded.get("value") or []))
    check(got == sorted((m["path"], m["rating"], m["label"], m["pick"]) for m in marks),
          f"the catalogue and its marks survived: {loaded}")
    thumb = d.call("thumbnail", {"path": dng, "size": 400})
    ok = thumb.get("ok") is True and Path(thumb.get("value", "")).is_file()
    if check(ok, f"thumbnail of the raw: {thumb}"):
        info = json.loads(Path(thumb["value"]).with_suffix(".json").read_text())
        check(str(info.get("engine", "")).startswith("LibRaw "), f"made by the bundle's tessary: {info}")
    row = d.call("metadata_inspect", {"path": jpg})
    if check(row.get("ok") is True, f"metadata_inspect of the JPEG through the bundle's ExifTool: {row}"):
        applied = d.call("metadata_apply", {"row": row["value"], "direction": "write", "allowEmbedded": True})
        check(applied.get("ok") is True and applied["value"].get("state") == "synced",
              f"metadata_apply wrote the JPEG's rating: {applied}")
        read = run(["exiftool", "-s3", "-XMP-xmp:Rating", jpg])
        check(read.stdout.strip() == "4", f"the JPEG's XMP rating is 4: {read.stdout.strip()} {read.stderr.strip()}")
    check(d.close() == 0, f"version {next_version} ended")


def archive_install(work, archive, version, release_config):
    """A user installs the published archive with its install step, as the
    README says; the copy runs, is in the menu, updates itself, and its own
    uninstall removes it again."""
    home = work / "home-archive"
    (home / "Downloads").mkdir(parents=True)
    env = environment(home, release_config)
    done = run(["tar", "-xzf", str(archive), "-C", str(home / "Downloads")])
    if not check(done.returncode == 0, f"the published archive unpacks: {done.stderr.strip()}"):
        return
    done = run([str(home / "Downloads/kavro-sorvin/install")], env=env, cwd=home)
    if not check(done.returncode == 0, f"kavro-sorvin/install: {done.stdout.strip()} {done.stderr.strip()}"):
        return
    local = home / ".local"
    launcher = local / "bin/kavro-sorvin"
    done = run([str(launcher), "--version"], env=env)
    check(done.stdout.strip() == f"kavro-sorvin {version}", f"~/.local/bin/kavro-sorvin runs {version}: {done.stdout.strip()} {done.stderr.strip()}")
    entry = (local / "share/applications/com.kavro.sorvin.desktop").read_text()
    check(f"\nExec={launcher}\n" in entry and f"\nTryExec={launcher}\n" in entry, f"the desktop entry starts it: {entry}")
    check((local / "share/icons/hicolor/scalable/apps/com.kavro.sorvin.svg").is_file(), "its icon is installed")
    d = Driver([str(launcher), "--headless"], env, home)
    status = d.call("update_status")
    check(status.get("value") == {"configured": True, "installation": "user"}, f"the user's copy updates itself: {status}")
    check(d.close() == 0, "the user's copy ended")
    done = run([str(local / "lib/kavro-sorvin/uninstall")], env=env, cwd=home)
    left = sorted(str(p.relative_to(home)) for p in local.rglob("*")) if local.exists() else []
    check(done.returncode == 0 and left == [], f"its uninstall removes it all: {done.stderr.strip()} {left}")


def system_install(build, work, next_version, release_config, site, channel):
    prefix = work / "system"
    if not install(build, prefix):
        return
    home = work / "home-system"
    home.mkdir()
    argv = read_only([str(prefix), str(prefix / "bin/kavro-sorvin"), "--headless"])
    folders = []
    if argv is None and os.geteuid() != 0:
        # No namespace for the mount: the installation's folders are made
        # read-only instead (which root would not notice).
        folders = [prefix] + [p for p in prefix.rglob("*") if p.is_dir() and not p.is_symlink()]
        for folder in folders:
            folder.chmod(0o555)
        argv = [str(prefix / "bin/kavro-sorvin"), "--headless"]
    if argv is None:
        print("skipped: the read-only installation (no user namespace for a read-only mount, and run as root)")
        return
    try:
        refused_early(prefix, home, argv, next_version, release_config, site, channel)
    finally:
        for folder in folders:
            folder.chmod(0o755)


def refused_early(prefix, home, argv, next_version, release_config, site, channel):
    before = len(site.requests)
    d = Driver(argv, environment(home, release_config), home)
    status = d.call("update_status")
    check(status.get("value") == {"configured": True, "installation": "system"},
          f"a read-only installation says the system updates it: {status}")
    refused = d.call("update_install", {"channel": channel, "version": next_version})
    check(refused == {"id": d.next_id, "ok": False, "error": "UPDATE_INSTALL_FAILED"},
          f"the update of a read-only installation is refused: {refused}")
    check(d.close() == 0, "the program ended")
    check(site.requests[before:] == [], f"nothing was downloaded, not even the feed: {site.requests[before:]}")
    check(backups(home) == [], f"no catalogue backup was made: {backups(home)}")
    meta = json.loads((prefix / "lib/kavro-sorvin/bundle.json").read_text())
    check(meta.get("version") != next_version, "the installation is unchanged")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--version", required=True)
    p.add_argument("--next-version", required=True)
    p.add_argument("--next-headless", required=True)
    p.add_argument("--archive-tool", required=True)
    a = p.parse_args()
    work = Path(tempfile.mkdtemp(prefix="kavro-update-"))
    try:
        test_update(Path(a.build).resolve(), work, a.version, a.next_version, Path(a.next_headless), Path(a.archive_tool))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
