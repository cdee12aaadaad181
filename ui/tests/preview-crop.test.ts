import { describe, expect, it } from "vitest";

import { HostBridge } from "../src/host-bridge";
import { CropController, cropFromPoints, cropReadout, editCrop, gestureFor, isValidCrop, mapPoint, type CropState } from "../src/preview/crop";
import type { Crop } from "../src/wire";
import { FakeHost, invokeFrom } from "./fake-host";

const flush = () => new Promise((r) => setTimeout(r, 0));

// An invoke whose answers the test releases one by one.
function deferred() {
  const calls: Array<{ cmd: string; args: Record<string, unknown>; ok: (v: unknown) => void; fail: (e: unknown) => void }> = [];
  const invoke = invokeFrom((cmd, args) => new Promise((ok, fail) => calls.push({ cmd, args, ok, fail })));
  return { calls, invoke };
}

describe("crop geometry", () => {
  it.each([
    [{ x: 0, y: 0, width: 1, height: 1 }, true],
    [{ x: 0.5, y: 0.5, width: 0.5000005, height: 0.5 }, true],
    [{ x: 0.2, y: 0.2, width: 0.005, height: 0.5 }, false],
    [{ x: 0.2, y: 0.2, width: 0.5, height: 0.009 }, false],
    [{ x: -0.01, y: 0, width: 0.5, height: 0.5 }, false],
    [{ x: 0.6, y: 0, width: 0.5, height: 0.5 }, false],
    [{ x: 0, y: 0, width: NaN, height: 0.5 }, false],
    [null, false],
  ])("isValidCrop(%j) is %s", (crop, valid) => {
    expect(isValidCrop(crop as Crop | null)).toBe(valid);
  });

  it("cropFromPoints clamps to the image and flips past the fixed corner", () => {
    expect(cropFromPoints({ x: 0.5, y: 0.5 }, { x: 1.4, y: 0.7 })).toEqual({ x: 0.5, y: 0.5, width: 0.5, height: expect.closeTo(0.2, 9) });
    expect(cropFromPoints({ x: 0.5, y: 0.5 }, { x: 0.2, y: 0.1 })).toEqual({ x: 0.2, y: 0.1, width: 0.3, height: 0.4 });
    expect(cropFromPoints({ x: 0.3, y: 0.3 }, { x: -1, y: 0.3 })).toEqual({ x: 0, y: 0.3, width: 0.3, height: 0 });
  });

  it("maps screen points through the plane's box, clamped", () => {
    const box = { left: 100, top: 50, width: 400, height: 200 };
    expect(mapPoint(box, 300, 100)).toEqual({ x: 0.5, y: 0.25 });
    expect(mapPoint(box, 900, 0)).toEqual({ x: 1, y: 0 });
  });

  it.each([
    { target: "region", crop: true, gesture: "move" },
    { target: "handle", crop: true, gesture: "resize" },
    { target: "other", crop: true, gesture: "draw" },
    { target: "region", crop: false, gesture: "draw" },
  ] as const)("a press on $target (crop: $crop) is a $gesture", ({ target, crop, gesture }) => {
    expect(gestureFor(target, crop ? { x: 0, y: 0, width: 0.5, height: 0.5 } : null)).toBe(gesture);
  });

  it("editing gestures", () => {
    const c0 = { x: 0.6, y: 0.1, width: 0.3, height: 0.2 };
    // moving against the right edge stops there without shrinking
    expect(editCrop("move", c0, { x: 0.7, y: 0.2 }, { x: 0.95, y: 0.15 })).toEqual({ x: 0.7, y: expect.closeTo(0.05, 9), width: 0.3, height: 0.2 });
    // the top-left corner stays while resizing
    expect(editCrop("resize", c0, { x: 0.9, y: 0.3 }, { x: 1, y: 0.5 })).toEqual({ x: 0.6, y: 0.1, width: expect.closeTo(0.4, 9), height: 0.4 });
    // drawing from inside to beyond the edge stops at the edge and is valid
    const drawn = editCrop("draw", null, { x: 0.5, y: 0.5 }, { x: 1, y: 1 });
    expect(drawn.x + drawn.width).toBe(1);
    expect(isValidCrop(drawn)).toBe(true);
    expect(cropReadout({ x: 0, y: 0, width: 0.5, height: 0.333 })).toBe("50% × 33%");
    expect(cropReadout({ x: 0, y: 0, width: 0.004, height: 0.001 })).toBe("0% × 0%");
  });
});

