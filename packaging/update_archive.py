#!/usr/bin/env python3
"""Makes the signed update archive of an installed bundle, and its feed.

  update_archive.py --bundle DIR --key SECRET_KEY --endpoint URL --out DIR
                    [--notes TEXT] [--channel stable|beta] [--share DIR]
                    [--password-stdin]

DIR is an installed bundle (<prefix>/lib/kavro-sorvin, as `cmake --install`
lays it out); its bundle.json gives the version. Written into --out, the
folder published at the endpoint's folder:

  kavro-sorvin-<version>-linux-x86_64.tar.gz   the bundle, under "kavro-sorvin/"
  kavro-sorvin-<version>-linux-x86_64.tar.gz.minisig
  latest.json        the stable feed (a stable release only)
  beta/latest.json   the beta feed (a beta release, and a stable one: beta
                     users are offered the newest of either)

A feed already in --out that offers a newer version is kept: a stable
release never takes back a newer beta from the beta feed (--out is the
published folder, or a copy of it).

With --share (the installation's share folder), the bundle is first made
installable by a user as it is: its desktop entry, icons, metainfo, manual
page and documents go to share/ in it, the install step
(packaging/install-for-user) to install and scripts/uninstall to uninstall.
The same archive then serves the updater and a user's first install.

The archive is signed with minisign (prehashed) and its trusted comment names
the version, which the application checks against the version offered; with
--password-stdin the key's password is the first line of standard input.
--endpoint is the stable feed's https URL, as the program was built with
(KAVRO_UPDATER_ENDPOINT); the archive is offered beside it, on its origin.
The archive holds what the application's updater accepts and nothing else:
folders, regular files and links that stay inside the bundle.
"""
import argparse
import base64
import gzip
import io
import json
import os
import stat
import subprocess
import sys
import re
import shutil
import tarfile
import time
from pathlib import Path, PurePosixPath
from urllib.parse import urlsplit

TOP = "kavro-sorvin"
TARGET = "linux-x86_64"
IDENTIFIER = "com.kavro.sorvin"
PROGRAMS = ["kavro-sorvin", "kavro-sorvin-window", "kavro-sorvin-headless"]


def fail(text):
    print(f"update_archive: {text}", file=sys.stderr)
    sys.exit(1)


def stays_inside(link, target):
    """The link's target, read from the link's own folder, stays in the bundle."""
    if target.startswith("/"):
        return False
    at = list(PurePosixPath(link).parent.parts)
    for part in target.split("/"):
        if part in ("", "."):
            continue
        if part == "..":
            if not at:
                return False
            at.pop()
        else:
            at.append(part)
    return True


HERE = Path(__file__).resolve().parent


def version_key(text):
    """Semantic-version precedence: None for a text that is none."""
    m = re.fullmatch(r"(\d+)\.(\d+)\.(\d+)(?:-([0-9A-Za-z.-]+))?(?:\+[0-9A-Za-z.-]+)?", text or "")
    if not m:
        return None
    core = tuple(int(x) for x in m.groups()[:3])
    if m.group(4) is None:
        return core + ((1,),)  # a release comes after its pre-releases
    ids = tuple((0, int(i), "") if i.isdigit() else (1, 0, i) for i in m.group(4).split("."))
    return core + ((0,) + ids,)


def offers_newer(feed, version):
    """The feed file exists and offers a version newer than `version`."""
    try:
        offered = json.loads(feed.read_text()).get("version")
    except (OSError, ValueError, AttributeError):
        return False
    mine, theirs = version_key(version), version_key(offered)
    return mine is not None and theirs is not None and theirs > mine


def feed_paths(out, version, channel):
    """The feeds this release is written to: beta/latest.json always, latest.json
    for a stable one; a feed that offers a newer version is left alone."""
    wanted = [out / "beta/latest.json"] + ([out / "latest.json"] if channel == "stable" else [])
    return [p for p in wanted if not offers_newer(p, version)], [p for p in wanted if offers_newer(p, version)]


def add_install_step(bundle, share):
    """The user's install step and what it installs, inside the bundle."""
    target = bundle / "share"
    shutil.rmtree(target, ignore_errors=True)
    target.mkdir()
    for part in ("applications", "icons", "metainfo", "man", "doc"):
        if (share / part).is_dir():
            shutil.copytree(share / part, target / part, symlinks=True)
    if not (target / "applications/com.kavro.sorvin.desktop").is_file():
        fail(f"{share} holds no desktop entry")
    for name, source in (("install", HERE / "install-for-user"), ("uninstall", HERE.parent / "scripts/uninstall")):
        shutil.copyfile(source, bundle / name)
        os.chmod(bundle / name, 0o755)


def members(bundle):
    """(relative path, lstat) of everything in the bundle, folders first, by name."""
    out = []
    for root, dirs, files in os.walk(bundle):
        dirs.sort()
        for name in dirs + sorted(files):
            path = Path(root) / name
            out.append((path.relative_to(bundle).as_posix(), path.lstat()))
    return sorted(out, key=lambda m: m[0])


