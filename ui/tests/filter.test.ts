import { describe, expect, it } from "vitest";

import {
  CaptureIndexer,
  DATE_BATCH,
  DEFAULT_INPUTS,
  ViewedTracker,
  clampThumb,
  filteredList,
  pickFilter,
  starFilter,
  statistics,
  type FilterInputs,
} from "../src/filter";
import { HostBridge } from "../src/host-bridge";
import type { Label, Mark, PhotoEntry } from "../src/wire";
import { FakeHost } from "./fake-host";

const photo = (name: string, bytes = 0, modified = 0, dir = "/shoot"): PhotoEntry => ({
  path: `${dir}/${name}`,
  name,
  bytes,
  modified,
});
const mark = (p: PhotoEntry, rating: number, label: Label = "none", pick = 0): [string, Mark] => [
  p.path,
  { path: p.path, rating, label, pick },
];

// A folder in listing order (lower-cased names) with a few marks.
const A = photo("a.cr3", 300, 30);
const B = photo("B.nef", 100, 10);
const IMG10 = photo("IMG_10.jpg", 200, 20);
const IMG2 = photo("IMG_2.jpg", 200, 20);
const Z = photo("zed.arw", 50, 40, "/img_folder");
const folder = [A, B, IMG10, IMG2, Z];
const marks = new Map<string, Mark>([
  mark(A, 3, "red", 1),
  mark(B, 5, "none", -1),
  mark(IMG10, 2, "blue", 0),
  mark(IMG2, 2, "none", 1),
]);

const names = (f: Partial<FilterInputs>, ms = marks, photos = folder) =>
  filteredList(photos, ms, { ...DEFAULT_INPUTS, ...f }).map((p) => p.name);

describe("filtered list", () => {
  it.each<[string, Partial<FilterInputs>, string[]]>([
    ["no filter, name order (digits as numbers)", {}, ["a.cr3", "B.nef", "IMG_2.jpg", "IMG_10.jpg", "zed.arw"]],
    ["search by lower-case part of an upper-case name", { search: "img" }, ["IMG_2.jpg", "IMG_10.jpg"]],
    ["search ignores the folder path", { search: "folder" }, []],
    ["search upper-case text", { search: "NEF" }, ["B.nef"]],
    ["minimum rating", { minRating: 3 }, ["a.cr3", "B.nef"]],
    ["exact rating", { minRating: 2, exactRating: true }, ["IMG_2.jpg", "IMG_10.jpg"]],
    ["exact 0 keeps only unrated (also unmarked)", { minRating: 0, exactRating: true }, ["zed.arw"]],
    ["colour none keeps unlabelled and unmarked", { color: "none" }, ["B.nef", "IMG_2.jpg", "zed.arw"]],
    ["colour red", { color: "red" }, ["a.cr3"]],
    ["accepted", { pick: "accepted" }, ["a.cr3", "IMG_2.jpg"]],
    ["rejected", { pick: "rejected" }, ["B.nef"]],
    ["unclassified includes unmarked", { pick: "unclassified" }, ["IMG_10.jpg", "zed.arw"]],
    ["date oldest first, ties keep listing order", { sort: "date" }, ["B.nef", "IMG_10.jpg", "IMG_2.jpg", "a.cr3", "zed.arw"]],
    ["size largest first, ties keep listing order", { sort: "size" }, ["a.cr3", "IMG_10.jpg", "IMG_2.jpg", "B.nef", "zed.arw"]],
    ["rating: most stars, ties by plain name order", { sort: "rating" }, ["B.nef", "a.cr3", "IMG_10.jpg", "IMG_2.jpg", "zed.arw"]],
    ["reverse reverses ties too", { sort: "size", reverse: true }, ["zed.arw", "B.nef", "IMG_2.jpg", "IMG_10.jpg", "a.cr3"]],
    ["unknown sort key sorts by name", { sort: "bogus" }, ["a.cr3", "B.nef", "IMG_2.jpg", "IMG_10.jpg", "zed.arw"]],
  ])("%s", (_, f, expected) => {
    expect(names(f)).toEqual(expected);
  });

  const dates = new Map([
    [IMG10.path, "2024-05-01T10:00:00"],
    [B.path, "2024-05-01T09:00:00"],
    [A.path, ""],
  ]);
  it.each<[boolean, string[]]>([
    [false, ["B.nef", "IMG_10.jpg", "a.cr3", "IMG_2.jpg", "zed.arw"]],
    [true, ["zed.arw", "IMG_2.jpg", "a.cr3", "IMG_10.jpg", "B.nef"]],
  ])("capture sort: undated after dated in name order (reverse %s)", (reverse, expected) => {
    expect(names({ sort: "capture", captureDates: dates, reverse })).toEqual(expected);
  });

  it.each(["    -  -  T  :  :  ", "                   ", "0000-00-00T00:00:00", "2024-13-01T10:00:00"])(
    "capture sort: a capture time %j that is no date sorts with the undated",
    (blank) => {
      const withBlank = new Map([...dates, [IMG2.path, blank]]);
      expect(names({ sort: "capture", captureDates: withBlank })).toEqual(["B.nef", "IMG_10.jpg", "a.cr3", "IMG_2.jpg", "zed.arw"]);
    },
  );

  it("unviewed hides viewed photos except the kept one", () => {
    const viewed = new Set([A.path, B.path]);
    expect(names({ unviewed: true, viewed })).toEqual(["IMG_2.jpg", "IMG_10.jpg", "zed.arw"]);
    expect(names({ unviewed: true, viewed, keepPath: A.path })).toEqual(["a.cr3", "IMG_2.jpg", "IMG_10.jpg", "zed.arw"]);
    expect(names({ unviewed: false, viewed })).toHaveLength(5);
  });
});

