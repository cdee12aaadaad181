import { describe, expect, it, vi } from "vitest";

import { HostBridge, type Envelope } from "../src/host-bridge";
import { enUS as t } from "../src/messages/en-US";
import { roRO } from "../src/messages/ro-RO";
import { menuItems, openMenuRecord, placeMenu, renameForm, submitFolderForm, type MenuRecord } from "../src/transfer/context-menu";
import { TransferController, foldProgress, moveCount, randomUuid, type Storage } from "../src/transfer/controller";
import { RECOVERY_KEY, parseRecovery } from "../src/transfer/recovery";
import {
  baseName,
  changedAtDestination,
  destinationLine,
  errorLineText,
  isRefusal,
  panelHeading,
  photoCounts,
  phaseLabel,
  refusalText,
  sizeText,
  verdictText,
  warningText,
} from "../src/transfer/report";
import type { Report } from "../src/wire";
import { FakeHost } from "./fake-host";

const ID = "0b0e6c2a-1f7d-4e55-9a0c-3d2b1c0a9f88";
const ID2 = "11111111-2222-4333-8444-555555555555";

function memory(init: Record<string, string> = {}): Storage & { map: Map<string, string> } {
  const map = new Map(Object.entries(init));
  return { map, getItem: (k) => map.get(k) ?? null, setItem: (k, v) => void map.set(k, v), removeItem: (k) => void map.delete(k) };
}

const ok = (value: unknown): Envelope => ({ ok: true, value });
const fail = (error: unknown): Envelope => ({ ok: false, error });

function setup(opts: { answers?: Record<string, (a: Record<string, unknown>) => Envelope>; stored?: Record<string, string>; confirm?: boolean; pick?: string | null } = {}) {
  const fake = new FakeHost({ transfer_run: () => ok({ items: [] }), drag_drop: () => ok({ items: [] }), ...opts.answers });
  const bridge = new HostBridge(fake);
  const storage = memory(opts.stored);
  const log: string[] = [];
  const c = new TransferController(
    {
      invoke: (cmd, args) => bridge.invoke(cmd, args),
      listen: (event, fn) => bridge.listen(event, (e) => fn(e.payload as never)),
      confirm: async () => opts.confirm ?? true,
      pickFolder: async () => (opts.pick === undefined ? "/dest" : opts.pick),
      uuid: () => ID2,
    },
    storage,
    {
      t,
      selected: ["/a/1.cr2"],
      folder: "/a",
      onRefresh: async () => void log.push("refresh"),
      onRenamed: async (a, b) => void log.push(`renamed ${a} ${b}`),
      before: async () => void log.push("before"),
    },
  );
  c.start();
  const runs = () => fake.calls.filter(([cmd]) => cmd === "transfer_run").map(([, a]) => a);
  return { fake, c, storage, log, runs };
}

const record = (over: Record<string, unknown> = {}) => JSON.stringify({ paths: ["/a/1.cr2", "/a/2.cr2"], destination: "/d", id: ID, includeJpeg: false, ...over });

describe("copy recovery record", () => {
  it.each([
    ["valid", record(), true],
    ["upper-case id", record({ id: ID.toUpperCase() }), true],
    ["not JSON", "{", false],
    ["an array", "[]", false],
    ["no paths", record({ paths: [] }), false],
    ["100,001 paths", record({ paths: Array.from({ length: 100_001 }, (_, i) => `/p/${i}`) }), false],
    ["relative path", record({ paths: ["a/1.cr2"] }), false],
    ["NUL in path", record({ paths: ["/a/\u00001"] }), false],
    ["relative destination", record({ destination: "d" }), false],
    ["id not hyphenated", record({ id: ID.replaceAll("-", "") }), false],
    ["missing includeJpeg", JSON.stringify({ paths: ["/a"], destination: "/d", id: ID }), false],
  ])("%s", (_, text, valid) => {
    expect(parseRecovery(text) !== null).toBe(valid);
  });

  it("an invalid stored value gives no start-up message and stays stored", () => {
    const { c, storage } = setup({ stored: { [RECOVERY_KEY]: record({ id: "x" }) } });
    expect(c.state.record).toBeNull();
    expect(c.state.message).toBe("");
    expect(storage.map.has(RECOVERY_KEY)).toBe(true);
  });

  it("a valid record opens the panel with the resume line", () => {
    const { c } = setup({ stored: { [RECOVERY_KEY]: record() } });
    expect(c.state.message).toBe(t.transferResume);
    expect(c.state.lastDestination).toBe("/d");
  });
});

