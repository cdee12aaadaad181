#!/usr/bin/env python3
"""The installed application, as a user gets it.

  install_test.py prefix  --build DIR --version V  cmake --install into a temporary prefix:
      bundle layout, launcher, desktop entry, icons, metainfo (validated with
      desktop-file-validate and appstreamcli), and the installed program run
      --headless: roots, thumbnails made with the installed preview tools and
      embedded metadata read with the bundle's ExifTool script; nothing in the
      bundle points outside it; --version and --help print without a window;
      the programs carry Debian's hardening; scripts/uninstall leaves nothing
      behind, not even an empty folder.
  install_test.py package --build DIR --version V  the Debian package: holds the bundle,
      entry, icons, manual page, copyright and changelog; its dependencies are
      runtime packages, never -dev.
"""
import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

from steps import check, finish, run

ID = "com.kavro.sorvin"
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256, 512]


def png_size(path):
    head = Path(path).read_bytes()[:24]
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", head[16:24])


def desktop_entry(text):
    entry = {}
    for line in text.splitlines():
        if "=" in line and not line.startswith("#"):
            k, v = line.split("=", 1)
            entry[k.strip()] = v.strip()
    return entry


def headless(program, requests, home):
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env.update(HOME=str(home), XDG_DATA_HOME=str(home / "data"), XDG_CACHE_HOME=str(home / "cache"))
    lines = "".join(json.dumps(r) + "\n" for r in requests)
    done = subprocess.run([str(program), "--headless"], input=lines, capture_output=True, text=True,
                          env=env, timeout=120, cwd=home)
    replies = {}
    for line in done.stdout.splitlines():
        msg = json.loads(line)
        if "id" in msg:
            replies[msg["id"]] = msg
    return done, replies


