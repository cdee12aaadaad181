import { describe, expect, it } from "vitest";

import { INSPECTOR_WIDTH, inspectorWidth, selectionNote, sizeText } from "../src/components/InfoPanel";
import { starPatch } from "../src/components/Toolbar";
import { MarksStore, type Patch, markOf } from "../src/marks/store";
import { applyClassification } from "../src/shortcuts";

describe("inspector", () => {
  it.each([
    [0, 243],
    [-50, 293],
    [-500, 380],
    [100, 210],
  ])("a drag of %d px gives %d px", (dx, width) => {
    expect(inspectorWidth(INSPECTOR_WIDTH, 1000, 1000 + dx)).toBe(width);
  });

  it("file size in MB with one decimal", () => {
    expect(sizeText(25_165_824)).toBe("24.0 MB");
  });
});

describe("the panel's classification controls", () => {
  it.each<[string, string[], string, number]>([
    ["nothing selected", [], "/a", 0],
    ["the shown photo alone", ["/a"], "/a", 0],
    ["another photo alone", ["/b"], "/a", 1],
    ["three photos", ["/a", "/b", "/hidden"], "/a", 3],
  ])("%s", (_, selection, shown, count) => {
    expect(selectionNote(new Set(selection), shown)).toBe(count);
  });

  it("rate the whole selection through the classification path, one undo step", async () => {
    const store = new MarksStore(async () => {}, () => {});
    store.apply(["/a"], { rating: 3 });
    const rating = (p: string) => markOf(store.getSnapshot().marks, p).rating;
    const ctx = {
      previewOpen: false,
      autoAdvance: true,
      selection: new Set(["/a", "/b", "/hidden"]), // "/hidden" is filtered out
      focus: "/a",
      filtered: [],
      apply: (paths: string[], patch: Patch) => store.apply(paths, patch),
      selectOnly: () => {},
      markable: () => true,
    };
    applyClassification(ctx, starPatch(markOf(store.getSnapshot().marks, "/a"), 5));
    expect(["/a", "/b", "/hidden"].map(rating)).toEqual([5, 5, 5]);
    // The shown photo's own rating clears the stars of every selected photo.
    applyClassification(ctx, starPatch(markOf(store.getSnapshot().marks, "/a"), 5));
    expect(["/a", "/b", "/hidden"].map(rating)).toEqual([0, 0, 0]);
    store.undo();
    store.undo();
    expect(["/a", "/b", "/hidden"].map(rating)).toEqual([3, 0, 0]);
    await store.settled();
  });
});
