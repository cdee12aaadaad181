import { describe, expect, it } from "vitest";

import { guardClose } from "../src/close-guard";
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
});