it("random ids are lower-case version 4 UUIDs that the record accepts", () => {
  const id = randomUuid((b) => b.fill(0xff));
  expect(id).toBe("ffffffff-ffff-4fff-bfff-ffffffffffff");
  expect(parseRecovery(JSON.stringify({ paths: ["/a"], destination: "/d", id: randomUuid(), includeJpeg: true }))).not.toBeNull();
});

describe("report summary", () => {
  it.each([
    ["raw, stem sidecar, full-name sidecar and JPEG count once", ["/a/x.cr2", "/a/x.xmp", "/a/x.cr2.XMP", "/a/x.jpg"], 1],
    ["same name in two folders counts twice", ["/a/x.cr2", "/b/x.cr2"], 2],
    ["two extensions count under the name without the last", ["/a/x.tar.cr2", "/a/x.tar.jpg", "/a/x.jpg"], 2],
  ])("%s", (_, sources, n) => {
    expect(photoCounts({ items: sources.map((source) => ({ source, destination: "/d/f" })) }).copied).toBe(n);
  });

  it("reused sources are not copied; moved items count as moved", () => {
    const r: Report = {
      items: [
        { source: "/a/1.cr2", destination: "/d/1.cr2" },
        { source: "/a/2.cr2", destination: "/d/2.cr2" },
        { source: "/a/3.cr2", destination: "/d/3.cr2", moved: true },
      ],
      reusedSources: ["/a/2.cr2"],
    };
    expect(photoCounts(r)).toEqual({ copied: 1, moved: 1, present: 0, left: 0 });
  });

  it.each<[string, Report, string[], { copied: number; moved: number; present: number; left: number }]>([
    [
      "a repeated copy finds its photos already there",
      { items: [{ source: "/a/1.cr2", destination: "/d/1.cr2", alreadyPresent: true }, { source: "/a/1.xmp", destination: "/d/1.xmp", alreadyPresent: true }, { source: "/a/2.cr2", destination: "/d/2.cr2" }] },
      ["/a/1.cr2", "/a/2.cr2"],
      { copied: 1, moved: 0, present: 1, left: 0 },
    ],
    [
      "a cancelled move says what was moved, copied and left (a pasted sidecar is no photo of its own)",
      { cancelled: true, items: [{ source: "/a/1.cr2", destination: "/d/1.cr2", moved: true }, { source: "/a/2.cr2", destination: "/d/2.cr2" }] },
      ["/a/1.cr2", "/a/1.xmp", "/a/2.cr2", "/a/3.cr2", "/a/4.cr2", "/a/5.cr2"],
      { copied: 1, moved: 1, present: 0, left: 3 },
    ],
    [
      "a cancelled folder copy that began the folder leaves none of it counted",
      { cancelled: true, items: [{ source: "/a/day/1.cr2", destination: "/d/day/1.cr2" }] },
      ["/a/day", "/a/other"],
      { copied: 1, moved: 0, present: 0, left: 1 },
    ],
    [
      "a folder whose name has a dot is matched by its full name",
      { cancelled: true, items: [{ source: "/a/day.2/1.cr2", destination: "/d/day.2/1.cr2" }] },
      ["/a/day.2", "/a/night.3"],
      { copied: 1, moved: 0, present: 0, left: 1 },
    ],
    ["a finished run leaves nothing", { items: [{ source: "/a/1.cr2", destination: "/d/1.cr2" }] }, ["/a/1.cr2", "/a/9.cr2"], { copied: 1, moved: 0, present: 0, left: 0 }],
  ])("%s", (_, report, sent, counts) => expect(photoCounts(report, sent)).toEqual(counts));

  it.each([
    [t, "File: IMG_1.pdf | Stage: preflight | Cause: UNSUPPORTED_TRANSFER_FILE", "IMG_1.pdf: not a photo or sidecar"],
    [roRO, "File: IMG_1.pdf | Stage: preflight | Cause: UNSUPPORTED_TRANSFER_FILE", "IMG_1.pdf: nu este fotografie sau fișier însoțitor"],
    [roRO, "TRANSFER_BUSY", "rulează deja alt transfer"],
    [t, "File: a.cr2 | Stage: write-destination-temp | Cause: No space left on device", "a.cr2: No space left on device"],
    [t, "JOURNAL: disk error", "JOURNAL: disk error"],
  ])("error line %#", (lang, line, text) => expect(errorLineText(lang, line)).toBe(text));

  it("base name keeps a dot inside a folder name", () => {
    expect(baseName("/a.b/file")).toBe("/a.b/file");
  });

  it.each([
    ["PORTABLE_FINALIZATION_USED", t.portableFinalization],
    ["DIRECTORY_SYNC_UNSUPPORTED: /d (os error 22)", t.directorySyncUnsupported],
    ["TIMESTAMP_PRESERVATION_UNSUPPORTED", "TIMESTAMP_PRESERVATION_UNSUPPORTED"],
    ["EXTENDED_ATTRIBUTES_UNSUPPORTED", t.extendedAttributesUnsupported],
  ])("warning %s", (code, text) => {
    expect(warningText(t, code)).toBe(text);
  });

  it.each([
    [undefined, t.transferPrepare],
    ["resume-verified", t.transferResume],
    ["move", t.transferRemove],
    ["other", null],
  ])("phase label %s", (phase, label) => {
    expect(phaseLabel(t, phase)).toBe(label);
  });

  it("destination line prefers the last destination, else the first item's folder", () => {
    const r: Report = { items: [{ source: "/a/1.cr2", destination: "/out/x/1.cr2" }] };
    expect(destinationLine("/dest", r)).toBe("/dest");
    expect(destinationLine("", r)).toBe("/out/x");
    expect(destinationLine("", {})).toBe("");
  });
});

