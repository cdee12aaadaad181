import { describe, expect, it } from "vitest";

import {
  ACTUAL_STATE,
  FIT_STATE,
  WheelNavigator,
  applyCommand,
  effectiveScale,
  pan,
  panBasisFor,
  pinch,
  previewSize,
  SHARP_PRIORITY,
  sharpSize,
  sharpStep,
  shownEdge,
  wheelZoom,
  zoomAround,
  zoomBy,
  zoomLabel,
  type ZoomViewState,
} from "../src/preview/zoom";

const manual = (zoom: number, x = 0, y = 0): ZoomViewState => ({ mode: "manual", zoom, x, y });

describe("zoom view operations", () => {
  it.each([
    { name: "small image is not enlarged", state: FIT_STATE, vw: 1000, vh: 800, w: 300, h: 200, k: 1 },
    { name: "large image fits with a 12 px margin", state: FIT_STATE, vw: 1024, vh: 1024, w: 4000, h: 2000, k: 0.25 },
    { name: "manual uses the zoom", state: manual(2.5), vw: 10, vh: 10, w: 4000, h: 2000, k: 2.5 },
    { name: "100% at a scale of 200 % is one photo pixel per device pixel", state: manual(1), vw: 10, vh: 10, w: 4000, h: 2000, k: 0.5, dpr: 2 },
    { name: "fit at 200 % enlarges a small image to its device pixels only", state: FIT_STATE, vw: 1000, vh: 800, w: 300, h: 200, k: 0.5, dpr: 2 },
    { name: "fit at 200 % of a large image fills the view", state: FIT_STATE, vw: 1024, vh: 1024, w: 4000, h: 2000, k: 0.25, dpr: 2 },
  ])("effective scale: $name", ({ state, vw, vh, w, h, k, dpr }) => {
    expect(effectiveScale(state, vw, vh, w, h, dpr)).toBeCloseTo(k);
  });

  it.each([
    { name: "fit on a screen at 100 %", state: FIT_STATE, edge: 2560, dpr: 1, size: 1800 },
    { name: "fit at 200 % in a small window", state: FIT_STATE, edge: 800, dpr: 2, size: 1800 },
    { name: "fit at 200 % on a large screen", state: FIT_STATE, edge: 1920, dpr: 2, size: 6000 },
    { name: "a zoom at 200 %", state: manual(1), edge: 800, dpr: 2, size: 6000 },
  ])("image size asked for: $name", ({ state, edge, dpr, size }) => {
    expect(previewSize(state, edge, dpr)).toBe(size);
  });

  it("wheel and pinch at 200 % count device pixels", () => {
    // From a page scale of 0.5 (100 % at 200 %), a wheel step keeps the
    // image point under the pointer and the zoom reads in device pixels.
    const next = wheelZoom(manual(1), 0.5, -100, 0, 0, 4000, 2000, 2);
    expect(next.zoom).toBeCloseTo(Math.exp(0.2));
    expect(pinch(manual(1), 0.5, 2, 2).zoom).toBeCloseTo(2);
  });

  it.each([
    { state: FIT_STATE, f: 1.25, zoom: 1.25 },
    { state: manual(2), f: 0.8, zoom: 1.6 },
    { state: manual(7.9), f: 1.25, zoom: 8 },
    { state: manual(0.03), f: 0.8, zoom: 0.025 },
  ])("zoomBy($f) from $state.mode $state.zoom gives $zoom, pan kept", ({ state, f, zoom }) => {
    const s = zoomBy({ ...state, x: 0.3, y: -0.2 }, f);
    expect(s).toEqual({ mode: "manual", zoom: expect.closeTo(zoom, 9), x: 0.3, y: -0.2 });
  });

  it("commands, sizes and labels", () => {
    expect(applyCommand(manual(2, 1, 1), "fit")).toEqual(FIT_STATE);
    expect(applyCommand(FIT_STATE, "actual")).toEqual(ACTUAL_STATE);
    expect(applyCommand(FIT_STATE, "zoomIn").zoom).toBeCloseTo(1.15);
    expect(applyCommand(manual(1.15), "zoomOut").zoom).toBeCloseTo(1);
    expect(previewSize(FIT_STATE)).toBe(1800);
    expect(previewSize(manual(0.1))).toBe(6000);
    expect(zoomLabel(FIT_STATE, "Fit")).toBe("Fit");
    expect(zoomLabel(manual(1.254), "Fit")).toBe("125%");
  });

  it("zooming about a point keeps the image point under the pointer", () => {
    const w = 1800;
    const h = 1200;
    const start = manual(0.5, 0.1, -0.05);
    const ox = 200;
    const oy = -80;
    const next = zoomAround(start, 0.5, 1.5, ox, oy, w, h);
    // image coordinate (in widths/heights from the image centre) under the pointer
    const under = (s: ZoomViewState, k: number) => [ox / (w * k) - s.x, oy / (h * k) - s.y];
    const [ax, ay] = under(start, 0.5);
    const [bx, by] = under(next, 1.5);
    expect(bx).toBeCloseTo(ax);
    expect(by).toBeCloseTo(ay);
  });

  it("wheel zoom stops at the limits; a fit scale below the minimum jumps to it", () => {
    const atMax = manual(8, 0.2, 0.1);
    expect(wheelZoom(atMax, 8, -100, 50, 50, 1000, 1000)).toEqual(atMax);
    const atMin = manual(0.025, 0.2, 0.1);
    expect(wheelZoom(atMin, 0.025, 100, 50, 50, 1000, 1000)).toEqual(atMin);
    expect(wheelZoom(FIT_STATE, 0.01, 100, 0, 0, 60000, 40000).zoom).toBe(0.025);
    expect(wheelZoom(FIT_STATE, 0.01, -100, 0, 0, 60000, 40000).zoom).toBe(0.025);
    expect(wheelZoom(manual(1), 1, 3, 0, 0, 100, 100).zoom).toBeCloseTo(Math.exp(-0.006));
  });

  it("pinch and pan", () => {
    expect(pinch(manual(1, 0.1, 0.2), 0.5, 3)).toEqual(manual(1.5, 0.1, 0.2));
    expect(pinch(FIT_STATE, 4, 3).zoom).toBe(8);
    expect(pan(FIT_STATE, 0.5, 1000, 500, 250, -125)).toEqual({ mode: "fit", zoom: 1, x: 0.5, y: -0.5 });
  });
});

