import { describe, expect, it } from "vitest";

import { messagesFor } from "../src/messages";
import {
  apertureText,
  dimensionsText,
  dragToolWidth,
  exposureText,
  filmWindow,
  isoText,
  noticeText,
  histogramWait,
  originText,
  photosAhead,
  referencePhoto,
  scrollToItem,
  storedToolWidth,
  toggleCompare,
} from "../src/preview/facts";
import { FIT_SIZE, FIT_STATE, MANUAL_SIZE, previewSize, zoomBy } from "../src/preview/zoom";
import type { PhotoEntry } from "../src/wire";

const t = messagesFor("en-US");
const entry = (path: string): PhotoEntry => ({ path, name: path.slice(1), bytes: 1, modified: 0 });

describe("camera facts", () => {
  it.each([
    [isoText, 400, "400"],
    [isoText, 0, ""],
    [isoText, null, ""],
    [apertureText, 2.8, "ƒ/2.8"],
    [apertureText, 8, "ƒ/8.0"],
    [apertureText, 0, ""],
    [exposureText, 0.004, "1/250 s"],
    [exposureText, 1 / 3, "1/3 s"],
    [exposureText, 2, "2.0 s"],
    [exposureText, 0, ""],
    [exposureText, null, ""],
  ] as const)("%o(%s) = %j", (fn, value, text) => {
    expect(fn(value)).toBe(text);
  });

  it("dimensions, origin line and notice", () => {
    expect(dimensionsText({ width: 6000, height: 4000 })).toBe("6000 × 4000");
    expect(dimensionsText({ width: 0, height: 0 })).toBe("");
    expect(originText(t, null)).toBe(t.loading);
    expect(originText(t, null, true)).toBe(t.unavailable);
    // The histogram waits only for an image that can still come.
    expect(histogramWait(t, false, false)).toBe(t.histogramWorking);
    expect(histogramWait(t, true, false)).toBe(t.analysisUnavailable);
    expect(histogramWait(t, false, true)).toBe(t.analysisUnavailable);
    expect(originText(t, { method: "embedded", width: 1616, height: 1080 })).toBe(`1616 × 1080 · ${t.embedded}`);
    expect(originText(t, { method: "decoded-half", width: 1, height: 2 })).toContain(t.decoded);
    expect(originText(t, { method: "raster", width: 1, height: 2 })).toContain(t.raster);
    expect(originText(t, { method: "thumbnailer", width: 1, height: 2 })).toContain(t.systemPreview);
    expect(noticeText(t, "SOURCE_DISCONNECTED", "x")).toBe(t.removedDrive);
    expect(noticeText(t, "disk I/O error", "x")).toBe(t.error);
    expect(noticeText(t, "", t.cropSaved)).toBe(t.cropSaved);
  });
});

describe("tools panel width", () => {
  it.each([
    [null, 280],
    ["", 280],
    ["abc", 280],
    ["0", 280],
    ["300", 300],
    ["900", 900],
  ])("stored %j reads %d", (text, width) => {
    expect(storedToolWidth(text)).toBe(width);
  });

  it("dragging left widens, clamped to 230..440", () => {
    expect(dragToolWidth(280, 1000, 950)).toBe(330);
    expect(dragToolWidth(280, 1000, 500)).toBe(440);
    expect(dragToolWidth(900, 1000, 1000)).toBe(440);
    expect(dragToolWidth(280, 1000, 1200)).toBe(230);
  });
});

describe("compare", () => {
  const walked = ["/a", "/b", "/c", "/d"];
  it.each([
    { name: "fewer than two photos", walked: ["/a"], selected: [], focus: "/a", on: false, out: null },
    { name: "first selected other than the focus", walked, selected: ["/a", "/b", "/c"], focus: "/b", on: false, out: { compare: true, reference: "/a", focus: null } },
    { name: "selection outside the list is skipped", walked, selected: ["/z", "/c"], focus: "/a", on: false, out: { compare: true, reference: "/c", focus: null } },
    { name: "first walked when nothing else is selected", walked, selected: ["/b"], focus: "/b", on: false, out: { compare: true, reference: "/a", focus: null } },
    { name: "no focus: the second becomes focus, the first reference", walked, selected: [], focus: "", on: false, out: { compare: true, reference: "/a", focus: "/b" } },
    { name: "turning off keeps the reference", walked, selected: [], focus: "/a", on: true, out: { compare: false, reference: "/c", focus: null } },
  ])("$name", ({ walked: w, selected, focus, on, out }) => {
    expect(toggleCompare(w, selected, focus, on, "/c")).toEqual(out);
  });

  it("reference photo falls back when it is the focus or gone", () => {
    const photos = ["/a", "/b", "/c"].map(entry);
    expect(referencePhoto(photos, "/b", "/c")?.path).toBe("/c");
    expect(referencePhoto(photos, "/c", "/c")?.path).toBe("/a");
    expect(referencePhoto(photos, "/a", "/gone")?.path).toBe("/b");
    expect(referencePhoto([entry("/a")], "/a", "")).toBeNull();
  });

  it.each<[string, number, boolean, string[]]>([
    ["forward", 2, true, ["/d", "/b", "/e"]],
    ["back", 2, false, ["/b", "/d", "/a"]],
    ["forward from the first", 0, true, ["/b", "/c"]],
    ["back at the last", 4, false, ["/d", "/c"]],
    ["absent focus", -1, true, []],
  ])("photos made ahead, %s", (_, index, forward, paths) => {
    const ahead = photosAhead(["/a", "/b", "/c", "/d", "/e"], index, forward);
    expect(ahead.map((a) => a.path)).toEqual(paths);
    expect(ahead.map((a) => a.priority)).toEqual([-10, -11, -12].slice(0, paths.length));
  });

  it("makes the photos ahead at the fit size while zoomed", () => {
    const zoomed = zoomBy(FIT_STATE, 2);
    expect(previewSize(zoomed)).toBe(MANUAL_SIZE);
    expect(photosAhead(["/a", "/b", "/c"], 1, true).map((a) => a.size)).toEqual([FIT_SIZE, FIT_SIZE]);
  });
});

describe("filmstrip window", () => {
  it("renders the visible items plus 3 each side", () => {
    expect(filmWindow(0, 560, 1000)).toEqual([0, 8]);
    expect(filmWindow(112 * 100, 560, 1000)).toEqual([97, 108]);
    expect(filmWindow(0, 560, 2)).toEqual([0, 2]);
    expect(filmWindow(0, 560, 0)).toEqual([0, 0]);
  });

  it.each([
    { top: 0, index: 2, out: 0 },
    { top: 0, index: 10, out: 11 * 112 - 560 },
    { top: 2000, index: 3, out: 336 },
    { top: 500, index: -1, out: 0 },
  ])("scrolls item $index into view from $top", ({ top, index, out }) => {
    expect(scrollToItem(top, 560, index)).toBe(out);
  });
});