describe("refusals and verdicts", () => {
  const enUS = t;
  const noSpace = "File: d | Stage: preflight | Cause: INSUFFICIENT_DISK_SPACE";
  const diskSpace = { neededBytes: 3221225472, freeBytes: 1073741824 };
  it.each<[string, Report, boolean, string]>([
    ["disk space refused", { errors: [noSpace], diskSpace }, true, `${enUS.diskSpaceShort} · ${enUS.spaceNeeded}: 3.0 GB (${enUS.diskSpaceRule}) · ${enUS.spaceFree}: 1.0 GB`],
    ["busy", { errors: ["TRANSFER_BUSY"] }, true, enUS.transferCodes.TRANSFER_BUSY],
    ["disk filled while copying", { errors: ["File: a.cr2 | Stage: write-destination-temp | Cause: No space left on device"] }, false, ""],
    ["refused after some files", { errors: [noSpace], items: [{ source: "/a/1.cr2", destination: "/d/1.cr2" }] }, false, ""],
    ["cancelled", { cancelled: true }, false, ""],
  ])("%s", (_, report, refused, text) => {
    expect(isRefusal(report)).toBe(refused);
    if (refused) expect(refusalText(enUS, report)).toBe(text);
  });

  it("reads the disk-space amounts beside the code in Română too", () =>
    expect(refusalText(roRO, { errors: [noSpace], diskSpace })).toBe(
      `${roRO.diskSpaceShort} · ${roRO.spaceNeeded}: 3,0 GB (${roRO.diskSpaceRule}) · ${roRO.spaceFree}: 1,0 GB`,
    ));

  it.each<[string, { running: boolean; report: Report | null }, string | null]>([
    ["a clipboard copy alone", { running: false, report: null }, null],
    ["a finished run", { running: false, report: { items: [] } }, enUS.transferFinished],
    ["a refused run", { running: false, report: { errors: [noSpace] } }, enUS.transferRefused],
    ["a running one", { running: true, report: null }, enUS.transferPrepare],
  ])("heading for %s", (_, s, heading) => expect(panelHeading(enUS, { ...s, progress: null })).toBe(heading));

  it.each<[Report, string]>([
    [{ items: [] }, enUS.transferVerified],
    [{ cancelled: true }, enUS.transferCancelledKept],
    [{ cancelled: true, items: [{ source: "/a/1.cr2", destination: "/d/1.cr2", moved: true }] }, enUS.transferMoveCancelled],
    [{ cancelled: true, errors: ["x"] }, enUS.transferPartial],
    [{ errors: ["x"] }, enUS.transferPartial],
  ])("verdict of %j", (report, text) => expect(verdictText(enUS, report)).toBe(text));

  it.each([
    [t, 512, "512 bytes"],
    [t, 1536, "1.5 KB"],
    [t, 5 * 1024 ** 3, "5.0 GB"],
    [roRO, 1536, "1,5 KB"],
    [roRO, 12_268_339, "11,7 MB"],
  ])("%#: bytes read in the language", (lang, b, text) => expect(sizeText(lang, b)).toBe(text));
});

describe("progress counters", () => {
  it("fold phases and keep values until the next prepare", () => {
    let c = { copy: 0, verified: 0, total: 0 };
    const steps: Array<[string, number, number, [number, number, number]]> = [
      ["prepare", 0, 4, [0, 0, 4]],
      ["copy", 2, 4, [2, 0, 4]],
      ["finalize", 1, 4, [2, 0, 4]],
      ["verified", 3, 4, [3, 3, 4]],
      ["move", 9, 9, [3, 3, 4]],
      ["resume-verified", 2, 4, [3, 3, 4]],
      ["prepare", 0, 7, [0, 0, 7]],
    ];
    for (const [phase, filesDone, filesTotal, want] of steps) {
      c = foldProgress(c, { phase, filesDone, filesTotal });
      expect([c.copy, c.verified, c.total]).toEqual(want);
    }
  });
});

