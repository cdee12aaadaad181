import { describe, expect, it, vi } from "vitest";

import {
  columnsFor,
  followFocus,
  invertSelection,
  moveFocus,
  rowHeightFor,
  scrollForRow,
  select,
  selectAllFiltered,
  selectedInOrder,
  visibleRows,
  type Modifiers,
  type SelectionState,
} from "../src/selection";
import { WorkspaceWriter, restorePlan, restoredView } from "../src/workspace";

const list = ["a", "b", "c", "d", "e"];
const st = (selection: string[], focus = "", anchor = ""): SelectionState => ({ selection: new Set(selection), focus, anchor });
const view = (s: SelectionState) => ({ sel: [...s.selection], focus: s.focus, anchor: s.anchor });

describe("select", () => {
  it.each<[string, SelectionState, string, Modifiers, ReturnType<typeof view>]>([
    ["plain click", st(["a", "b"], "a", "a"), "c", {}, { sel: ["c"], focus: "c", anchor: "c" }],
    ["shift range", st(["b"], "b", "b"), "d", { shift: true }, { sel: ["b", "c", "d"], focus: "d", anchor: "b" }],
    ["shift range backwards", st(["d"], "d", "d"), "b", { shift: true }, { sel: ["b", "c", "d"], focus: "b", anchor: "d" }],
    ["shift+cmd builds the range", st(["b"], "b", "b"), "c", { shift: true, meta: true }, { sel: ["b", "c"], focus: "c", anchor: "b" }],
    ["shift with hidden anchor selects only the path", st(["z"], "z", "z"), "c", { shift: true }, { sel: ["c"], focus: "c", anchor: "z" }],
    ["cmd adds", st(["a"], "a", "a"), "c", { meta: true }, { sel: ["a", "c"], focus: "c", anchor: "c" }],
    ["ctrl on the only one empties, focus stays", st(["a"], "a", "a"), "a", { ctrl: true }, { sel: [], focus: "a", anchor: "a" }],
  ])("%s", (_, state, path, mods, out) => {
    expect(view(select(state, list, path, mods))).toEqual(out);
  });
});

describe("moveFocus and friends", () => {
  it.each<[string, number, string]>([
    ["c", 1, "d"],
    ["e", 1, "e"],
    ["hidden", -1, "a"],
    ["d", 7, "e"],
    ["b", -6, "a"],
  ])("from %s by %d lands on %s", (focus, step, target) => {
    expect(view(moveFocus(st(["a", "b", "c"], focus, "a"), list, step))).toEqual({ sel: [target], focus: target, anchor: target });
  });

  it("does nothing on an empty list", () => {
    const s = st(["x"], "x", "x");
    expect(moveFocus(s, [], 1)).toBe(s);
  });

  it("select all, invert and selected in order", () => {
    const s = st(["hidden1", "d", "b"], "b", "b");
    expect([...selectAllFiltered(s, list).selection]).toEqual(list);
    expect([...invertSelection(s, list).selection]).toEqual(["a", "c", "e"]);
    expect(selectedInOrder(s, list)).toEqual(["b", "d"]);
  });

  it.each<[string[], string[], string, string | null]>([
    [list, ["a", "b", "c", "e"], "d", "e"],
    [list, ["a", "b"], "e", "b"],
    [list, list, "c", "c"],
    [list, [], "c", ""],
  ])("follow: %j -> %j with focus %s", (prev, cur, focus, next) => {
    const r = followFocus(st([focus], focus, "a"), prev, cur);
    expect(r?.focus).toBe(next);
    if (next) expect([...r!.selection]).toEqual([next]);
    else expect(r!.selection.size).toBe(0);
  });
});

describe("grid geometry", () => {
  it.each([
    [1000, 190, 5],
    [1000, 320, 3],
    [130, 140, 1],
  ])("width %d thumb %d gives %d columns", (w, t, c) => expect(columnsFor(w, t)).toBe(c));

  it.each([
    [190, 216.8],
    [140, 180.8],
    [320, 310.4],
  ])("thumb %d gives rows of %d", (t, h) => expect(rowHeightFor(t)).toBeCloseTo(h, 6));

  it.each([
    [0, 0, 200, 0],
    [5, 0, 200, 400],
    [1, 500, 200, 100],
    [2, 150, 200, 150],
    [9, 0, 200, 800],
  ])("row %d from offset %d scrolls to %d", (row, top, view, out) => {
    expect(scrollForRow(row, 100, top, view, 1000)).toBe(out);
  });

  it("counts the sheet's top inset", () => {
    expect(scrollForRow(0, 100, 0, 200, 1014, 14)).toBe(0);
    expect(scrollForRow(3, 100, 0, 200, 1014, 14)).toBe(214);
  });

  it("renders visible rows and 2 around them", () => {
    expect(visibleRows(0, 300, 100, 50)).toEqual([0, 4]);
    expect(visibleRows(1000, 300, 100, 50)).toEqual([8, 14]);
    expect(visibleRows(4800, 300, 100, 50)).toEqual([46, 49]);
    expect(visibleRows(0, 300, 100, 0)).toEqual([0, -1]);
  });
});

describe("workspace restore", () => {
  it.each<[string | null, unknown]>([
    [null, null],
    ["{}", null],
    ['{"paths":"x"}', null],
    ['{"paths":[1,"/a"],"filter":"bogus","sort":"capture","thumb":100}', { paths: ["/a"], filter: null, sort: null, thumb: 140 }],
    ['{"paths":[],"filter":"rejected","sort":"size","thumb":999}', { paths: [], filter: "rejected", sort: "size", thumb: 320 }],
  ])("%j", (text, expected) => {
    const plan = restorePlan(text);
    if (expected === null) expect(plan).toBeNull();
    else expect(plan).toMatchObject(expected as object);
  });

  it("reads only the first 12 paths and throws on text that is not JSON", () => {
    const paths = Array.from({ length: 15 }, (_, i) => `/f${i}`);
    expect(restorePlan(JSON.stringify({ paths }))!.paths).toHaveLength(12);
    expect(() => restorePlan("{oops")).toThrow();
  });

  it("keeps only selection and focus of the active folder", () => {
    const photo = (path: string) => ({ path, name: path, bytes: 0, modified: 0 });
    const tabs = [
      { path: "/one", photos: [photo("/one/a")] },
      { path: "/two", photos: [photo("/two/a"), photo("/two/b")] },
    ];
    const plan = restorePlan(JSON.stringify({ paths: ["/one", "/two"], active: "/two", selection: ["/one/a", "/two/b", 3], focus: "/one/a" }))!;
    expect(restoredView(plan, tabs)).toEqual({ active: "/two", selection: ["/two/b"], focus: "/two/a" });
    expect(restoredView({ ...plan, active: "/gone" }, tabs)?.active).toBe("/one");
    expect(restoredView(plan, [])).toBeNull();
  });

  it("is written within the delay while changes keep coming, and at once when flushed", () => {
    vi.useFakeTimers();
    try {
      const written: string[] = [];
      const writer = new WorkspaceWriter((text) => written.push(text), 150);
      for (let ms = 0; ms < 400; ms += 50) {
        writer.set(() => `state at ${ms}`);
        vi.advanceTimersByTime(50);
      }
      expect(written).toEqual(["state at 100", "state at 250"]);
      writer.set(() => "last");
      writer.flush();
      writer.flush();
      vi.advanceTimersByTime(500);
      expect(written).toEqual(["state at 100", "state at 250", "last"]);
    } finally {
      vi.useRealTimers();
    }
  });
});