describe("statistics", () => {
  it("count the whole folder, unmarked photos as 0 stars and unclassified", () => {
    expect(statistics(folder, marks, new Set([A.path, "/elsewhere/x.jpg"]))).toEqual({
      total: 5,
      ratings: [1, 0, 2, 1, 0, 1],
      accepted: 2,
      rejected: 1,
      unclassified: 2,
      viewed: 1,
    });
  });

  it("bar clicks set the filters as described", () => {
    const f: FilterInputs = { ...DEFAULT_INPUTS, search: "img", pick: "rejected", color: "red", unviewed: true };
    expect(starFilter(f, 3)).toMatchObject({ minRating: 3, exactRating: true, pick: "all", color: "all", search: "img", unviewed: true });
    expect(pickFilter({ ...f, minRating: 4, exactRating: true }, "accepted")).toMatchObject({
      pick: "accepted",
      minRating: 0,
      exactRating: false,
      color: "red",
      search: "img",
    });
  });

  it.each([
    [100, 140],
    [190, 190],
    [999, 320],
    [200.4, 200],
  ])("thumb %d clamps to %d", (v, out) => expect(clampThumb(v)).toBe(out));
});

describe("capture-date indexer", () => {
  function host(readDates: (paths: readonly string[]) => Promise<readonly string[]>) {
    const log: string[] = [];
    const calls: number[] = [];
    let merged = new Map<string, string>();
    const indexer = new CaptureIndexer({
      readDates: (paths) => (calls.push(paths.length), readDates(paths)),
      setSort: (k) => log.push(`sort ${k}`),
      setProgress: (v) => log.push(`progress ${v}`),
      mergeDates: (d) => (merged = d),
    });
    return { log, calls, indexer, merged: () => merged };
  }

  it("reads the photos in batches, reports progress per batch and sorts at the end", async () => {
    const photos = Array.from({ length: DATE_BATCH + 10 }, (_, i) => photo(`p${i}.jpg`));
    // The second batch fails as a whole: its photos count as undated.
    const h = host(async (paths) => (paths.length === 10 ? Promise.reject("FAILED") : paths.map((p) => `d${p}`)));
    await h.indexer.choose("capture", photos);
    expect(h.calls).toEqual([DATE_BATCH, 10]);
    expect(h.log).toEqual(["progress 0", "progress 1", `progress ${DATE_BATCH}`, `progress ${DATE_BATCH + 10}`, "sort capture", "progress 0"]);
    expect(h.merged().size).toBe(DATE_BATCH + 10);
    expect(h.merged().get("/shoot/p7.jpg")).toBe("d/shoot/p7.jpg");
    expect(h.merged().get(`/shoot/p${DATE_BATCH}.jpg`)).toBe("");
  });

  it("another choice before the end wins and discards the run's dates", async () => {
    let release: () => void = () => {};
    const h = host((paths) => new Promise((r) => (release = () => r(paths.map(() => "2024")))));
    const run = h.indexer.choose("capture", [A, B]);
    await h.indexer.choose("name", [A, B]);
    release();
    await run;
    expect(h.log.filter((l) => l.startsWith("sort"))).toEqual(["sort name"]);
    expect(h.merged().size).toBe(0);
  });
});

describe("viewed tracker", () => {
  function tracker(answers: ConstructorParameters<typeof FakeHost>[0]) {
    const fake = new FakeHost(answers);
    const bridge = new HostBridge(fake);
    const errors: unknown[] = [];
    const t = new ViewedTracker((c, a) => bridge.invoke(c, a), (e) => errors.push(e), () => {});
    return { fake, errors, t };
  }

  it("rebuilds the set from viewed_list and marks once", async () => {
    const { fake, t } = tracker({ viewed_list: () => ({ ok: true, value: [A.path] }) });
    await t.reset({ photos: folder });
    expect([...t.viewed()]).toEqual([A.path]);
    t.markViewed(A);
    t.markViewed(B);
    t.markViewed(B);
    await t.settled();
    expect(fake.calls).toEqual([
      ["viewed_list", { photos: folder }],
      ["viewed_mark", { path: B.path }],
    ]);
    expect(t.viewed().has(B.path)).toBe(true);
  });

  it("failures go to the banner; a failed mark keeps the photo viewed", async () => {
    const { errors, t } = tracker({
      viewed_list: () => ({ ok: false, error: "database is locked" }),
      viewed_mark: () => ({ ok: false, error: "No such file or directory (os error 2)" }),
    });
    await t.reset({ photos: folder });
    expect(t.viewed().size).toBe(0);
    t.markViewed(A);
    await t.settled();
    expect(errors).toEqual(["database is locked", "No such file or directory (os error 2)"]);
    expect(t.viewed().has(A.path)).toBe(true);
  });

  it("drops a reply for a folder that is no longer active", async () => {
    const { t } = tracker({ viewed_list: () => ({ ok: true, value: [A.path] }) });
    const first = t.reset({ photos: folder });
    const second = t.reset(null);
    await Promise.all([first, second]);
    expect(t.viewed().size).toBe(0);
  });
});