describe("runTransfer", () => {
  it("repeats the stored id only for the same paths, order, folder and JPEG choice", async () => {
    const cases: Array<[string[], string, boolean, string]> = [
      [["/a/1.cr2", "/a/2.cr2"], "/d", false, ID],
      [["/a/2.cr2", "/a/1.cr2"], "/d", false, ID2],
      [["/a/1.cr2", "/a/2.cr2"], "/e", false, ID2],
      [["/a/1.cr2", "/a/2.cr2"], "/d", true, ID2],
    ];
    for (const [paths, dest, jpeg, id] of cases) {
      const { c, runs } = setup({ stored: { [RECOVERY_KEY]: record() }, answers: { transfer_run: () => ok({ errors: ["x"] }) } });
      await c.runTransfer(paths, dest, false, null, jpeg);
      expect(runs()[0].requestId).toBe(id);
    }
  });

  it("copy to a chosen folder sends the stored id too", async () => {
    const { c, runs } = setup({ stored: { [RECOVERY_KEY]: record() }, pick: "/d" });
    await c.copyTo(["/a/1.cr2", "/a/2.cr2"]);
    expect(runs()[0]).toMatchObject({ requestId: ID, moving: false, confirmed: false, destination: "/d" });
  });

  const midCopy = "File: 1.cr2 | Stage: write-destination-temp | Cause: No space left on device writing \"1.cr2\"";
  const noSpace = "File: d | Stage: preflight | Cause: INSUFFICIENT_DISK_SPACE";
  it("a clean copy or a refusal removes the record; errors while copying or a cancel keep it for Resume", async () => {
    for (const [report, kept] of [
      [{ items: [] }, false],
      [{ errors: [midCopy] }, true],
      [{ errors: [noSpace], diskSpace: { neededBytes: 3221225472, freeBytes: 1073741824 } }, false],
      [{ errors: ["TRANSFER_BUSY"] }, false],
      [{ cancelled: true }, true],
    ] as const) {
      const { c, storage, log } = setup({ answers: { transfer_run: () => ok(report) } });
      await c.runTransfer(["/a/1.cr2"], "/d");
      expect(storage.map.has(RECOVERY_KEY)).toBe(kept);
      expect(c.state.record !== null).toBe(kept);
      expect(log).toEqual(["before", "refresh"]);
      expect(c.gate.active).toBe(false);
      expect(c.state.running).toBe(false);
    }
  });

  it("a confirmed move drops the record before transfer_run and follows renamed folders in order", async () => {
    let storedAtRun: boolean | null = null;
    const { c, storage, log } = setup({ stored: { [RECOVERY_KEY]: record() } });
    const fake = (c as unknown as { host: { invoke: (cmd: string, a: unknown) => Promise<unknown> } }).host;
    const orig = fake.invoke;
    fake.invoke = (cmd, a) => {
      if (cmd === "transfer_run") {
        storedAtRun = storage.map.has(RECOVERY_KEY);
        return Promise.resolve({ items: [], folders: [["/a", "/d/a"], ["/b", "/d/b"]] });
      }
      return orig(cmd, a);
    };
    await c.runTransfer(["/a/1.cr2", "/a/2.cr2"], "/d", true);
    expect(storedAtRun).toBe(false);
    expect(log).toEqual(["before", "renamed /a /d/a", "renamed /b /d/b", "refresh"]);
  });

  it("a move with errors renames nothing and still refreshes", async () => {
    const { c, log } = setup({ answers: { transfer_run: () => ok({ errors: ["e"], folders: [["/a", "/d/a"]] }) } });
    await c.runTransfer(["/a/1.cr2"], "/d", true);
    expect(log).toEqual(["before", "refresh"]);
  });

  it("a refused move keeps the record, frees the gate and calls nothing", async () => {
    const { c, storage, runs, log } = setup({ stored: { [RECOVERY_KEY]: record() }, confirm: false });
    await c.runTransfer(["/a/1.cr2"], "/d", true);
    expect(storage.map.has(RECOVERY_KEY)).toBe(true);
    expect(runs()).toHaveLength(0);
    expect(log).toEqual([]);
    expect(c.gate.active).toBe(false);
    expect(c.state.message).toBe(t.transferResume);
  });

  it.each([
    ["COPY_RESUME_REQUIRES_REVIEW", t.transferManualReview, false],
    ["TRANSFER_BUSY", `${t.transferError}: ${t.transferCodes.TRANSFER_BUSY}`, true],
  ])("rejection %s", async (code, message, kept) => {
    const { c, storage } = setup({ answers: { transfer_run: () => fail(code) } });
    await c.runTransfer(["/a/1.cr2"], "/d");
    expect(c.state.message).toBe(message);
    expect(storage.map.has(RECOVERY_KEY)).toBe(kept);
    expect(c.gate.active).toBe(false);
  });

  it("a cancelled folder picker does nothing; a failing one reports", async () => {
    const a = setup({ pick: null });
    await a.c.copyTo();
    expect(a.runs()).toHaveLength(0);
    expect(a.c.state.message).toBe("");
    const b = setup();
    (b.c as unknown as { host: { pickFolder: () => Promise<string> } }).host.pickFolder = () => Promise.reject("DIALOG_FAILED");
    await b.c.copyTo();
    expect(b.c.state.message).toBe(`${t.transferError}: DIALOG_FAILED`);
    expect(b.runs()).toHaveLength(0);
  });

  it("resume repeats the record's request", async () => {
    const { c, runs } = setup({ stored: { [RECOVERY_KEY]: record({ includeJpeg: true }) } });
    await c.resume();
    expect(runs()[0]).toEqual({ paths: ["/a/1.cr2", "/a/2.cr2"], destination: "/d", includeJpeg: true, moving: false, confirmed: false, requestId: ID });
  });

  it("one transfer at a time: a drop while a copy runs does nothing", async () => {
    let release: (v: Envelope) => void = () => {};
    const { c, fake } = setup({ answers: { transfer_run: () => ok({}) } });
    const pending = new Promise<Envelope>((r) => (release = r));
    const inv = fake.invoke.bind(fake);
    vi.spyOn(fake, "invoke").mockImplementation((cmd, args) => (cmd === "transfer_run" ? (fake.calls.push([cmd, args]), pending) : inv(cmd, args)));
    const run = c.runTransfer(["/a/1.cr2"], "/d");
    await c.drop("tok", "/f");
    expect(fake.names()).not.toContain("drag_drop");
    expect(c.canStartDrag()).toBe(false);
    release(ok({}));
    await run;
    expect(c.canStartDrag()).toBe(true);
  });

  it("a drop while another transfer holds the gate copies nothing and lets the drag go", async () => {
    const { c, fake } = setup();
    c.gate.enter();
    await c.drop("tok", "/f");
    expect(fake.calls.filter(([cmd]) => cmd.startsWith("drag_"))).toEqual([["drag_discard", { token: "tok" }]]);
  });

  it("a drop drops the record and sends an unconfirmed copy", async () => {
    const { c, fake, storage } = setup({ stored: { [RECOVERY_KEY]: record() } });
    await c.drop("tok", "/f");
    expect(storage.map.has(RECOVERY_KEY)).toBe(false);
    expect(fake.calls.find(([cmd]) => cmd === "drag_drop")?.[1]).toEqual({ token: "tok", destination: "/f", moving: false, confirmed: false });
  });
});

