import { describe, expect, it } from "vitest";

import { HostBridge, type Envelope } from "../src/host-bridge";
import { enUS as t } from "../src/messages/en-US";
import { PageClipboard, isEditable } from "../src/transfer/clipboard";
import { TransferController } from "../src/transfer/controller";
import { FakeHost } from "./fake-host";

const ID = "11111111-2222-4333-8444-555555555555";
const ok = (value: unknown): Envelope => ({ ok: true, value });
const fail = (error: unknown): Envelope => ({ ok: false, error });

// An element whose closest() answers as if it sat inside the given tag.
const inside = (tag: string | null) => ({ closest: (s: string) => (tag && s.split(", ").some((x) => x === tag) ? {} : null) });

interface Opts {
  answers?: Record<string, (a: Record<string, unknown>) => Envelope>;
  selected?: string[];
  folder?: string;
  dialog?: boolean;
  focused?: EventTarget | null;
}

// The paste command's answer.
type More = { folders?: string[]; links?: string[]; inaccessible?: string[]; invalid?: string[] };
const pasted = (paths: string[], skipped: string[] = [], cut = false, missing: string[] = [], remote: string[] = [], unreadable: string[] = [], more: More = {}) => ({
  paths,
  skipped,
  cut,
  missing,
  remote,
  unreadable,
  folders: [],
  links: [],
  inaccessible: [],
  invalid: [],
  ...more,
});

function setup(o: Opts = {}) {
  let board: string[] = [];
  const fake = new FakeHost({
    clipboard_set: (a) => {
      board = a.paths as string[];
      return ok(board.length * 2);
    },
    clipboard_get: () => ok(pasted(board)),
    transfer_run: () => ok({ items: [] }),
    ...o.answers,
  });
  const bridge = new HostBridge(fake);
  const log: string[] = [];
  const store = new Map<string, string>();
  const c = new TransferController(
    {
      invoke: (cmd, args) => bridge.invoke(cmd, args),
      listen: async () => async () => {},
      confirm: async () => true,
      pickFolder: async () => null,
      uuid: () => ID,
    },
    { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => void store.set(k, v), removeItem: (k) => void store.delete(k) },
    {
      t,
      selected: o.selected ?? ["/a/1.cr2", "/a/2.cr2", "/a/3.cr2"],
      folder: o.folder ?? "/dest",
      onRefresh: async () => {},
      onRenamed: async () => {},
      before: async () => void log.push("before"),
    },
  );
  c.closeMenu = () => void log.push("close");
  let clock = 1000;
  const clip = new PageClipboard(c, {
    invoke: (cmd, args) => bridge.invoke(cmd, args),
    nativeDialogOpen: () => o.dialog ?? false,
    focused: () => o.focused ?? null,
    execCommand: (cmd) => void log.push(`exec ${cmd}`),
    now: () => clock,
  });
  const calls = (name: string) => fake.calls.filter(([cmd]) => cmd === name).map(([, a]) => a);
  const tick = (ms: number) => void (clock += ms);
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return { fake, c, clip, log, calls, tick, settle };
}

describe("copy", () => {
  it.each([
    ["three photos, eight files", { answers: { clipboard_set: () => ok(8) } }, undefined, `${t.clipboardReady}: 3 · 8 ${t.files}`, 1],
    ["with an explicit list", {}, ["/b/x.nef"], `${t.clipboardReady}: 1 · 2 ${t.files}`, 1],
    ["one file", { answers: { clipboard_set: () => ok(1) } }, ["/b/x.jpg"], `${t.clipboardReady}: 1 · 1 ${t.oneFile}`, 1],
    ["nothing selected", { selected: [] }, undefined, "", 0],
    ["core fails", { answers: { clipboard_set: () => fail("CLIPBOARD_FAILED") } }, undefined, `${t.transferError}: CLIPBOARD_FAILED`, 1],
    ["planning error", { answers: { clipboard_set: () => fail("PROTECTED_FOLDER") } }, undefined, `${t.transferError}: PROTECTED_FOLDER`, 1],
  ] as Array<[string, Opts, string[] | undefined, string, number]>)("%s", async (_, opts, paths, message, sets) => {
    const s = setup(opts);
    await s.clip.copy(paths);
    expect(s.c.state.message).toBe(message);
    expect(s.calls("clipboard_set")).toHaveLength(sets);
    expect(s.log[0]).toBe("close");
    if (sets) expect(s.log).toContain("before");
  });

  it("sends the current JPEG choice and works while a transfer holds the gate", async () => {
    const s = setup();
    s.c.setIncludeJpeg(true);
    s.c.gate.enter();
    await s.clip.copy();
    expect(s.calls("clipboard_set")).toEqual([{ paths: ["/a/1.cr2", "/a/2.cr2", "/a/3.cr2"], includeJpeg: true }]);
  });
});

