import { describe, expect, it } from "vitest";

import { Folders, keepInFolder, type FolderView } from "../src/folders";
import { HostBridge } from "../src/host-bridge";
import { TabPlaces } from "../src/tab-places";
import type { FolderTab } from "../src/types";
import type { PhotoEntry } from "../src/wire";
import { FakeHost } from "./fake-host";

function setup(answers: ConstructorParameters<typeof FakeHost>[0], ready = true, tabs: FolderTab[] = []) {
  const fake = new FakeHost(answers);
  const bridge = new HostBridge(fake);
  const log: string[] = [];
  const view: FolderView = {
    ready: () => ready,
    tabs: () => tabs,
    setLoading: (on) => log.push(`loading ${on}`),
    setReady: () => log.push("ready"),
    raiseRevision: () => log.push("revision"),
    merge: (m) => log.push(`merge ${m.length}`),
    show: (r) => log.push(`show ${r.path} ${r.photos.length}`),
    activate: (p) => log.push(`activate ${p}`),
    stopCaptureDates: () => log.push("stop dates"),
    clearError: () => log.push("clear error"),
    replace: (records) => log.push(`replace ${records.map((r) => `${r.path}:${r.photos.length}`).join(" ")}`),
    raiseEpoch: () => log.push("epoch"),
    reloadRoots: () => log.push("roots"),
    reportError: (e) => log.push(`error ${e}`),
  };
  return { fake, log, folders: new Folders((c, a) => bridge.invoke(c, a), view) };
}

const photo = { path: "/s/a.cr3", name: "a.cr3", bytes: 1, modified: 1, companions: [] };

describe("Folders.open", () => {
  it("lists, loads marks and shows the folder", async () => {
    const { fake, log, folders } = setup({
      photos: () => ({ ok: true, value: [photo] }),
      load_marks: () => ({ ok: true, value: [{ path: photo.path, rating: 2, label: "red", pick: 1 }] }),
    });
    await folders.open("/s", true);
    expect(fake.calls).toEqual([
      ["photos", { path: "/s" }],
      ["load_marks", { paths: ["/s/a.cr3"] }],
    ]);
    expect(log).toEqual(["stop dates", "loading true", "ready", "revision", "merge 1", "show /s 1", "clear error", "loading false"]);
    expect(folders.requested).toBe("/s");
  });

  it("a failure goes to the banner and the tabs stay", async () => {
    const { log, folders } = setup({ photos: () => ({ ok: false, error: "Permission denied (os error 13)" }) });
    await folders.open("/locked");
    expect(log).toEqual(["stop dates", "loading true", "error Permission denied (os error 13)", "loading false"]);
  });

  it("marks that cannot be read never hide the photos", async () => {
    const { log, folders } = setup({
      photos: () => ({ ok: true, value: [photo] }),
      load_marks: () => ({ ok: false, error: "database disk image is malformed" }),
    });
    await folders.open("/s");
    expect(log).toEqual(["stop dates", "loading true", "ready", "merge 0", "show /s 1", "error database disk image is malformed", "loading false"]);
  });

  it("an open tab is only activated, and a load still running no longer holds the loading flag", async () => {
    const { fake, log, folders } = setup(
      { photos: () => ({ ok: true, value: [] }), load_marks: () => ({ ok: true, value: [] }) },
      true,
      [{ path: "/open", photos: [] }],
    );
    const slow = folders.open("/slow");
    await folders.open("/open");
    await slow;
    expect(log).toEqual(["stop dates", "loading true", "loading false", "activate /open"]);
    expect(fake.calls.map(([, a]) => a)).toEqual([{ path: "/slow" }, { paths: [] }]);
  });

  it("before ready an open tab is read again", async () => {
    const { fake, folders } = setup(
      { photos: () => ({ ok: true, value: [] }), load_marks: () => ({ ok: true, value: [] }) },
      false,
      [{ path: "/open", photos: [] }],
    );
    await folders.open("/open");
    expect(fake.names()).toEqual(["photos", "load_marks"]);
  });

  it("the newer of two loads wins", async () => {
    const { log, folders } = setup({
      photos: (a) => ({ ok: true, value: [{ ...photo, path: `${a.path}/x.jpg` }] }),
      load_marks: () => ({ ok: true, value: [] }),
    });
    await Promise.all([folders.open("/one"), folders.open("/two")]);
    expect(log.filter((l) => l.startsWith("show"))).toEqual(["show /two 1"]);
    expect(log.at(-1)).toBe("loading false");
  });
});

describe("Folders.refresh", () => {
  it("reads every tab; a failing one keeps its record", async () => {
    const tabs = [
      { path: "/ok", photos: [] },
      { path: "/gone", photos: [photo] },
    ];
    const { log, folders } = setup(
      {
        photos: (a) => (a.path === "/ok" ? { ok: true, value: [photo, photo] } : { ok: false, error: "No such file or directory (os error 2)" }),
        load_marks: () => ({ ok: true, value: [] }),
      },
      true,
      tabs,
    );
    await folders.refresh();
    expect(log).toEqual(["merge 0", "replace /ok:2 /gone:1", "epoch", "roots"]);
  });

  it.each<[string[], string, string[], string]>([
    [["/s/a.cr3", "/s/old.jpg"], "/s/a.cr3", ["/s/a.cr3"], "/s/a.cr3"],
    [["/s/old.jpg"], "/s/old.jpg", [], "/s/a.cr3"],
  ])("selection %j focus %s keeps %j focus %s", (sel, focus, keptSel, keptFocus) => {
    const r = keepInFolder(new Set(sel), focus, [photo]);
    expect([...r.selection]).toEqual(keptSel);
    expect(r.focus).toBe(keptFocus);
  });
});

describe("TabPlaces", () => {
  const photo = (path: string) => ({ path }) as PhotoEntry;
  it("gives a tab left and entered again its selection, focus, anchor and scroll, kept to the photos still there", () => {
    const places = new TabPlaces();
    expect(places.arrive("/a", [photo("/a/1")])).toBeNull();
    places.scrolled("/a", 640);
    places.leave("/a", { selection: new Set(["/a/2", "/a/3", "/a/gone"]), focus: "/a/3", anchor: "/a/2" });
    places.scrolled("/b", 90);
    const back = places.arrive("/a", [photo("/a/1"), photo("/a/2"), photo("/a/3")]);
    expect(back && { ...back, selection: [...back.selection] }).toEqual({
      selection: ["/a/2", "/a/3"],
      focus: "/a/3",
      anchor: "/a/2",
      scrollTop: 640,
    });
    expect(places.arrive("/a", [photo("/a/1")])).toMatchObject({ focus: "", anchor: "", scrollTop: 640 });
    expect([places.scrollOf("/a"), places.scrollOf("/b"), places.scrollOf("/c")]).toEqual([640, 90, 0]);
  });

  it("a folder that starts over or is closed has no place", () => {
    const places = new TabPlaces();
    for (const end of ["reset", "forget"] as const) {
      places.scrolled("/a", 300);
      places.leave("/a", { selection: new Set(["/a/1"]), focus: "/a/1", anchor: "/a/1" });
      places[end]("/a");
      expect([places.arrive("/a", [photo("/a/1")]), places.scrollOf("/a")]).toEqual([null, 0]);
    }
  });
});