describe("cancel and the way forward", () => {
  it("a cancel before the run is sent keeps it from being sent; once sent, it names the request and is told when it did not reach it", async () => {
    {
      const { c, fake, runs } = setup({ answers: { transfer_cancel: () => ok(true) } });
      let release = () => {};
      const waiting = new Promise<void>((r) => (release = r));
      c.inputs = { ...c.inputs, before: () => waiting };
      const run = c.runTransfer(["/a/1.cr2", "/a/2.cr2"], "/d", true);
      await vi.waitFor(() => expect(c.state.running).toBe(true));
      c.cancel();
      expect(c.state.cancelling).toBe(true);
      release();
      await run;
      expect(runs()).toHaveLength(0);
      expect(fake.names()).not.toContain("transfer_cancel");
      expect(c.state.report).toMatchObject({ cancelled: true, items: [] });
      expect(photoCounts(c.state.report!, c.state.lastPaths)).toMatchObject({ moved: 0, copied: 0, left: 2 });
    }
    for (const reached of [true, false]) {
      const { c, fake, runs } = setup({ answers: { transfer_cancel: () => ok(reached) } });
      let release: (v: Envelope) => void = () => {};
      const pending = new Promise<Envelope>((r) => (release = r));
      const inv = fake.invoke.bind(fake);
      vi.spyOn(fake, "invoke").mockImplementation((cmd, args) => (cmd === "transfer_run" ? (fake.calls.push([cmd, args]), pending) : inv(cmd, args)));
      const run = c.runTransfer(["/a/1.cr2"], "/d", true);
      await vi.waitFor(() => expect(runs()).toHaveLength(1));
      c.cancel();
      await vi.waitFor(() => expect(fake.calls.find(([cmd]) => cmd === "transfer_cancel")?.[1]).toEqual({ requestId: ID2 }));
      await vi.waitFor(() => expect(c.state.cancelTooLate).toBe(!reached));
      expect(c.state.cancelling).toBe(reached);
      release(ok({ items: [], cancelled: reached }));
      await run;
      expect(c.state.cancelTooLate).toBe(false);
    }
  });

  it("no Cancel is accepted once every file is done", async () => {
    const { c, fake } = setup();
    await new Promise((r) => setTimeout(r, 0));
    let release = () => {};
    const waiting = new Promise<void>((r) => (release = r));
    c.inputs = { ...c.inputs, before: () => waiting };
    const run = c.runTransfer(["/a/1.cr2"], "/d");
    await vi.waitFor(() => expect(c.state.running).toBe(true));
    fake.emit("transfer-progress", { phase: "classifications", filesDone: 0, filesTotal: 1 });
    await vi.waitFor(() => expect(c.state.progress?.phase).toBe("classifications"));
    expect(c.canCancel()).toBe(false);
    c.cancel();
    expect(fake.names()).not.toContain("transfer_cancel");
    release();
    await run;
  });

  it("a copy stopped at a file changed at the destination can start afresh under a new id", async () => {
    const changed = "File: 1.cr2 | Stage: resume-verify | Cause: RESUME_DESTINATION_MISMATCH_NO_OVERWRITE";
    const { c, runs } = setup({ stored: { [RECOVERY_KEY]: record() }, answers: { transfer_run: () => ok({ items: [], errors: [changed] }) } });
    await c.resume();
    expect(runs()[0].requestId).toBe(ID);
    expect(changedAtDestination(c.state.report!)).toBe(true);
    await c.freshCopy();
    expect(runs()[1]).toMatchObject({ requestId: ID2, paths: ["/a/1.cr2", "/a/2.cr2"], destination: "/d", moving: false });
    expect(phaseLabel(t, "check-present")).toBe(t.transferCheckPresent);
    expect(roRO.transferFreshCopy).not.toBe(t.transferFreshCopy);
  });
});

