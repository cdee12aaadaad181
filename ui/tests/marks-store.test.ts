import { describe, expect, it, vi } from "vitest";

import { HostBridge } from "../src/host-bridge";
import { MarksStore, markOf, saveMarksWriter } from "../src/marks/store";
import { sessionWriter } from "../src/shell/marks";
import type { Mark } from "../src/wire";
import { FakeHost } from "./fake-host";

// A writer whose calls finish only when the test says so.
function gatedWriter() {
  const calls: Array<{ marks: Mark[]; resolve: () => void; reject: (e: unknown) => void }> = [];
  const writer = (marks: Mark[]) =>
    new Promise<void>((resolve, reject) => {
      calls.push({ marks, resolve, reject });
    });
  return { calls, writer };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

function setup() {
  const gate = gatedWriter();
  const errors: unknown[] = [];
  const store = new MarksStore(gate.writer, (e) => errors.push(e));
  const rating = (p: string) => markOf(store.getSnapshot().marks, p).rating;
  return { ...gate, errors, store, rating };
}

describe("MarksStore", () => {
  it("writes through save_marks with the records as built", async () => {
    const host = new FakeHost();
    const bridge = new HostBridge(host);
    const store = new MarksStore(saveMarksWriter((c, a) => bridge.invoke(c, a)), () => {});
    store.apply(["/a.cr3"], { rating: 4 });
    await store.settled();
    expect(host.calls).toEqual([["save_marks", { marks: [{ path: "/a.cr3", rating: 4, label: "none", pick: 0 }] }]]);
    expect(store.getSnapshot().pending).toBe(0);
  });

  it("in a session that saves nothing, keeps marks in the page without a single write", async () => {
    for (const [status, writes] of [
      [null, 1],
      [{ problem: "readOnly" as const, detail: "attempt to write a readonly database" }, 0],
    ] as const) {
      const host = new FakeHost();
      const bridge = new HostBridge(host);
      const store = new MarksStore(sessionWriter((c, a) => bridge.invoke(c, a), Promise.resolve(status)), () => {});
      store.apply(["/a.cr3"], { rating: 4 });
      await store.settled();
      expect(host.calls.filter(([c]) => c === "save_marks")).toHaveLength(writes);
      expect(markOf(store.getSnapshot().marks, "/a.cr3").rating).toBe(4);
      expect(store.getSnapshot().failed).toBe(0);
    }
  });

  it("does nothing for an empty target list", async () => {
    const { store, calls } = setup();
    const before = store.getSnapshot();
    store.apply([], { pick: 1 });
    store.undo();
    expect(store.getSnapshot()).toBe(before);
    expect(calls).toHaveLength(0);
    expect(store.historySize()).toBe(0);
  });

  it("shows at once, writes one batch at a time in order, and undoes step by step", async () => {
    const { store, calls, rating } = setup();
    const seen: number[] = [];
    store.subscribe(() => seen.push(store.getSnapshot().pending));
    for (const n of [1, 2, 3]) store.apply(["/a"], { rating: n });
    expect(rating("/a")).toBe(3);
    expect(store.getSnapshot().pending).toBe(3);
    await flush();
    expect(calls).toHaveLength(1);
    for (let i = 0; i < 3; i++) {
      expect(calls[i].marks[0].rating).toBe(i + 1);
      calls[i].resolve();
      await flush();
    }
    expect(store.getSnapshot().pending).toBe(0);
    expect(seen).toEqual([1, 2, 3, 2, 1, 0]);
    const expected = [2, 1, 0];
    for (const r of expected) {
      store.undo();
      expect(rating("/a")).toBe(r);
      await flush();
      calls.at(-1)!.resolve();
      await flush();
    }
    expect(calls.map((c) => c.marks[0].rating)).toEqual([1, 2, 3, 2, 1, 0]);
    store.undo();
    expect(calls).toHaveLength(6);
  });

  it("the same change twice makes two steps and two writes", async () => {
    const { store, calls } = setup();
    store.apply(["/a"], { pick: 1 });
    store.apply(["/a"], { pick: 1 });
    await flush();
    calls[0].resolve();
    await flush();
    calls[1].resolve();
    await store.settled();
    expect(calls).toHaveLength(2);
    expect(store.historySize()).toBe(2);
  });

  it("rolls back a failed write only where the path was not changed again", async () => {
    const { store, calls, errors } = setup();
    store.apply(["/a", "/b"], { label: "red" });
    store.apply(["/a"], { label: "blue" });
    await flush();
    calls[0].reject("INVALID_MARK");
    await flush();
    const marks = store.getSnapshot().marks;
    expect(markOf(marks, "/a").label).toBe("blue");
    expect(markOf(marks, "/b").label).toBe("none");
    expect(errors).toEqual(["INVALID_MARK"]);
    expect(store.getSnapshot().pending).toBe(1);
    // until a write succeeds again, the page does not say it saved
    expect(store.getSnapshot().failed).toBe(1);
    calls[1].resolve();
    await store.settled();
    expect(store.getSnapshot().pending).toBe(0);
    expect(store.getSnapshot().failed).toBe(0);
    // the failed change's step stays: undoing it writes the earlier values again
    store.undo();
    store.undo();
    await flush();
    calls[2].resolve();
    await flush();
    expect(calls[3].marks.map((m) => [m.path, m.label])).toEqual([
      ["/a", "none"],
      ["/b", "none"],
    ]);
  });

  it("settled fulfils at once when idle and after the last write, failed or not", async () => {
    const { store, calls } = setup();
    let done = false;
    await store.settled();
    store.apply(["/a"], { rating: 1 });
    store.apply(["/a"], { rating: 2 });
    store.settled().then(() => (done = true));
    await flush();
    calls[0].reject("disk I/O error");
    await flush();
    expect(done).toBe(false);
    calls[1].resolve();
    await flush();
    expect(done).toBe(true);
  });

  it("a throwing error sink or listener never stalls the queue", async () => {
    const gate = gatedWriter();
    const store = new MarksStore(gate.writer, () => {
      throw new Error("banner");
    });
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    store.subscribe(() => {
      throw new Error("listener");
    });
    store.apply(["/a"], { rating: 1 });
    store.apply(["/a"], { rating: 2 });
    await flush();
    gate.calls[0].reject("x");
    await flush();
    gate.calls[1].resolve();
    await store.settled();
    expect(store.getSnapshot().pending).toBe(0);
    spy.mockRestore();
  });

  it("keeps at most 100 steps after an apply; imports may go beyond", async () => {
    const store = new MarksStore(() => Promise.resolve(), () => {});
    for (let i = 0; i < 101; i++) store.apply(["/a"], { rating: i % 6 });
    expect(store.historySize()).toBe(100);
    for (let i = 0; i < 5; i++) store.acceptMetadata({ path: `/m${i}`, rating: 2, label: "green", pick: 0 });
    expect(store.historySize()).toBe(105);
    store.apply(["/a"], { rating: 1 });
    expect(store.historySize()).toBe(105);
    await store.settled();
  });

  it("merge keeps the page's own changes and never removes a mark", async () => {
    const { store, calls } = setup();
    store.merge([{ path: "/kept", rating: 2, label: "red", pick: 1 }]);
    store.apply(["/mine"], { rating: 5 });
    store.acceptMetadata({ path: "/imported", rating: 3, label: "blue", pick: 0 });
    const before = store.getSnapshot();
    store.merge([
      { path: "/mine", rating: 1, label: "none", pick: 0 },
      { path: "/imported", rating: 0, label: "none", pick: 0 },
      { path: "/fresh", rating: 4, label: "yellow", pick: -1 },
    ]);
    const after = store.getSnapshot();
    expect(after).not.toBe(before);
    expect(after.marks).not.toBe(before.marks);
    expect(markOf(after.marks, "/mine").rating).toBe(5);
    expect(markOf(after.marks, "/imported").rating).toBe(3);
    expect(markOf(after.marks, "/fresh").rating).toBe(4);
    expect(markOf(after.marks, "/kept").label).toBe("red");
    expect(markOf(after.marks, "/nothing")).toEqual({ path: "/nothing", rating: 0, label: "none", pick: 0 });
    await flush();
    expect(calls).toHaveLength(1);
  });

  it("undo of an imported mark writes the previous mark back", async () => {
    const { store, calls } = setup();
    store.acceptMetadata({ path: "/p", rating: 3, label: "blue", pick: 0 });
    await flush();
    expect(calls).toHaveLength(0);
    store.undo();
    await flush();
    expect(calls[0].marks).toEqual([{ path: "/p", rating: 0, label: "none", pick: 0 }]);
  });
});
