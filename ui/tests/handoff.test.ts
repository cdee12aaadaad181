import { describe, expect, it } from "vitest";

import { areaLine, canGenerate, fieldNumber, LayoutPanelModel, lowCount, photoArea, rowLine, statusLine, DEFAULT_FORM } from "../src/handoff/layout";
import { applicationFor, applicationName, codeText, HandoffDialog, newWarnings, planHeading, requestPaths, targetsOwnProduct, reviewCount, sourceCount, targetLabel, TARGETS, xmpWriteTexts } from "../src/handoff/model";
import { enUS as t } from "../src/messages/en-US";
import { roRO } from "../src/messages/ro-RO";
import type { HandoffApplication, HandoffPlan, HandoffReceipt, LayoutReview } from "../src/wire";

function plan(over: Partial<HandoffPlan> = {}): HandoffPlan {
  return {
    protocol: "p",
    schemaVersion: 1,
    id: "plan-1",
    target: "bridge",
    scope: "selected",
    createdAt: 0,
    expiresAt: 0,
    count: 2,
    photos: [],
    application: null,
    warnings: [],
    blockers: [],
    ...over,
  };
}

const photo = (path: string, state: string | null, metadataError: string | null = null) => ({
  index: 0,
  path,
  catalogPath: path,
  bytes: 1,
  modified: "1",
  rating: 3,
  label: "red",
  pick: 0,
  metadata: state === null ? null : { target: "bridge", fingerprint: "f", rating: 3, label: "red", rawLabel: "Red", state },
  metadataError,
});

describe("hand-off request and plan", () => {
  const from = { selected: ["/p/b.jpg"], filtered: ["/p/a.jpg", "/p/b.jpg"], folder: "/p" };
  it.each([
    ["selected", ["/p/b.jpg"]],
    ["filtered", ["/p/a.jpg", "/p/b.jpg"]],
    ["folder", ["/p"]],
  ] as const)("scope %s takes its paths", (scope, want) => {
    expect(requestPaths(scope, from)).toEqual(want);
  });

  it("counts photos needing a metadata review", () => {
    const p = plan({
      photos: [photo("/a", "local"), photo("/b", "conflict"), photo("/c", "custom-label"), photo("/d", null), photo("/e", "local", "X")],
    });
    expect(reviewCount(p)).toBe(4);
  });

  // A JPEG whose own XMP holds other marks needs a look only when the hand-off
  // may write inside it.
  it.each([
    [false, 1],
    [true, 2],
  ])("counts a conflict inside a photo only with leave to write there (%s)", (allowEmbedded, want) => {
    const inside = { ...photo("/p/e.jpg", "conflict"), metadata: { target: "/p/e.jpg", fingerprint: "f", rating: 2, label: "blue", rawLabel: "Blue", state: "conflict" } };
    const p = plan({ photos: [photo("/b", "conflict"), inside, photo("/s", "synced")] });
    expect(reviewCount(p, allowEmbedded)).toBe(want);
  });

  // The XMP write's checkbox and note say the JPEG, TIFF and DNG photos
  // change only where the plan writes inside them, with leave.
  it.each([
    [false, ["WORKFLOW_XMP_EMBEDDED_NEEDS_CONSENT"], t.workflow.sync, t.workflow.sidecars],
    [true, ["WORKFLOW_XMP_EMBEDDED_WRITE_ALLOWED"], t.workflow.syncInside, t.workflow.sidecarsInside],
    [true, [], t.workflow.sync, t.workflow.sidecars],
    [false, ["WORKFLOW_XMP_EMBEDDED_WRITE_ALLOWED"], t.workflow.sync, t.workflow.sidecars],
  ])("words the XMP write as it goes (leave %s, warnings %j)", (allowEmbedded, warnings, sync, note) => {
    expect(xmpWriteTexts(t, plan({ warnings }), allowEmbedded)).toEqual({ sync, note });
  });

  it("shows the count after review for a folder, the plan's once there is one", () => {
    expect(sourceCount(t, { scope: "folder", paths: ["/p"] }, null)).toBe(t.workflow.countAfterReview);
    expect(sourceCount(t, { scope: "selected", paths: ["/a", "/b"] }, null)).toBe("2 photos");
    expect(sourceCount(t, { scope: "folder", paths: ["/p"] }, plan({ count: 7 }))).toBe("7 photos");
  });

  it("names the targets in order, the folder target as the file manager", () => {
    expect(TARGETS).toEqual(["lightroom", "captureOne", "photoshop", "pagora", "bridge", "finder"]);
    expect(targetLabel(t, "finder")).toBe("File manager");
    expect(targetLabel(roRO, "finder")).toBe("Managerul de fișiere");
    expect(targetLabel(t, "pagora")).toBe("KAVRO Pagora");
  });

  it("names the application found for a role by its own name, the version only when known", () => {
    const gimp: HandoffApplication = { target: "photoshop", path: "/a/gimp.desktop", bundleId: "gimp", name: "GNU Image Manipulation Program", version: "2.10.34", workflowProtocol: null };
    const gthumb: HandoffApplication = { ...gimp, target: "bridge", bundleId: "org.gnome.gThumb", name: "gThumb", version: "" };
    expect(applicationName(gimp)).toBe("GNU Image Manipulation Program 2.10.34");
    expect(applicationName(gthumb)).toBe("gThumb");
    expect(applicationName({ ...gthumb, name: "" })).toBe("org.gnome.gThumb");
    expect(applicationFor([gimp, gthumb], "bridge")).toBe(gthumb);
    expect(applicationFor([gimp], "lightroom")).toBeNull();
    expect(applicationFor(null, "photoshop")).toBeNull();
    expect(planHeading(t, plan({ target: "photoshop", application: gimp }))).toBe("GNU Image Manipulation Program 2.10.34 · 2 photos");
    expect(planHeading(roRO, plan({ target: "finder" }))).toBe("Managerul de fișiere · 2 fotografii");
    // The product's own import notes are not shown for the application in its role.
    expect(targetsOwnProduct(gimp)).toBe(false);
    expect(targetsOwnProduct({ ...gimp, bundleId: "adobe-com.adobe.Photoshop" })).toBe(true);
    expect(targetsOwnProduct({ ...gimp, target: "captureOne", bundleId: "com.phaseone.captureone23" })).toBe(true);
    expect(targetsOwnProduct(null)).toBe(true);
  });

  it.each([
    ["WORKFLOW_BUSY", "The operation could not be completed: WORKFLOW_BUSY"],
    ["WORKFLOW_PLAN_EXPIRED", "The operation could not be completed: WORKFLOW_PLAN_EXPIRED"],
    ["FOLDER_SCOPE_EXCLUDES_SUBFOLDERS", t.workflow.codes.FOLDER_SCOPE_EXCLUDES_SUBFOLDERS],
  ])("code %s reads as its text", (code, want) => {
    expect(codeText(t, code)).toBe(want);
  });

  it("never names the other platform's programs", () => {
    for (const cat of [t, roRO]) expect(JSON.stringify(cat.workflow)).not.toMatch(/Finder|macOS/);
  });

  it("shows only receipt warnings the plan did not list", () => {
    const receipt = { warnings: ["A", "B"] } as HandoffReceipt;
    expect(newWarnings(plan({ warnings: ["A"] }), receipt)).toEqual(["B"]);
  });
});