describe("paste", () => {
  const leftOut = `${t.pasteLeftOut}: notes.pdf, setup.exe`;
  it.each([
    ["clipboard contents into the folder", {}, pasted(["/c/9.cr2"]), undefined, 1, false, ""],
    ["into an explicit folder", {}, pasted(["/c/9.cr2"]), "/other", 1, false, ""],
    ["a file manager's cut moves", {}, pasted(["/c/9.cr2"], [], true), undefined, 1, true, ""],
    ["documents among the photos are left out by name", {}, pasted(["/c/9.cr2"], ["/c/notes.pdf", "/c/setup.exe"]), undefined, 1, false, leftOut],
    ["documents alone", {}, pasted([], ["/c/notes.pdf", "/c/setup.exe"]), undefined, 0, false, `${t.clipboardEmpty} · ${leftOut}`],
    ["files no longer there and remote items are named, the rest pastes", {}, pasted(["/c/9.cr2"], [], false, ["/c/missing-one.nef"], ["file://nas.local/s/1.nef"]), undefined, 1, false,
      `${t.pasteMissing}: missing-one.nef · ${t.pasteRemote}: file://nas.local/s/1.nef`],
    ["only missing files", {}, pasted([], [], true, ["/c/gone.nef"]), undefined, 0, false, `${t.clipboardEmpty} · ${t.pasteMissing}: gone.nef`],
    ["a name that is not UTF-8 is named as such, not as missing", {}, pasted(["/c/9.cr2"], [], false, [], [], ["/c/odd\uFFFD.nef"]), undefined, 1, false,
      `${t.pasteUnreadable}: odd\uFFFD.nef`],
    ["links, items that cannot be read and broken addresses are named, the rest pastes", {},
      pasted(["/c/9.cr2"], [], false, [], [], [], { links: ["/c/link.nef"], inaccessible: ["/c/locked.nef"], invalid: ["file:relative"] }), undefined, 1, false,
      `${t.pasteLink}: link.nef · ${t.pasteNoAccess}: locked.nef · ${t.pasteInvalid}: file:relative`],
    ["empty clipboard", {}, pasted([]), undefined, 0, false, t.clipboardEmpty],
    ["no current folder", { folder: "" }, pasted(["/c/9.cr2"]), undefined, 0, false, ""],
    ["read fails", { answers: { clipboard_get: () => fail("CLIPBOARD_FAILED") } }, pasted([]), undefined, 0, false, `${t.transferError}: ${t.transferCodes.CLIPBOARD_FAILED}`],
  ] as Array<[string, Opts, ReturnType<typeof pasted>, string | undefined, number, boolean, string]>)("%s", async (_, opts, board, folder, runs, moving, message) => {
    const s = setup({ ...opts, answers: { clipboard_get: () => ok(board), ...opts.answers } });
    await s.clip.paste(folder);
    expect(s.calls("transfer_run")).toHaveLength(runs);
    if (runs) expect(s.calls("transfer_run")[0]).toMatchObject({ paths: board.paths, destination: folder ?? "/dest", moving, confirmed: moving });
    expect(s.c.state.message).toBe(message);
  });

  it("a cut's confirmation names folders as folders", async () => {
    const board = pasted(["/c/shoot", "/c/9.cr2", "/c/9.xmp"], [], true, [], [], [], { folders: ["/c/shoot"] });
    const s = setup({ answers: { clipboard_get: () => ok(board) } });
    const asked: string[] = [];
    (s.c as unknown as { host: { confirm: (m: string) => Promise<boolean> } }).host.confirm = async (m) => (asked.push(m), false);
    await s.clip.paste();
    expect(asked).toEqual([`${t.confirmMove}\n1 ${t.onePhoto} (2 ${t.files}), 1 ${t.oneFolder} → /dest`]);
    expect(s.calls("transfer_run")).toHaveLength(0);
  });

  it.each([
    ["a cut moved cleanly is taken off the clipboard", { items: [{ source: "/c/9.cr2", destination: "/dest/9.cr2", moved: true }] }, 1],
    ["a move that failed keeps it", { items: [], errors: ["File: 9.cr2 | Stage: copy | Cause: EIO"] }, 0],
    ["a cancelled move keeps it", { items: [], cancelled: true }, 0],
  ])("%s", async (_, report, clears) => {
    const s = setup({ answers: { clipboard_get: () => ok(pasted(["/c/9.cr2"], [], true)), transfer_run: () => ok(report) } });
    await s.clip.paste();
    // The core empties it only while it still holds that cut.
    expect(s.calls("clipboard_set")).toEqual(clears ? [{ paths: [], includeJpeg: false, pastedCut: true }] : []);
  });

  it("does nothing while a transfer holds the gate", async () => {
    const s = setup();
    s.c.gate.enter();
    await s.clip.paste();
    expect(s.fake.names()).not.toContain("clipboard_get");
    expect(s.log).not.toContain("close");
  });
});

