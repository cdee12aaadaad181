import { describe, expect, it } from "vitest";

import { HostBridge, type Envelope } from "../src/host-bridge";
import { enUS as t } from "../src/messages/en-US";
import { MetadataSync, safeReadRows, safeWriteRows, syncErrorText } from "../src/metadata-sync/controller";
import { visibleRange } from "../src/metadata-sync/MetadataDialog";
import type { Mark, XmpRow } from "../src/wire";
import { FakeHost } from "./fake-host";

const ok = (value: unknown): Envelope => ({ ok: true, value });
const fail = (error: unknown): Envelope => ({ ok: false, error });

function row(path: string, over: Partial<XmpRow> = {}): XmpRow {
  return {
    path,
    kind: "sidecar",
    fingerprint: "f",
    rating: 2,
    rawLabel: "Red",
    state: "external",
    local: { path, rating: 0, label: "none", pick: 0 } as Mark,
    backup: false,
    ...over,
  };
}

function setup(answers: Record<string, (a: Record<string, unknown>) => Envelope>, hook?: (s: MetadataSync, cmd: string) => void) {
  const fake = new FakeHost(answers);
  const bridge = new HostBridge(fake);
  const imported: Mark[] = [];
  const order: string[] = [];
  let sync: MetadataSync;
  sync = new MetadataSync({
    invoke: async (cmd, args) => {
      hook?.(sync, cmd);
      return bridge.invoke(cmd, args);
    },
    before: async () => void order.push(`before ${fake.calls.length}`),
    onImport: (m) => imported.push(m),
  });
  return { sync, fake, imported, order };
}

describe("error texts", () => {
  it.each([
    ["EXTERNAL_CHANGE_RETRY", t.metadataChanged],
    ["RECOVERY_CONFLICT: backup", t.metadataRecoveryError],
    ["NEGATIVE_RATING_NOT_PICK", t.negativeRating],
    ["XMP_DUPLICATE_PROPERTY", t.metadataUnsupported],
    ["SYMLINK_NOT_SUPPORTED", t.metadataUnsupported],
    ["EMBEDDED_CONSENT_REQUIRED", t.metadataError],
    ["external_change_retry", t.metadataError],
    ["XMP_DUPLICATE_CONFLICT", t.metadataDuplicateConflict],
    ["XMP_VERIFY_FAILED", t.metadataError],
    [
      "XMP_VERIFY_FAILED: Warning: [Minor] Bad XMP property - /p/a.jpg\nWarning: Other",
      `${t.metadataToolReason} [Minor] Bad XMP property - /p/a.jpg Other`,
    ],
    ["METADATA_TOOL: Error: Not a valid JPEG - /p/a.jpg", `${t.metadataToolReason} Not a valid JPEG - /p/a.jpg`],
  ])("%s", (failure, text) => {
    expect(syncErrorText(t, failure)).toBe(text);
  });
});

describe("bulk lists", () => {
  const rows = [
    row("/a", { state: "external" }),
    row("/b", { state: "new" }),
    row("/c", { state: "local", kind: "embedded" }),
    row("/d", { state: "conflict" }),
    row("/e", { state: "synced" }),
  ];
  it("never take conflicts or synced rows; embedded rows only with consent", () => {
    expect(safeReadRows(rows).map((r) => r.path)).toEqual(["/a"]);
    expect(safeWriteRows(rows, false).map((r) => r.path)).toEqual(["/b"]);
    expect(safeWriteRows(rows, true).map((r) => r.path)).toEqual(["/b", "/c"]);
  });
});