describe("hand-off dialog", () => {
  function setup(answers: Record<string, (args: unknown) => Promise<unknown>>, consent = { on: false }) {
    const calls: Array<[string, unknown]> = [];
    const errors: string[] = [];
    const dialog = new HandoffDialog({
      invoke: ((cmd: string, args: unknown) => {
        calls.push([cmd, args]);
        return (answers[cmd] ?? (() => Promise.resolve([])))(args);
      }) as never,
      before: async () => void calls.push(["before", null]),
      text: () => t,
      reportError: (text) => errors.push(text),
      embeddedConsent: () => consent.on,
    });
    return { dialog, calls, errors };
  }

  it("stays closed on an empty request and reports it", () => {
    const { dialog, errors } = setup({});
    dialog.open([], "selected");
    expect(dialog.isOpen).toBe(false);
    expect(errors).toEqual(["No photos in the requested selection."]);
  });

  // The metadata dialog's leave to write inside JPEG, TIFF and DNG photos
  // goes with the plan's preparation and with its execution, there only
  // while the plan had it and it is still given.
  it.each([
    [false, false, false],
    [true, true, true],
    [true, false, false],
    [false, true, false],
  ])("prepares after the writes settle, then executes with the XMP choice (inside photos: plan %s, start %s)", async (allowEmbedded, atStart, sent) => {
    const consent = { on: allowEmbedded };
    const { dialog, calls } = setup(
      {
        workflow_prepare: async () => plan({ id: "x" }),
        workflow_execute: async () => ({ errors: [], warnings: [], metadataWritten: 0, embeddedWritten: 0 }) as unknown as HandoffReceipt,
      },
      consent,
    );
    dialog.open(["/p/a b.jpg"], "selected");
    await dialog.prepare("bridge");
    consent.on = atStart; // given or withdrawn after the plan
    dialog.setWriteXmp(true);
    await dialog.execute();
    expect(calls.filter(([c]) => c !== "workflow_apps")).toEqual([
      ["before", null],
      ["workflow_prepare", { scope: "selected", paths: ["/p/a b.jpg"], target: "bridge", allowEmbedded }],
      ["workflow_execute", { id: "x", writeXmp: true, confirmed: true, allowEmbedded: sent }],
    ]);
    expect(dialog.state.receipt).not.toBeNull();
  });

  it("ignores close, reopening and other targets while a call runs", async () => {
    const hold: { resolve?: (p: HandoffPlan) => void } = {};
    const { dialog } = setup({ workflow_prepare: () => new Promise((r) => (hold.resolve = r)) });
    dialog.open(["/a"]);
    const pending = dialog.prepare("finder");
    while (!hold.resolve) await Promise.resolve();
    dialog.open(["/b"], "filtered"); // in flight: ignored
    expect(dialog.state.request).toEqual({ scope: "selected", paths: ["/a"] });
    dialog.close(); // in flight: ignored
    expect(dialog.isOpen).toBe(true);
    void dialog.prepare("bridge"); // in flight: ignored
    hold.resolve(plan());
    await pending;
    expect(dialog.state.plan?.target).toBe("bridge");
    dialog.close();
    expect(dialog.isOpen).toBe(false);
  });

  it("shows a rejection through the catalogue", async () => {
    const { dialog } = setup({ workflow_prepare: () => Promise.reject("WORKFLOW_SELECTION_LIMIT") });
    dialog.open(["/a"]);
    await dialog.prepare("photoshop");
    expect(dialog.state.error).toBe("Select between 1 and 10,000 photos.");
    expect(dialog.isOpen).toBe(true);
  });
});