describe("after the core answers", () => {
  it("a copy into a folder made anew since the copy began starts over under a new id", async () => {
    const refused = { items: [], errors: ["File: r1 | Stage: preflight | Cause: RESUME_REQUEST_MISMATCH"] };
    let n = 0;
    const { c, runs, storage } = setup({
      stored: { [RECOVERY_KEY]: record() },
      answers: { transfer_run: () => ok(n++ === 0 ? refused : { items: [{ source: "/a/1.cr2", destination: "/d/1.cr2" }] }) },
    });
    await c.resume();
    expect(runs().map((r) => r.requestId)).toEqual([ID, ID2]);
    expect(c.state.report?.errors ?? []).toEqual([]);
    expect(storage.map.has(RECOVERY_KEY)).toBe(false);
  });

  it("a Cancel during the copy started over names the new request", async () => {
    const refused = { items: [], errors: ["File: r1 | Stage: preflight | Cause: RESUME_REQUEST_MISMATCH"] };
    const { c, fake, runs } = setup({ stored: { [RECOVERY_KEY]: record() }, answers: { transfer_cancel: () => ok(true) } });
    let release: (v: Envelope) => void = () => {};
    const second = new Promise<Envelope>((r) => (release = r));
    const inv = fake.invoke.bind(fake);
    vi.spyOn(fake, "invoke").mockImplementation((cmd, args) =>
      cmd === "transfer_run" && runs().length === 1 ? (fake.calls.push([cmd, args]), second) : cmd === "transfer_run" ? inv(cmd, args).then(() => ok(refused)) : inv(cmd, args),
    );
    const run = c.resume();
    await vi.waitFor(() => expect(runs()).toHaveLength(2));
    c.cancel();
    await vi.waitFor(() => expect(fake.calls.find(([cmd]) => cmd === "transfer_cancel")?.[1]).toEqual({ requestId: ID2 }));
    release(ok({ items: [], cancelled: true }));
    await run;
    expect(runs().map((r) => r.requestId)).toEqual([ID, ID2]);
  });

  it("a Cancel given before the refusal came back does not start the copy over", async () => {
    const refused = { items: [], errors: ["File: r1 | Stage: preflight | Cause: RESUME_REQUEST_MISMATCH"] };
    const { c, fake, runs } = setup({ stored: { [RECOVERY_KEY]: record() }, answers: { transfer_cancel: () => ok(true) } });
    let release: (v: Envelope) => void = () => {};
    const first = new Promise<Envelope>((r) => (release = r));
    const inv = fake.invoke.bind(fake);
    vi.spyOn(fake, "invoke").mockImplementation((cmd, args) =>
      cmd === "transfer_run" ? (fake.calls.push([cmd, args]), first) : inv(cmd, args),
    );
    const run = c.resume();
    await vi.waitFor(() => expect(runs()).toHaveLength(1));
    c.cancel();
    release(ok(refused));
    await run;
    expect(runs().map((r) => r.requestId)).toEqual([ID]);
    expect(c.state).toMatchObject({ running: false, cancelling: false });
  });

  it("the panel leaves the running state when the report arrives, before the folders reload", async () => {
    let states: boolean[] = [];
    const { c } = setup();
    c.inputs.onRefresh = async () => void states.push(c.state.running, c.state.cancelling);
    await c.runTransfer(["/a/1.cr2"], "/d");
    await c.drop("tok", "/f");
    expect(states).toEqual([false, false, false, false]);
    states = [];
  });

  it("a move's confirmation counts photos as the report does", async () => {
    const asked: string[] = [];
    const { c } = setup();
    (c as unknown as { host: { confirm: (m: string) => Promise<boolean> } }).host.confirm = async (m) => (asked.push(m), false);
    await c.runTransfer(["/a/1.NEF", "/a/1.JPG", "/a/1.NEF.xmp", "/a/2.NEF", "/a/2.xmp"], "/d", true);
    await c.runTransfer(["/a/3.NEF"], "/d", true);
    expect(asked).toEqual([`${t.confirmMove}\n2 ${t.photos} (5 ${t.files}) → /d`, `${t.confirmMove}\n1 ${t.onePhoto} → /d`]);
  });

  it.each([
    ["one folder alone", ["/a/shoot"], ["/a/shoot"], `1 ${t.oneFolder}`],
    ["two folders and a photo", ["/a/s1", "/a/s2", "/a/1.NEF"], ["/a/s1", "/a/s2"], `1 ${t.onePhoto}, 2 ${t.folders}`],
    ["no folder", ["/a/1.NEF", "/a/1.xmp"], [], `1 ${t.onePhoto} (2 ${t.files})`],
  ])("a move of %s is counted as such", (_, paths, folders, text) => {
    expect(moveCount(t, paths, folders)).toBe(text);
  });

  it("photos dropped on another application: its answer is told as it is", async () => {
    const { c, fake } = setup();
    await new Promise((r) => setTimeout(r, 0));
    for (const [outcome, message, photos, files] of [
      ["taken", `${t.dragTaken}: 2 ${t.photos} · 5 ${t.files}`, 2, 5],
      ["taken", `${t.dragTaken}: 1 ${t.onePhoto} · 1 ${t.oneFile}`, 1, 1],
      ["refused", t.dragRefused, 2, 5],
      ["no-answer", t.dragNoAnswer, 2, 5],
    ] as Array<[string, string, number, number]>) {
      fake.emit("drag-offered", { photos, files, outcome });
      expect(c.state.message).toBe(message);
      expect(c.state.report).toBeNull();
    }
  });
});