describe("WheelNavigator", () => {
  it.each([
    { name: "one line notch steps at once", events: [[3, 0, 1]], out: [1] },
    { name: "pixel deltas of 10 need four events", events: [[10, 0, 0], [10, 50, 0], [10, 100, 0], [10, 150, 0]], out: [0, 0, 0, 1] },
    { name: "a pause over 180 ms starts a fresh sum", events: [[20, 0, 0], [20, 200, 0], [20, 250, 0]], out: [0, 0, 1] },
    { name: "at most one step per 180 ms", events: [[-100, 0, 0], [-100, 100, 0], [-100, 170, 0], [-100, 190, 0]], out: [-1, 0, 0, -1] },
    { name: "zero or non-finite deltas change nothing", events: [[20, 0, 0], [0, 100, 0], [NaN, 150, 0], [20, 170, 0]], out: [0, 0, 0, 1] },
    { name: "a page notch steps", events: [[-1, 0, 2]], out: [-1] },
  ])("$name", ({ events, out }) => {
    const nav = new WheelNavigator();
    expect(events.map(([d, t, m]) => nav.step(d, t, m))).toEqual(out);
  });
});

describe("sharpSize", () => {
  it.each([
    [190, 1, 400],
    [400, 1, 400],
    [441, 1, 1800],
    [205, 2, 400], // the default card at 200 %: 410 device pixels, close enough
    [230, 2, 1800], // a 320 px card's frame, or the information panel, at 200 %
    [190, 2.5, 1800],
  ])("a %d px box at a scale of %d asks for %d", (edge, dpr, size) => {
    expect(sharpSize(edge, dpr)).toBe(size);
  });
});

describe("the photo's box", () => {
  it.each([
    [300, 144, 216], // a wide frame: a landscape photo as wide as 1.5 x its height
    [200, 144, 200], // the column's width bounds it
    [200, 300, 300], // a tall frame: a portrait photo its full height
    [100, 300, 150],
    [0, 144, 0], // no width, no photo
    [-10, 0, 0],
  ])("a %d x %d frame shows a photo %d px long", (w, h, edge) => {
    expect(shownEdge(w, h)).toBe(edge);
  });
});

describe("sharpStep", () => {
  it.each([
    [400, false, false, { size: 400 }],
    [400, true, false, { size: 400 }],
    [1800, false, false, { size: 400 }], // the card size first
    [1800, true, false, { size: 1800, priority: SHARP_PRIORITY }],
    [1800, true, true, { size: 400 }], // back to the card size
  ])("%d, the card size shown %s, the larger one failed %s", (size, shown, failed, step) => {
    expect(sharpStep(size, shown, failed)).toEqual(step);
  });

  it("asks behind the Preview's photos made ahead", () => {
    expect(SHARP_PRIORITY).toBeLessThan(-12);
  });
});

describe("pan basis", () => {
  // Screen sizes of the active and of the reference photo, and a drag.
  it.each([
    { mode: "fit", active: [900, 600], ref: [400, 600], follows: true },
    { mode: "fit", active: [600, 900], ref: [900, 600], follows: true },
    { mode: "fit", active: [800, 533], ref: [800, 533], follows: true },
    { mode: "manual", active: [4000, 2667], ref: [6000, 4000], follows: false },
  ] as const)("$mode, active $active, reference $ref", ({ mode, active, ref, follows }) => {
    const [dx, dy] = [37, -21];
    const own = panBasisFor(mode, active, null);
    expect(own).toEqual(active);
    const view = pan({ ...FIT_STATE, mode }, 1, own[0], own[1], dx, dy);
    const [bw, bh] = panBasisFor(mode, ref, active);
    const shift = [view.x * bw, view.y * bh];
    const expected = follows ? [dx, dy] : [(dx / active[0]) * ref[0], (dy / active[1]) * ref[1]];
    expect(shift[0]).toBeCloseTo(expected[0]);
    expect(shift[1]).toBeCloseTo(expected[1]);
  });
});