def test_prefix(build, work, version):
    prefix = work / "prefix"
    done = run(["cmake", "--install", str(build), "--prefix", str(prefix)])
    if not check(done.returncode == 0, "cmake --install into a temporary prefix"):
        print(done.stdout, done.stderr)
        return
    installed = [line for line in (build / "install_manifest.txt").read_text().splitlines() if line]
    bundle = prefix / "lib/kavro-sorvin"
    launcher = prefix / "bin/kavro-sorvin"

    # The bundle and its launcher.
    check(launcher.is_symlink() and launcher.resolve() == (bundle / "kavro-sorvin").resolve(),
          "bin/kavro-sorvin starts the bundle's program")
    for tool in ["kavro-sorvin", "kavro-sorvin-window", "kavro-sorvin-headless", "native/tessary", "native/glimmet"]:
        check(os.access(bundle / tool, os.X_OK) and not (bundle / tool).is_symlink(), f"bundle holds {tool}")
    script = bundle / "exiftool/exiftool"
    check(script.is_file() and not script.is_symlink() and os.access(script, os.X_OK), "bundle holds exiftool/exiftool")
    outside = [str(p.relative_to(bundle)) for p in bundle.rglob("*")
               if p.is_symlink() and (os.readlink(p).startswith("/") or ".." in os.readlink(p))]
    check(not outside, f"nothing in the bundle points outside it: {outside}")
    meta = json.loads((bundle / "bundle.json").read_text())
    check(meta.get("identifier") == ID and meta.get("version") == version and meta.get("executable") == "kavro-sorvin",
          f"bundle.json names {ID} {version}")

    # Desktop entry, icons, metainfo.
    entry_path = prefix / f"share/applications/{ID}.desktop"
    v = run(["desktop-file-validate", str(entry_path)])
    check(v.returncode == 0 and not v.stdout.strip(), "desktop-file-validate: " + (v.stdout + v.stderr).strip())
    entry = desktop_entry(entry_path.read_text())
    check(entry.get("Exec") == str(launcher) and entry.get("Icon") == ID
          and entry.get("Categories") == "Graphics;Photography;Viewer;", "desktop entry starts the launcher")
    # The window's app id (Wayland) and class (X11) are the entry's own name.
    check(entry.get("StartupWMClass") == ID, "desktop entry names the window's app id")
    for size in ICON_SIZES:
        png = prefix / f"share/icons/hicolor/{size}x{size}/apps/{ID}.png"
        check(png.exists() and png_size(png) == (size, size), f"icon {size}x{size}")
    check((prefix / f"share/icons/hicolor/scalable/apps/{ID}.svg").exists(), "scalable icon")
    for doc in ["share/doc/kavro-sorvin/copyright", "share/doc/kavro-sorvin/changelog.gz", "share/man/man1/kavro-sorvin.1.gz"]:
        check((prefix / doc).is_file(), f"installs {doc}")
    meta_text = (prefix / f"share/metainfo/{ID}.metainfo.xml").read_text()
    check(f'<release version="{version}"' in meta_text and "example" not in meta_text,
          "the metainfo names this release and no placeholder address")
    a = run(["appstreamcli", "validate", "--no-net", str(prefix / f"share/metainfo/{ID}.metainfo.xml")])
    check(a.returncode == 0, "appstreamcli validate: " + (a.stdout + a.stderr).strip().splitlines()[-1])

    # --version and --help print and end without a display.
    quiet = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    v = run([str(launcher), "--version"], env=quiet, timeout=60)
    check(v.returncode == 0 and v.stdout == f"kavro-sorvin {version}\n", f"--version: {v.stdout!r} {v.stderr!r}")
    h = run([str(launcher), "--help"], env=quiet, timeout=60)
    check(h.returncode == 0 and "--headless" in h.stdout and "--version" in h.stdout, f"--help: {h.stdout!r} {h.stderr!r}")

    # Debian's hardening: relocations read-only and bound at start-up, fortified calls.
    for program in ["kavro-sorvin-window", "kavro-sorvin-headless", "native/tessary", "native/glimmet"]:
        dynamic = run(["readelf", "-d", "-W", str(bundle / program)]).stdout
        check("BIND_NOW" in dynamic or "Flags: NOW" in dynamic, f"{program} is linked with -z now")
        check("GNU_RELRO" in run(["readelf", "-l", "-W", str(bundle / program)]).stdout, f"{program} has RELRO")
    symbols = run(["readelf", "--dyn-syms", "-W", str(bundle / "kavro-sorvin-headless")]).stdout
    check("_chk@" in symbols, "the headless program calls the fortified C library functions")

    # The installed program finds its resources folder inside the bundle.
    home = work / "home"
    photos = home / "photos"
    photos.mkdir(parents=True)
    made = run([str(build / "tests/make_dng"), "jpeg", str(photos / "shot.dng"), str(photos / "shot.jpg")])
    if not check(made.returncode == 0, "fixture DNG and JPEG made"):
        print(made.stderr)
        return
    dng, jpg = str(photos / "shot.dng"), str(photos / "shot.jpg")
    done, replies = headless(launcher, [
        {"id": 1, "cmd": "roots", "args": {}},
        {"id": 2, "cmd": "thumbnail", "args": {"path": dng, "size": 400}},
        {"id": 3, "cmd": "thumbnail", "args": {"path": jpg, "size": 400}},
        {"id": 4, "cmd": "metadata_inspect", "args": {"path": jpg}},
    ], home)
    check(done.returncode == 0, f"installed program ran --headless (status {done.returncode}) {done.stderr.strip()}")
    check(replies.get(1, {}).get("ok") is True and isinstance(replies[1].get("value"), list), "roots answered")
    for rid, name in [(2, "DNG"), (3, "JPEG")]:
        r = replies.get(rid, {})
        ok = r.get("ok") is True and Path(r.get("value", "")).is_file()
        ok = ok and str(home / "cache") in r["value"]
        check(ok, f"thumbnail of the {name}: {r}")
    if replies.get(2, {}).get("ok"):
        info = json.loads(Path(replies[2]["value"]).with_suffix(".json").read_text())
        check(str(info.get("engine", "")).startswith("LibRaw "), f"the DNG's preview came from the installed tessary: {info}")
    r = replies.get(4, {})
    check(r.get("ok") is True, f"embedded metadata read through the bundle's ExifTool script: {r}")

    # Without Debian's ExifTool the script says what is missing (a copy of it
    # pointed at a path that does not exist stands in for the missing package).
    missing = work / "exiftool-missing"
    missing.write_text(script.read_text().replace("'/usr/bin/exiftool'", "'/nonexistent/exiftool'"))
    m = run(["/usr/bin/perl", str(missing), "-ver"])
    check(m.returncode != 0 and "ExifTool is missing: /nonexistent/exiftool" in m.stderr
          and "libimage-exiftool-perl" in m.stderr, f"a missing ExifTool is named: {m.stderr.strip()}")

    # Uninstalling removes what the install wrote (install_manifest.txt lists
    # nothing else) and the folders it made: the prefix is left empty.
    check(installed and all(line.startswith(str(prefix) + "/") for line in installed),
          "install_manifest.txt lists the files installed into the prefix")
    u = run([str(Path(__file__).resolve().parents[2] / "scripts/uninstall"), "--prefix", str(prefix)])
    check(u.returncode == 0, f"scripts/uninstall: {u.stdout.strip()} {u.stderr.strip()}")
    left = sorted(str(p.relative_to(prefix)) for p in prefix.rglob("*"))
    check(not left, f"uninstall leaves nothing behind, not even an empty folder: {left}")


