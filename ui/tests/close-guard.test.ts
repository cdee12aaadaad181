import { describe, expect, it } from "vitest";

import { KeysRead, guardClose } from "../src/close-guard";
import { CLOSE_REQUESTED, HostBridge } from "../src/host-bridge";
import { MarksStore } from "../src/marks/store";
import { FakeHost } from "./fake-host";

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("close guard", () => {
  it("closes at once with nothing pending", async () => {
    const fake = new FakeHost();
    const bridge = new HostBridge(fake);
    const store = new MarksStore(() => Promise.resolve(), () => {});
    await guardClose(bridge, () => store.getSnapshot().pending > 0, () => store.settled());
    fake.emit(CLOSE_REQUESTED, null);
    await flush();
    expect(fake.names()).toEqual(["plugin:event|listen", "plugin:window|destroy"]);
  });

  it("waits for a pending write, then asks to close again", async () => {
    const fake = new FakeHost();
    const bridge = new HostBridge(fake);
    let finish: () => void = () => {};
    const store = new MarksStore(() => new Promise<void>((r) => (finish = r)), () => {});
    await guardClose(bridge, () => store.getSnapshot().pending > 0, () => store.settled());
    store.apply(["/a"], { rating: 2 });
    await flush();
    fake.emit(CLOSE_REQUESTED, null);
    await flush();
    expect(fake.names()).toEqual(["plugin:event|listen"]);
    finish();
    await flush();
    await flush();
    expect(fake.names()).toEqual(["plugin:event|listen", "plugin:window|close"]);
  });

  it("reads the keys typed before the close, then writes their marks before closing", async () => {
    const fake = new FakeHost();
    const bridge = new HostBridge(fake);
    let finish: () => void = () => {};
    const store = new MarksStore(() => new Promise<void>((r) => (finish = r)), () => {});
    const keys = new KeysRead();
    await guardClose(bridge, () => store.getSnapshot().pending > 0, () => store.settled(), keys);
    keys.read(); // read before the close: not waited for again
    fake.emit(CLOSE_REQUESTED, { keys: 3 });
    await flush();
    expect(fake.names()).toEqual(["plugin:event|listen"]);
    // The two keys still queued arrive; the second one rates a photo.
    keys.read();
    await flush();
    expect(fake.names()).toEqual(["plugin:event|listen"]);
    keys.read();
    store.apply(["/a"], { rating: 4 });
    await flush();
    expect(fake.names()).toEqual(["plugin:event|listen"]);
    finish();
    await flush();
    await flush();
    expect(fake.names()).toEqual(["plugin:event|listen", "plugin:window|close"]);
  });
});