describe("inspect", () => {
  it("waits for queued writes, walks in order and collects failures", async () => {
    const { sync, order, fake } = setup({ metadata_inspect: (a) => (a.path === "/2" ? fail("XMP_INVALID") : ok(row(String(a.path)))) });
    await sync.inspect(["/1", "/2", "/3"]);
    expect(order).toEqual(["before 0"]);
    expect(fake.calls.map(([, a]) => a.path)).toEqual(["/1", "/2", "/3"]);
    expect(sync.state.rows.map((r) => r.path)).toEqual(["/1", "/3"]);
    expect(sync.state.errors).toEqual([{ path: "/2", error: "XMP_INVALID" }]);
    expect(sync.state).toMatchObject({ busy: false, finished: true, done: 3, total: 3 });
  });

  it("stopping after 3 of 10 leaves 3 rows and 3 / 10", async () => {
    const { sync } = setup({ metadata_inspect: (a) => ok(row(String(a.path))) }, (s, cmd) => {
      if (cmd === "metadata_inspect" && s.state.done === 2) s.stop();
    });
    await sync.inspect(Array.from({ length: 10 }, (_, i) => `/${i}`));
    expect(sync.state.rows).toHaveLength(3);
    expect(sync.state).toMatchObject({ done: 3, total: 10, finished: true });
  });

  it("does nothing for an empty selection", async () => {
    const { sync, fake } = setup({});
    await sync.inspect([]);
    expect(fake.calls).toEqual([]);
    expect(sync.state.finished).toBe(false);
  });
});

describe("run", () => {
  it("an import replaces the row, hands over the mark and keeps errors growing", async () => {
    const fresh = row("/a", { state: "synced", local: { path: "/a", rating: 2, label: "red", pick: 0 } as Mark });
    const { sync, imported, fake } = setup({
      metadata_inspect: (a) => ok(row(String(a.path))),
      metadata_apply: (a) => ((a.row as XmpRow).path === "/a" ? ok(fresh) : fail("EXTERNAL_CHANGE_RETRY")),
    });
    await sync.inspect(["/a", "/b"]);
    sync.state.errors = [{ path: "/x", error: "earlier" }];
    await sync.run(safeReadRows(sync.state.rows), "read");
    expect(sync.state.rows[0]).toEqual(fresh);
    expect(sync.state.rows[1].state).toBe("external");
    expect(imported).toEqual([fresh.local]);
    expect(sync.state.errors.map((e) => e.path)).toEqual(["/x", "/b"]);
    expect(fake.calls.filter(([c]) => c === "metadata_apply")[0][1]).toEqual({ row: row("/a"), direction: "read", allowEmbedded: false });
  });

  it("a write without consent skips embedded rows without advancing", async () => {
    const { sync, fake } = setup({ metadata_apply: (a) => ok(a.row) });
    await sync.run([row("/e", { kind: "embedded", state: "local" }), row("/s", { state: "new" })], "write");
    expect(fake.calls.map(([, a]) => (a.row as XmpRow).path)).toEqual(["/s"]);
    expect(sync.state).toMatchObject({ done: 2, total: 2 });
  });

  it("the consent starts as the page holds it and reports each change", () => {
    const seen: boolean[] = [];
    const sync = new MetadataSync({ invoke: async () => undefined as never, before: async () => {}, onImport: () => {}, consent: true, onConsent: (on) => seen.push(on) });
    expect(sync.state.consent).toBe(true);
    sync.setConsent(false);
    sync.setConsent(true);
    expect(seen).toEqual([false, true]);
    expect(new MetadataSync({ invoke: async () => undefined as never, before: async () => {}, onImport: () => {} }).state.consent).toBe(false);
  });

  it("restore uses its own command and clears the confirmation", async () => {
    const { sync, fake } = setup({ metadata_restore: (a) => ok(a.row) });
    sync.askRestore("/a");
    await sync.run([row("/a", { backup: true })], "restore");
    expect(fake.calls[0][0]).toBe("metadata_restore");
    expect(fake.calls[0][1].direction).toBe("restore");
    expect(sync.state.confirm).toBe("");
  });
});

describe("row list", () => {
  it.each([
    [0, 600, 100, [0, 7]],
    [1520, 600, 100, [7, 17]],
    [0, 600, 2, [0, 2]],
  ])("scroll %i in %i px over %i rows", (top, height, count, want) => {
    expect(visibleRange(top, height, count)).toEqual(want);
  });
});