def test_package(build, work, version):
    out = work / "package"
    done = run(["cpack", "-G", "DEB", "--config", str(build / "CPackConfig.cmake"), "-B", str(out)])
    debs = sorted(out.glob("*.deb"))
    if not check(done.returncode == 0 and len(debs) == 1, "cpack -G DEB made one package"):
        print(done.stdout, done.stderr)
        return
    deb = str(debs[0])
    info = run(["dpkg-deb", "--field", deb, "Package", "Version", "Architecture", "Depends"]).stdout
    fields = dict(line.split(": ", 1) for line in info.splitlines() if ": " in line)
    depends = [d.strip().split(" ")[0] for d in fields.get("Depends", "").split(",") if d.strip()]
    print("Depends:", fields.get("Depends", ""))
    check(fields.get("Package") == "kavro-sorvin" and fields.get("Architecture") == "amd64"
          and fields.get("Version") == version.replace("-", "~"), "package name, version and architecture")
    check(not any(d.endswith("-dev") for d in depends), "no -dev package among the dependencies")
    for needed in ["libraw", "libvips", "libwebkit2gtk-4.1", "libimage-exiftool-perl"]:
        check(any(d.startswith(needed) for d in depends), f"depends on {needed}")
    listing = run(["dpkg-deb", "--contents", deb]).stdout
    for path in ["./usr/lib/kavro-sorvin/kavro-sorvin", "./usr/lib/kavro-sorvin/kavro-sorvin-window",
                 "./usr/lib/kavro-sorvin/kavro-sorvin-headless",
                 "./usr/lib/kavro-sorvin/bundle.json",
                 "./usr/lib/kavro-sorvin/native/tessary", "./usr/lib/kavro-sorvin/native/glimmet",
                 "./usr/lib/kavro-sorvin/exiftool/exiftool",
                 "./usr/share/doc/kavro-sorvin/copyright", "./usr/share/doc/kavro-sorvin/changelog.gz",
                 "./usr/share/man/man1/kavro-sorvin.1.gz",
                 "./usr/bin/kavro-sorvin -> ../lib/kavro-sorvin/kavro-sorvin",
                 f"./usr/share/applications/{ID}.desktop", f"./usr/share/metainfo/{ID}.metainfo.xml",
                 f"./usr/share/icons/hicolor/256x256/apps/{ID}.png",
                 f"./usr/share/icons/hicolor/scalable/apps/{ID}.svg"]:
        check(any(line.endswith(" " + path) for line in listing.splitlines()), f"package holds {path}")
    root = work / "unpacked"
    run(["dpkg-deb", "-x", deb, str(root)])
    entry = desktop_entry((root / f"usr/share/applications/{ID}.desktop").read_text())
    check(entry.get("Exec") == "/usr/bin/kavro-sorvin", "the packaged entry starts /usr/bin/kavro-sorvin")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("what", choices=["prefix", "package"])
    p.add_argument("--build", required=True)
    p.add_argument("--version", required=True)
    a = p.parse_args()
    build = Path(a.build).resolve()
    work = Path(tempfile.mkdtemp(prefix="kavro-install-"))
    try:
        (test_prefix if a.what == "prefix" else test_package)(build, work, a.version)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