describe("promise batches and progress events", () => {
  it("a batch forgets the record in memory and shows the first item's folder", async () => {
    const { c, fake, storage, log } = setup({ stored: { [RECOVERY_KEY]: record() } });
    await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
    fake.emit("drag-transfer-start", null);
    expect(c.state.running).toBe(true);
    expect(c.gate.active).toBe(true);
    expect(c.state.record).toBeNull();
    expect(storage.map.has(RECOVERY_KEY)).toBe(true);
    fake.emit("transfer-progress", { phase: "prepare", filesDone: 0, filesTotal: 3 });
    expect(c.state.counters.total).toBe(3);
    const report = { items: [{ source: "/a/1.cr2", destination: "/Desktop/1.cr2" }] };
    fake.emit("drag-transfer-complete", report);
    expect(c.state.running).toBe(false);
    expect(c.gate.active).toBe(false);
    expect(destinationLine(c.state.lastDestination, c.state.report!)).toBe("/Desktop");
    await Promise.resolve();
    expect(log).toEqual(["refresh"]);
    fake.emit("drag-transfer-start", null);
    fake.emit("drag-transfer-error", "DRAG_EXPIRED");
    expect(c.state.message).toBe(`${t.transferError}: DRAG_EXPIRED`);
  });

  it("a run starts from zero even when its prepare event was thinned away by the window", async () => {
    const { c, fake } = setup();
    await new Promise((r) => setTimeout(r, 0));
    fake.emit("transfer-progress", { phase: "verified", filesDone: 40, filesTotal: 40 });
    await c.runTransfer(["/a/1.cr2"], "/d");
    const runs: Array<[string, () => Promise<unknown>]> = [
      ["copy", () => c.runTransfer(["/a/2.cr2"], "/d")],
      ["drop", () => c.drop("tok", "/d")],
      ["drag", async () => fake.emit("drag-transfer-start", null)],
    ];
    for (const [name, start] of runs) {
      fake.emit("transfer-progress", { phase: "verified", filesDone: 40, filesTotal: 40 });
      const started = start();
      fake.emit("transfer-progress", { phase: "copy", filesDone: 1, filesTotal: 2 });
      expect([c.state.counters.copy, c.state.counters.verified, c.state.counters.total], name).toEqual([1, 0, 2]);
      await started;
    }
  });

  it("the JPEG choice is read once and written back", () => {
    const { c, storage } = setup({ stored: { "transfer-jpeg": "yes" } });
    expect(c.state.includeJpeg).toBe(false);
    expect(storage.map.get("transfer-jpeg")).toBe("off");
    c.setIncludeJpeg(true);
    expect(storage.map.get("transfer-jpeg")).toBe("on");
  });
});

