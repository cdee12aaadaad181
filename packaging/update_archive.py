#!/usr/bin/env python3
"""Makes the signed update archive of an installed bundle, and its feed.

  update_archive.py --bundle DIR --key SECRET_KEY --endpoint URL --out DIR
                    [--notes TEXT] [--channel stable|beta]

DIR is an installed bundle (<prefix>/lib/kavro-sorvin, as `cmake --install`
lays it out); its bundle.json gives the version. Written into --out, the
folder published at the endpoint's folder:

  kavro-sorvin-<version>-linux-x86_64.tar.gz   the bundle, under "kavro-sorvin/"
  kavro-sorvin-<version>-linux-x86_64.tar.gz.minisig
  latest.json        the stable feed (a stable release only)
  beta/latest.json   the beta feed (a beta release, and a stable one: beta
                     users are offered the newest of either)

The archive is signed with minisign (prehashed) and its trusted comment names
the version, which the application checks against the version offered.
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
    a = p.parse_args()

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
    channel = a.channel or ("beta" if "-" in version else "stable")

    a.out.mkdir(parents=True, exist_ok=True)
    name = f"kavro-sorvin-{version}-{TARGET}.tar.gz"
    archive = a.out / name
    mtime = int(os.environ.get("SOURCE_DATE_EPOCH", (bundle / "bundle.json").stat().st_mtime))
    archive.write_bytes(make_tar(bundle, mtime))

    signature = a.out / (name + ".minisig")
    signature.unlink(missing_ok=True)
    trusted = f"timestamp:{int(time.time())}\tfile:{name}\tversion:{version}"
    signed = subprocess.run(["minisign", "-S", "-s", a.key, "-m", str(archive), "-x", str(signature), "-t", trusted])
    if signed.returncode != 0 or not signature.is_file():
        archive.unlink(missing_ok=True)
        fail("minisign could not sign the archive")

    folder = a.endpoint.rsplit("/", 1)[0] + "/"
    feed = {"version": version, "platforms": {TARGET: {"url": folder + name,
                                                       "signature": base64.b64encode(signature.read_bytes()).decode()}}}
    if a.notes:
        feed["notes"] = a.notes
    feeds = [a.out / "beta/latest.json"] + ([a.out / "latest.json"] if channel == "stable" else [])
    for path in feeds:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps(feed, indent=2) + "\n")
    print(f"{archive} ({len(archive.read_bytes())} bytes), signed for {version}")
    for path in feeds:
        print(f"{path}: offers {version} at {folder + name}")


if __name__ == "__main__":
    main()
