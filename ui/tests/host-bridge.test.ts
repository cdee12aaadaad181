import { describe, expect, it, vi } from "vitest";

import { assetUrl, CLOSE_REQUESTED, describeMenu, FULLSCREEN_CHANGED, HostBridge, MENU_CHOSEN, settle } from "../src/host-bridge";
import { FakeHost, untypedInvoke } from "./fake-host";

describe("settle", () => {
  it.each([
    { envelope: { ok: true, value: 3 }, value: 3 },
    { envelope: { ok: true, value: null }, value: null },
    { envelope: { ok: true, value: { a: [1] } }, value: { a: [1] } },
  ])("resolves $envelope", ({ envelope, value }) => {
    expect(settle(envelope)).toEqual(value);
  });

  it.each([
    { envelope: { ok: false, error: "Command x not found" }, error: "Command x not found" },
    { envelope: { ok: false, error: { code: "E" } }, error: { code: "E" } },
  ])("rejects with the error value unchanged: $error", ({ envelope, error }) => {
    expect(() => settle(envelope)).toThrow();
    try {
      settle(envelope);
    } catch (e) {
      expect(e).toEqual(error);
    }
  });

  it.each([undefined, null, 3, "x", {}, { ok: "yes" }])("refuses a malformed reply %j", (envelope) => {
    expect(() => settle(envelope)).toThrow(Error);
  });
});

describe("assetUrl", () => {
  it.each([
    ["/home/u/.cache/com.kavro.sorvin/p/a.jpg", "asset://localhost/home/u/.cache/com.kavro.sorvin/p/a.jpg"],
    ["/a b/c#1?.jpg", "asset://localhost/a%20b/c%231%3F.jpg"],
    ["/x/%2F/é", "asset://localhost/x/%252F/%C3%A9"],
    ["rel/a.png", "asset://localhost/rel/a.png"],
  ])("%s", (path, url) => {
    expect(assetUrl(path)).toBe(url);
  });
});