def make_tar(bundle, mtime):
    raw = io.BytesIO()
    # No name or time in the gzip header: the same bundle gives the same bytes.
    with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0) as gz:
        with tarfile.open(fileobj=gz, mode="w", format=tarfile.PAX_FORMAT) as tar:
            def entry(name, kind, mode, size=0, link=""):
                info = tarfile.TarInfo(name)
                info.type, info.mode, info.size, info.linkname = kind, mode, size, link
                info.mtime, info.uid, info.gid, info.uname, info.gname = mtime, 0, 0, "", ""
                return info

            tar.addfile(entry(TOP, tarfile.DIRTYPE, 0o755))
            for rel, st in members(bundle):
                name = f"{TOP}/{rel}"
                if stat.S_ISDIR(st.st_mode):
                    tar.addfile(entry(name, tarfile.DIRTYPE, 0o755))
                elif stat.S_ISLNK(st.st_mode):
                    target = os.readlink(bundle / rel)
                    if not stays_inside(rel, target):
                        fail(f"{rel} links to {target}, outside the bundle")
                    tar.addfile(entry(name, tarfile.SYMTYPE, 0o777, link=target))
                elif stat.S_ISREG(st.st_mode):
                    mode = 0o755 if st.st_mode & 0o111 else 0o644
                    with open(bundle / rel, "rb") as f:
                        tar.addfile(entry(name, tarfile.REGTYPE, mode, size=st.st_size), f)
                else:
                    fail(f"{rel} is neither a file, a folder nor a link")
    return raw.getvalue()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bundle", required=True, type=Path)
    p.add_argument("--key", required=True, help="minisign secret key file")
    p.add_argument("--endpoint", required=True, help="https URL of the stable feed")
    p.add_argument("--out", required=True, type=Path)
    p.add_argument("--notes", default=None)
    p.add_argument("--channel", choices=["stable", "beta"], default=None)
    p.add_argument("--share", type=Path, default=None, help="the installation's share folder")
    p.add_argument("--password-stdin", action="store_true")
    a = p.parse_args()
    password = sys.stdin.readline() if a.password_stdin else None

    bundle = a.bundle.resolve()
    try:
        info = json.loads((bundle / "bundle.json").read_text())
    except (OSError, ValueError) as e:
        fail(f"{bundle}/bundle.json: {e}")
    version = info.get("version")
    if info.get("identifier") != IDENTIFIER or not isinstance(version, str) or not version:
        fail(f"{bundle}/bundle.json names no {IDENTIFIER} version")
    for program in PROGRAMS:
        path = bundle / program
        if not path.is_file() or path.is_symlink() or not os.access(path, os.X_OK):
            fail(f"the bundle has no program {program}")
    endpoint = urlsplit(a.endpoint)
    if endpoint.scheme != "https" or not endpoint.netloc or endpoint.query or endpoint.fragment:
        fail(f"the endpoint is not an https URL without query: {a.endpoint}")
    # The program reads the stable feed at the endpoint and the beta feed
    # beside it; both are written as latest.json.
    if not endpoint.path.endswith("/latest.json"):
        fail(f"the endpoint must name the stable feed, .../latest.json: {a.endpoint}")
    channel = a.channel or ("beta" if "-" in version else "stable")
    if a.share:
        add_install_step(bundle, a.share)

    a.out.mkdir(parents=True, exist_ok=True)
    name = f"kavro-sorvin-{version}-{TARGET}.tar.gz"
    archive = a.out / name
    mtime = int(os.environ.get("SOURCE_DATE_EPOCH", (bundle / "bundle.json").stat().st_mtime))
    archive.write_bytes(make_tar(bundle, mtime))

    signature = a.out / (name + ".minisig")
    signature.unlink(missing_ok=True)
    trusted = f"timestamp:{int(time.time())}\tfile:{name}\tversion:{version}"
    signed = subprocess.run(["minisign", "-S", "-s", a.key, "-m", str(archive), "-x", str(signature), "-t", trusted],
                            input=password, text=True, stdout=subprocess.DEVNULL if password else None)
    if signed.returncode != 0 or not signature.is_file():
        archive.unlink(missing_ok=True)
        fail("minisign could not sign the archive")

    folder = a.endpoint.rsplit("/", 1)[0] + "/"
    feed = {"version": version, "platforms": {TARGET: {"url": folder + name,
                                                       "signature": base64.b64encode(signature.read_bytes()).decode()}}}
    if a.notes:
        feed["notes"] = a.notes
    feeds, kept = feed_paths(a.out, version, channel)
    for path in feeds:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps(feed, indent=2) + "\n")
    print(f"{archive} ({len(archive.read_bytes())} bytes), signed for {version}")
    for path in feeds:
        print(f"{path}: offers {version} at {folder + name}")
    for path in kept:
        print(f"{path}: kept, it offers a newer version")


if __name__ == "__main__":
    main()
