#!/usr/bin/env python3
"""What a release publishes, on a small stand-in bundle.

  release_test.py --archive-tool TOOL

TOOL (packaging/update_archive.py, as scripts/release runs it) is run for a
beta, then an older stable, then a newer stable release into one published
folder: each feed offers the newest release of its channel, and a stable
release never takes back a newer beta. An endpoint that is not a latest.json
is refused. With --share the archive carries the user's install step and what
it installs.
"""
import argparse
import json
import shutil
import sys
import tarfile
import tempfile
from pathlib import Path

from steps import check, finish, run

ENDPOINT = "https://updates.example.org/kavrosorvin/updates/latest.json"


def bundle(work, version):
    b = work / f"bundle-{version}"
    shutil.rmtree(b, ignore_errors=True)
    b.mkdir()
    (b / "bundle.json").write_text(json.dumps({"identifier": "com.kavro.sorvin", "version": version}))
    for program in ("kavro-sorvin", "kavro-sorvin-window", "kavro-sorvin-headless"):
        (b / program).write_text("#!/bin/sh\n")
        (b / program).chmod(0o755)
    return b


def offered(out, feed):
    path = out / feed
    return json.loads(path.read_text())["version"] if path.is_file() else None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--archive-tool", required=True)
    a = p.parse_args()
    work = Path(tempfile.mkdtemp(prefix="kavro-release-test-"))
    try:
        key = work / "release.key"
        made = run(["minisign", "-G", "-W", "-s", str(key), "-p", str(work / "release.pub")])
        if not check(made.returncode == 0, "test signing key made"):
            return
        out = work / "published"

        def release(version, endpoint=ENDPOINT, extra=()):
            return run([sys.executable, a.archive_tool, "--bundle", str(bundle(work, version)), "--key", str(key),
                        "--endpoint", endpoint, "--out", str(out)] + list(extra))

        steps = [("1.3.0-beta.1", "1.3.0-beta.1", None),   # a beta: the beta feed only
                 ("1.2.0", "1.3.0-beta.1", "1.2.0"),        # an older stable keeps the newer beta
                 ("1.3.0", "1.3.0", "1.3.0")]               # a newer stable: both feeds
        for version, beta, stable in steps:
            done = release(version)
            check(done.returncode == 0, f"release {version} made {done.stderr.strip()}")
            got = (offered(out, "beta/latest.json"), offered(out, "latest.json"))
            check(got == (beta, stable), f"after {version}: beta feed offers {beta}, stable feed {stable}: {got}")
        feed = json.loads((out / "latest.json").read_text())
        url = feed["platforms"]["linux-x86_64"]["url"]
        check(url == "https://updates.example.org/kavrosorvin/updates/kavro-sorvin-1.3.0-linux-x86_64.tar.gz",
              f"the archive is offered beside the feed: {url}")

        for endpoint in ("https://updates.example.org/kavrosorvin/updates/", "https://updates.example.org/feed.json"):
            done = release("1.4.0", endpoint)
            check(done.returncode != 0 and "latest.json" in done.stderr, f"endpoint {endpoint} refused: {done.stderr.strip()}")
        check(offered(out, "latest.json") == "1.3.0", "nothing published by a refused release")

        share = work / "share"
        (share / "applications").mkdir(parents=True)
        (share / "applications/com.kavro.sorvin.desktop").write_text("[Desktop Entry]\nExec=/stage/bin/kavro-sorvin\n")
        (share / "icons/hicolor/48x48/apps").mkdir(parents=True)
        (share / "icons/hicolor/48x48/apps/com.kavro.sorvin.png").write_bytes(b"png")
        done = release("1.4.0", extra=("--share", str(share)))
        check(done.returncode == 0, f"release with the user's install step made {done.stderr.strip()}")
        with tarfile.open(out / "kavro-sorvin-1.4.0-linux-x86_64.tar.gz") as tar:
            names = set(tar.getnames())
            modes = {m.name: m.mode for m in tar.getmembers()}
        for name in ("kavro-sorvin/install", "kavro-sorvin/uninstall", "kavro-sorvin/share/applications/com.kavro.sorvin.desktop",
                     "kavro-sorvin/share/icons/hicolor/48x48/apps/com.kavro.sorvin.png"):
            check(name in names, f"the archive holds {name}")
        check(modes.get("kavro-sorvin/install") == 0o755, "the install step is executable")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