describe("keyboard and window events", () => {
  it("a copy followed at once by a paste pastes what the copy put on the clipboard", async () => {
    const s = setup();
    s.clip.keyboardCopy();
    s.tick(50);
    s.clip.keyboardPaste();
    await s.settle();
    await s.settle();
    expect(s.fake.names().filter((n) => n.startsWith("clipboard") || n === "transfer_run")).toEqual(["clipboard_set", "clipboard_get", "transfer_run"]);
    expect(s.calls("transfer_run")[0]).toMatchObject({ paths: ["/a/1.cr2", "/a/2.cr2", "/a/3.cr2"], destination: "/dest" });
  });

  it.each([
    ["twice within 150 ms", 149, 1],
    ["twice 150 ms apart", 150, 2],
  ])("copy %s", async (_, gap, sets) => {
    const s = setup();
    s.clip.keyboardCopy();
    s.tick(gap);
    s.clip.windowEvent({ type: "copy", target: inside(null) as unknown as EventTarget, preventDefault: () => {} }, true);
    await s.settle();
    expect(s.calls("clipboard_set")).toHaveLength(sets);
  });

  it.each([
    ["native dialog open", { dialog: true }, []],
    ["search field focused", { focused: inside("input") as unknown as EventTarget }, ["exec copy"]],
  ] as Array<[string, Opts, string[]]>)("keyboard copy with %s calls no command", async (_, opts, execs) => {
    const s = setup(opts);
    s.clip.keyboardCopy();
    await s.settle();
    expect(s.calls("clipboard_set")).toHaveLength(0);
    expect(s.log.filter((l) => l.startsWith("exec"))).toEqual(execs);
  });

  it.each([
    ["copy on the page", "copy", null, true, false, true],
    ["paste on the page", "paste", null, true, false, true],
    ["page not ready", "copy", null, false, false, false],
    ["native dialog open", "paste", null, true, true, false],
    ["inside a text area", "copy", "textarea", true, false, false],
    ["inside an editable element", "paste", '[contenteditable="true"]', true, false, false],
    ["another event", "cut", null, true, false, false],
  ] as Array<[string, string, string | null, boolean, boolean, boolean]>)("window event: %s", async (_, type, tag, handling, dialog, taken) => {
    const s = setup({ dialog, answers: { clipboard_get: () => ok(pasted(["/c/9.cr2"])) } });
    let prevented = false;
    s.clip.windowEvent({ type, target: inside(tag) as unknown as EventTarget, preventDefault: () => void (prevented = true) }, handling);
    await s.settle();
    await s.settle();
    expect(prevented).toBe(taken);
    const expected = !taken ? [] : type === "copy" ? ["clipboard_set"] : ["clipboard_get", "transfer_run"];
    expect(s.fake.names().filter((n) => n.startsWith("clipboard") || n === "transfer_run")).toEqual(expected);
  });

  it.each([
    ["input", true],
    ["textarea", true],
    ['[contenteditable="true"]', true],
    ["select", false],
    [null, false],
  ])("%s is editable: %s", (tag, editable) => {
    expect(isEditable(inside(tag) as unknown as EventTarget)).toBe(editable);
  });
});