describe("HostBridge", () => {
  it("invokes with an empty object by default and turns envelopes into results", async () => {
    const host = new FakeHost({
      good: () => ({ ok: true, value: [1, 2] }),
      bad: () => ({ ok: false, error: "NOPE" }),
    });
    const invoke = untypedInvoke(new HostBridge(host));
    await expect(invoke("good")).resolves.toEqual([1, 2]);
    await expect(invoke("bad", { a: 1 })).rejects.toBe("NOPE");
    expect(host.calls).toEqual([
      ["good", {}],
      ["bad", { a: 1 }],
    ]);
  });

  it("delivers events by name until unlistened", async () => {
    const host = new FakeHost();
    const bridge = new HostBridge(host);
    const a = vi.fn();
    const b = vi.fn();
    const unlistenA = await bridge.listen("transfer-progress", a);
    await bridge.listen("transfer-progress", b);
    host.emit("transfer-progress", { done: 1 });
    host.emit("other", 5);
    expect(a).toHaveBeenCalledWith({ event: "transfer-progress", id: 1, payload: { done: 1 } });
    expect(b).toHaveBeenCalledTimes(1);

    await unlistenA();
    await unlistenA(); // a second call sends nothing
    host.emit("transfer-progress", { done: 2 });
    expect(a).toHaveBeenCalledTimes(1);
    expect(b).toHaveBeenCalledTimes(2);
    expect(host.calls.filter(([c]) => c === "plugin:event|unlisten")).toEqual([
      ["plugin:event|unlisten", { event: "transfer-progress", eventId: 1 }],
    ]);
  });

  it("keeps delivering when one handler throws", async () => {
    const host = new FakeHost();
    const bridge = new HostBridge(host);
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    const after = vi.fn();
    await bridge.listen("e", () => {
      throw new Error("boom");
    });
    await bridge.listen("e", after);
    host.emit("e", null);
    expect(after).toHaveBeenCalledTimes(1);
    spy.mockRestore();
  });

  it.each([
    { prevent: false, destroyed: true },
    { prevent: true, destroyed: false },
  ])("close request: preventDefault=$prevent destroys=$destroyed", async ({ prevent, destroyed }) => {
    const host = new FakeHost();
    const bridge = new HostBridge(host);
    let release!: () => void;
    const writes = new Promise<void>((r) => (release = r));
    await bridge.onCloseRequested(async (e) => {
      await writes; // the page finishes its writes first
      if (prevent) e.preventDefault();
    });
    host.emit(CLOSE_REQUESTED, null);
    await Promise.resolve();
    expect(host.names()).not.toContain("plugin:window|destroy");
    release();
    await new Promise((r) => setTimeout(r, 0));
    expect(host.names().includes("plugin:window|destroy")).toBe(destroyed);
  });

  it("window operations", async () => {
    const host = new FakeHost({ "plugin:app|version": () => ({ ok: true, value: "1.1.0-beta.3" }) });
    const bridge = new HostBridge(host);
    await expect(bridge.version()).resolves.toBe("1.1.0-beta.3");
    await bridge.setFullscreen(true);
    await bridge.close();
    expect(host.calls.slice(1)).toEqual([
      ["plugin:window|set_fullscreen", { value: true }],
      ["plugin:window|close", {}],
    ]);
  });

  it("full screen as the window reports it, whoever ended it", async () => {
    const host = new FakeHost();
    const bridge = new HostBridge(host);
    const seen: boolean[] = [];
    const off = await bridge.onFullscreenChanged((on) => seen.push(on));
    expect(host.calls[0]).toEqual(["plugin:event|listen", { event: FULLSCREEN_CHANGED }]);
    host.emit(FULLSCREEN_CHANGED, true);
    host.emit(FULLSCREEN_CHANGED, false); // the window manager ended it
    host.emit(FULLSCREEN_CHANGED, "yes");
    await off();
    host.emit(FULLSCREEN_CHANGED, true);
    expect(seen).toEqual([true, false]);
  });

  it("menu: description without actions, actions run on the host's event", async () => {
    const host = new FakeHost({ "plugin:menu|new": () => ({ ok: true, value: 7 }) });
    const bridge = new HostBridge(host);
    const open = vi.fn();
    const menu = await bridge.createMenu([
      { text: "File", items: [{ id: "open", text: "Open Folder", accelerator: "CmdOrCtrl+O", action: open }] },
      { item: "Separator" },
      { item: "Copy", text: "Copy" },
    ]);
    expect(menu.rid).toBe(7);
    const described = host.calls.find(([c]) => c === "plugin:menu|new")![1];
    expect(described).toEqual({
      items: [
        { text: "File", items: [{ id: "open", text: "Open Folder", accelerator: "CmdOrCtrl+O" }] },
        { item: "Separator" },
        { item: "Copy", text: "Copy" },
      ],
    });
    host.emit(MENU_CHOSEN, "open");
    host.emit(MENU_CHOSEN, "unknown");
    expect(open).toHaveBeenCalledTimes(1);
    await menu.setAsAppMenu();
    await menu.close();
    expect(host.names().slice(-2)).toEqual(["plugin:menu|set_as_app_menu", "plugin:resources|close"]);
    expect(host.calls.at(-1)![1]).toEqual({ rid: 7 });
  });

  it.each([
    { answer: "Move", options: { okLabel: "Move", cancelLabel: "Cancel" }, result: true },
    { answer: "Cancel", options: { okLabel: "Move", cancelLabel: "Cancel" }, result: false },
    { answer: "Ok", options: {}, result: true },
    { answer: "Cancel", options: {}, result: false },
  ])("confirm answers $result for $answer", async ({ answer, options, result }) => {
    const host = new FakeHost({ "plugin:dialog|message": () => ({ ok: true, value: answer }) });
    const bridge = new HostBridge(host);
    await expect(bridge.confirm("Move 3 photos?", { title: "Move", kind: "warning", ...options })).resolves.toBe(
      result,
    );
  });

  it("folder picker and the native-dialog count", async () => {
    const host = new FakeHost({ "plugin:dialog|open": () => ({ ok: false, error: "dialog failed" }) });
    const bridge = new HostBridge(host);
    const picking = bridge.withNativeDialog(() =>
      bridge.openDialog({ directory: true, multiple: false, title: "Open folder" }),
    );
    expect(bridge.nativeDialogOpen()).toBe(true);
    await expect(picking).rejects.toBe("dialog failed");
    expect(bridge.nativeDialogOpen()).toBe(false); // lowered on failure too
    expect(host.calls[0]).toEqual(["plugin:dialog|open", { directory: true, multiple: false, title: "Open folder" }]);
  });

  it("describeMenu collects actions by id", () => {
    const actions = new Map<string, () => void>();
    const quit = () => {};
    describeMenu([{ text: "App", items: [{ id: "quit", text: "Quit", action: quit }] }], actions);
    expect(actions.get("quit")).toBe(quit);
  });
});