describe("album working copies", () => {
  const row = (source: string, enough: boolean) => ({
    source,
    width: 6000,
    height: 4000,
    requiredWidth: 7087,
    requiredHeight: 3544,
    effectiveDpi: 254.99,
    enough,
    raw: true,
  });
  const review = (rows = [row("/p/a.dng", true)]): LayoutReview =>
    ({ id: "r", count: rows.length, rows, requiredBytes: 2 * 1024 ** 3, freeBytes: 10.5 * 1024 ** 3 }) as LayoutReview;

  it.each([
    [DEFAULT_FORM, 60, 30],
    [{ ...DEFAULT_FORM, albumWidth: 150 }, 300, 30],
    [{ ...DEFAULT_FORM, placement: "page" as const, widthPercent: 50, heightPercent: 25 }, 15, 7.5],
  ])("photo area of %o", (form, w, h) => {
    expect(photoArea(form)).toEqual({ width: w, height: h });
  });

  it("reads number fields without clamping", () => {
    expect(fieldNumber("")).toBe(0);
    expect(fieldNumber("151")).toBe(151);
    expect(areaLine(t, DEFAULT_FORM)).toBe("Photo area: 60.0 × 30.0 cm");
  });

  it("renders review lines and the status line", () => {
    expect(rowLine(t, row("/p/x y.dng", false))).toBe("x y.dng · 6000 × 4000 → Required pixels: 7087 × 3544 · 254 DPI ⚠");
    expect(lowCount(review([row("/a", true), row("/b", false)]))).toBe(1);
    const none = { done: 0, total: 0, file: "", phase: "" };
    expect(statusLine(t, none, review())).toBe("Preparing / rendering… 0/1");
    expect(statusLine(t, none, null)).toBe("Preparing / rendering… 0/…");
  });

  it("generates only with consent, and low resolution only when accepted", () => {
    const base = { form: DEFAULT_FORM, destination: "/d", report: null, working: false, error: "", progress: { done: 0, total: 0, file: "", phase: "" } };
    const low = review([row("/a", false)]);
    expect(canGenerate({ ...base, review: low, consent: false, allowLow: true })).toBe(false);
    expect(canGenerate({ ...base, review: low, consent: true, allowLow: false })).toBe(false);
    expect(canGenerate({ ...base, review: low, consent: true, allowLow: true })).toBe(true);
    expect(canGenerate({ ...base, review: review(), consent: true, allowLow: false })).toBe(true);
  });

  it("reviews with the photo area, resets on a change, and reports failures through the catalogue", async () => {
    const calls: Array<[string, unknown]> = [];
    const busy: boolean[] = [];
    const model = new LayoutPanelModel({
      planId: "plan-1",
      invoke: ((cmd: string, args: unknown) => {
        calls.push([cmd, args]);
        return cmd === "layout_review" ? Promise.resolve(review()) : Promise.reject("LAYOUT_INSUFFICIENT_SPACE");
      }) as never,
      text: () => roRO,
      chooseFolder: async () => "/dest",
      onBusy: (on) => busy.push(on),
      onReady: () => {},
    });
    await model.chooseDestination();
    await model.review();
    expect(calls[0]).toEqual(["layout_review", { id: "plan-1", options: { destination: "/dest", widthCm: 60, heightCm: 30, dpi: 300 } }]);
    model.setConsent(true);
    model.setForm({ albumHeight: 20 });
    expect(model.state.review).toBeNull();
    expect(model.state.consent).toBe(false);
    await model.review();
    model.setConsent(true);
    await model.generate();
    expect(model.state.error).toBe("Conversia nu a putut fi finalizată: LAYOUT_INSUFFICIENT_SPACE");
    expect(busy).toEqual([true, false, true, false, true, false, true, false]);
  });
});