describe("CropController", () => {
  it("loads, saves and removes through the host", async () => {
    const host = new FakeHost({ load_crop: () => ({ ok: true, value: { x: 0.1, y: 0.1, width: 0.5, height: 0.5 } }) });
    const bridge = new HostBridge(host);
    const states: CropState[] = [];
    const c = new CropController((cmd, args) => bridge.invoke(cmd, args), (s) => states.push(s));
    c.focusOn("/p/a.cr3");
    await flush();
    expect(c.state).toMatchObject({ crop: { x: 0.1, y: 0.1, width: 0.5, height: 0.5 }, loaded: true });
    expect(c.toggleDrawing()).toBe(true);
    await c.save();
    expect(c.state).toMatchObject({ drawing: false, saving: false, status: "cropSaved" });
    await c.remove();
    expect(c.state).toMatchObject({ crop: null, status: "cropSaved" });
    expect(host.calls.filter(([n]) => n !== "plugin:event|listen")).toEqual([
      ["load_crop", { path: "/p/a.cr3" }],
      ["save_crop", { path: "/p/a.cr3", crop: { x: 0.1, y: 0.1, width: 0.5, height: 0.5 } }],
      ["save_crop", { path: "/p/a.cr3", crop: null }],
    ]);
  });

  it("a failed load shows the error and blocks drawing and saving", async () => {
    const bridge = new HostBridge(new FakeHost({ load_crop: () => ({ ok: false, error: "database is locked" }) }));
    const c = new CropController((cmd, args) => bridge.invoke(cmd, args), () => {});
    c.focusOn("/p/a.jpg");
    await flush();
    expect(c.state).toMatchObject({ loaded: false, status: "error" });
    expect(c.toggleDrawing()).toBe(false);
    c.edit({ x: 0, y: 0, width: 0.5, height: 0.5 });
    expect(c.canSave()).toBe(false);
  });

  it("answers for a photo no longer focused are dropped; a save keeps the flag across photos", async () => {
    const d = deferred();
    const c = new CropController(d.invoke, () => {});
    c.focusOn("/a");
    c.focusOn("/b");
    d.calls[0].ok({ x: 0, y: 0, width: 1, height: 1 });
    d.calls[1].ok(null);
    await flush();
    expect(c.state).toMatchObject({ crop: null, loaded: true });
    c.edit({ x: 0, y: 0, width: 0.4, height: 0.4 });
    const saving = c.save();
    expect(c.state.saving).toBe(true);
    c.focusOn("/c");
    d.calls[3].ok({ x: 0.2, y: 0.2, width: 0.2, height: 0.2 });
    await flush();
    expect(c.canSave()).toBe(false);
    expect(c.canRemove()).toBe(false);
    d.calls[2].ok(null);
    await saving;
    expect(d.calls[2].args).toEqual({ path: "/b", crop: { x: 0, y: 0, width: 0.4, height: 0.4 } });
    expect(c.state).toMatchObject({ crop: { x: 0.2, y: 0.2, width: 0.2, height: 0.2 }, saving: false, status: "" });
  });

  it("a failed save keeps the guide and drawing; a too small guide is never sent", async () => {
    const d = deferred();
    const c = new CropController(d.invoke, () => {});
    c.focusOn("/a");
    d.calls[0].ok(null);
    await flush();
    c.toggleDrawing();
    c.edit({ x: 0.1, y: 0.1, width: 0.005, height: 0.3 });
    await c.save();
    expect(d.calls).toHaveLength(1);
    expect(c.canRemove()).toBe(true);
    c.edit({ x: 0.1, y: 0.1, width: 0.3, height: 0.3 });
    const saving = c.save();
    d.calls[1].fail("INVALID_CROP");
    await saving;
    expect(c.state).toMatchObject({ crop: { width: 0.3 }, drawing: true, saving: false, status: "error" });
  });
});