describe("context menu", () => {
  // A menu of 250 x 300 opened at the pointer in a window of w x h.
  it.each([
    [1000, 700, 1920, 1080, { left: 1000, top: 700 }],
    [1900, 1070, 1920, 1080, { left: 1650, top: 770 }],
    [10, 200, 1920, 300, { left: 10, top: 0 }],
    [10, 2, 1920, 400, { left: 10, top: 2 }],
  ])("at (%i, %i) in %ix%i", (x, y, w, h, want) => {
    const m = openMenuRecord(x, y, ["/a"], "/a");
    expect(placeMenu(m.x, m.y, 250, 300, w, h)).toEqual(want);
  });

  const enabled = (m: MenuRecord, running = false) =>
    Object.fromEntries(menuItems(m, running).map((i) => [i.id, i.enabled]));

  it("a folder menu waits for the access answer", () => {
    const m = openMenuRecord(0, 0, ["/a"], "/a");
    expect(enabled(m)).toMatchObject({ createFolder: false, paste: false, renameFolder: false, moveTo: false, copyTo: true, open: true });
    expect(enabled({ ...m, writable: true })).toMatchObject({ createFolder: true, paste: true, renameFolder: false, moveTo: false });
    expect(menuItems(m, false).map((i) => i.id)).toEqual([
      "open", "openFinder", "createFolder", "renameFolder", "openIn", "copy", "paste", "copyTo", "moveTo", "refresh", "favorite",
    ]);
  });

  it("a photo menu can paste and move, and Open in… waits for a transfer", () => {
    const m = openMenuRecord(0, 0, ["/a/1", "/a/2"]);
    expect(enabled(m)).toMatchObject({ paste: true, moveTo: true, openIn: true, selectFiltered: true });
    expect(enabled(m, true).openIn).toBe(false);
    expect(menuItems(m, false).map((i) => i.id)).toEqual(["openIn", "copy", "paste", "copyTo", "moveTo", "selectFiltered"]);
  });

  it("the rename form starts with the last component", () => {
    expect(renameForm("/home/u/Shoot 1")).toEqual({ path: "/home/u/Shoot 1", rename: true, name: "Shoot 1" });
  });

  it.each([
    [{ path: "/p", rename: false, name: "SELECTATE" }, "folder_create", { parent: "/p", name: "SELECTATE" }, "open /p/SELECTATE"],
    [{ path: "/p/old", rename: true, name: "new" }, "folder_rename", { path: "/p/old", name: "new" }, "follow /p/old /p/SELECTATE"],
  ])("submit %#", async (form, cmd, args, step) => {
    const fake = new FakeHost({ [cmd]: () => ok("/p/SELECTATE") });
    const bridge = new HostBridge(fake);
    const log: string[] = [];
    const status = await submitFolderForm(
      form,
      {
        invoke: (c, a) => bridge.invoke(c, a),
        followRename: async (a, b) => void log.push(`follow ${a} ${b}`),
        openFolder: async (p) => void log.push(`open ${p}`),
        refresh: async () => void log.push("refresh"),
      },
      t.folderError,
    );
    expect(status).toBeNull();
    expect(fake.calls).toEqual([[cmd, args]]);
    expect(log).toEqual([step, "refresh"]);
  });

  it("a failed submit keeps the form and reports the core's code", async () => {
    const bridge = new HostBridge(new FakeHost({ folder_create: () => fail("FOLDER_NAME_EXISTS") }));
    const status = await submitFolderForm(
      { path: "/p", rename: false, name: "x" },
      { invoke: (c, a) => bridge.invoke(c, a), followRename: async () => {}, openFolder: async () => {}, refresh: async () => {} },
      t.folderError,
    );
    expect(status).toBe(`${t.folderError}: FOLDER_NAME_EXISTS`);
  });
});
