import { describe, expect, it } from "vitest";

import {
  ACTIONS,
  DEFAULT_SHORTCUTS,
  actionPatch,
  advanceTarget,
  applyClassification,
  captureKey,
  classificationTargets,
  handleKey,
  keyName,
  loadAutoAdvance,
  loadShortcuts,
  choiceMade,
  releaseKeys,
  RepeatGate,
  selectKeys,
  type KeyContext,
  type KeyLike,
} from "../src/shortcuts";
import type { PhotoEntry } from "../src/wire";

const k = (key: string, code = "", mods: Partial<KeyLike> = {}): KeyLike => ({
  key,
  code,
  shiftKey: false,
  altKey: false,
  metaKey: false,
  ctrlKey: false,
  ...mods,
});

describe("key names", () => {
  it.each<[KeyLike, string | null]>([
    [k("p", "KeyP"), "p"],
    [k("P", "KeyP", { shiftKey: true }), "Shift+p"],
    [k("з", "KeyP"), "p"], // another layout: by position
    [k("!", "Digit1", { shiftKey: true }), "Shift+1"],
    [k("&", "Digit1"), "1"],
    [k("3", "Numpad3"), "3"],
    [k(" ", "Space"), "Space"],
    [k("ArrowRight", "ArrowRight"), "ArrowRight"],
    [k("Enter", "Enter"), "Enter"],
    [k("F5", "F5"), "F5"],
    [k(",", "Comma"), ","],
    [k("Shift", "ShiftLeft", { shiftKey: true }), null],
    [k("a", "KeyA", { ctrlKey: true }), null],
    [k("a", "KeyA", { metaKey: true }), null],
    [k("å", "KeyA", { altKey: true }), null],
  ])("%j names %j", (e, name) => {
    expect(keyName(e)).toBe(name);
  });
});

describe("shortcut map", () => {
  it("has the actions in editor order", () => {
    expect(ACTIONS.slice(0, 6)).toEqual(["preview", "next", "previous", "down", "up", "rate0"]);
    expect(ACTIONS.at(-1)).toBe("actual");
    expect(ACTIONS).toHaveLength(25);
  });

  it.each<[string | null, Record<string, string>]>([
    [null, DEFAULT_SHORTCUTS],
    ["not json", DEFAULT_SHORTCUTS],
    ["[]", DEFAULT_SHORTCUTS],
    ["null", DEFAULT_SHORTCUTS],
    ['{"reject":"Shift+x"}', { ...DEFAULT_SHORTCUTS, reject: "Shift+x" }],
    ['{"reject":"p"}', DEFAULT_SHORTCUTS],
    ['{"reject":"Enter"}', DEFAULT_SHORTCUTS],
    ['{"reject":7}', DEFAULT_SHORTCUTS],
    ['{"old":"q"}', { ...DEFAULT_SHORTCUTS, old: "q" }],
    ['{"old":"p"}', DEFAULT_SHORTCUTS],
    ['{"fit":"Shift+PageDown"}', { ...DEFAULT_SHORTCUTS, fit: "Shift+PageDown" }],
  ])("stored %j loads", (stored, map) => {
    expect(loadShortcuts(stored)).toEqual(map);
  });

  it.each([
    ["on", true],
    ["off", false],
    ["true", false],
    ["ON", false],
    [null, false],
  ])("autoAdvance %j reads %s", (v, on) => expect(loadAutoAdvance(v)).toBe(on));

  it.each([
    ["rate4", { rating: 4 }],
    ["accept", { pick: 1 }],
    ["reject", { pick: -1 }],
    ["unclassify", { pick: 0 }],
    ["colorNone", { label: "none" }],
    ["colorGray", { label: "gray" }],
    ["next", null],
  ])("%s classifies with %j", (action, patch) => expect(actionPatch(action)).toEqual(patch));

  it.each<[KeyLike, string]>([
    [k("Escape", "Escape"), "end"],
    [k("Shift", "ShiftLeft", { shiftKey: true }), "wait"],
    [k("p", "KeyP", { ctrlKey: true }), "wait"],
    [k("p", "KeyP"), "conflict"],
    [k("Enter", "Enter"), "conflict"],
    [k("Tab", "Tab"), "conflict"],
    [k(".", "Period"), "conflict"],
    [k("F2", "F2"), "conflict"],
    [k("X", "KeyX", { shiftKey: true }), "bound"],
  ])("capturing reject: %j gives %s", (e, kind) => {
    const r = captureKey({ ...DEFAULT_SHORTCUTS }, "reject", e);
    expect(r.kind).toBe(kind);
    if (r.kind === "bound") expect(r.map.reject).toBe("Shift+x");
  });
});

describe("classification targets and advance", () => {
  const sel = new Set(["/a", "/hidden"]);
  it.each<[string, { previewOpen: boolean; selection: Set<string>; focus: string }, string[] | undefined, string[]]>([
    ["explicit wins", { previewOpen: true, selection: sel, focus: "/a" }, ["/x"], ["/x"]],
    ["preview: focused only", { previewOpen: true, selection: sel, focus: "/b" }, undefined, ["/b"]],
    ["selection including hidden", { previewOpen: false, selection: sel, focus: "/b" }, undefined, ["/a", "/hidden"]],
    ["focus without selection", { previewOpen: false, selection: new Set(), focus: "/b" }, undefined, ["/b"]],
    ["nothing", { previewOpen: false, selection: new Set(), focus: "" }, undefined, []],
  ])("%s", (_, state, explicit, targets) => {
    expect(classificationTargets(state, explicit)).toEqual(targets);
  });

  const list = ["/a", "/b", "/c"].map((path) => ({ path, name: path, bytes: 0, modified: 0 }) as PhotoEntry);
  it.each([
    ["/a", "/b"],
    ["/c", null],
    ["/gone", "/a"],
  ])("after %s comes %s", (focus, next) => expect(advanceTarget(list, focus)).toBe(next));
});

describe("window key handler", () => {
  function run(e: Partial<KeyLike> & { key: string; repeat?: boolean; target?: unknown; timeStamp?: number }, state: Partial<{ silent: boolean; preview: boolean; focus: boolean }> = {}) {
    const log: string[] = [];
    let prevented = false;
    const ctx: KeyContext = {
      silent: () => state.silent ?? false,
      previewOpen: () => state.preview ?? false,
      hasFocus: () => state.focus ?? true,
      columns: () => 6,
      bindings: () => ({ ...DEFAULT_SHORTCUTS }),
      copy: () => log.push("copy"),
      paste: () => log.push("paste"),
      zoom: (c) => log.push(c),
      selectAll: () => log.push("selectAll"),
      undo: () => log.push("undo"),
      escape: () => log.push("escape"),
      togglePreview: () => log.push("preview"),
      moveFocus: (d, held) => log.push(held ? `move ${d} held` : `move ${d}`),
      admitRepeat: (time) => time !== -1,
      classify: (p) => log.push(`classify ${JSON.stringify(p)}`),
      previewCommand: (c) => log.push(c),
      toggleCompare: () => log.push("compare"),
    };
    handleKey(
      {
        ...k(e.key, e.code ?? ""),
        ...e,
        repeat: e.repeat ?? false,
        target: (e.target ?? null) as EventTarget | null,
        preventDefault: () => (prevented = true),
      },
      ctx,
    );
    return { log, prevented };
  }
  const field = { closest: (s: string) => (s.includes("input") ? {} : null) };
  const control = (type: string) => ({ closest: (s: string) => (s.includes("input") ? { type } : null) });

  it.each<[string, Parameters<typeof run>[0], Parameters<typeof run>[1], string[], boolean]>([
    ["accept", { key: "p", code: "KeyP" }, {}, ['classify {"pick":1}'], true],
    ["held accept acts once", { key: "p", code: "KeyP", repeat: true }, {}, [], true],
    ["held arrow repeats", { key: "ArrowRight", code: "ArrowRight", repeat: true }, {}, ["move 1 held"], true],
    ["a repeat the gate holds back", { key: "ArrowRight", code: "ArrowRight", repeat: true, timeStamp: -1 }, {}, [], true],
    ["held space toggles on repeat", { key: " ", code: "Space", repeat: true }, {}, ["preview"], true],
    ["space without focus", { key: " ", code: "Space" }, { focus: false }, [], true],
    ["down moves a row", { key: "ArrowDown", code: "ArrowDown" }, {}, ["move 6"], true],
    ["down in preview moves one", { key: "ArrowDown", code: "ArrowDown" }, { preview: true }, ["move 1"], true],
    ["up moves a row back", { key: "ArrowUp", code: "ArrowUp" }, {}, ["move -6"], true],
    ["colour by Shift+digit", { key: "#", code: "Digit3", shiftKey: true }, {}, ['classify {"label":"yellow"}'], true],
    ["rating key", { key: "4", code: "Digit4" }, {}, ['classify {"rating":4}'], true],
    ["typing in a field", { key: "p", code: "KeyP", target: field }, {}, [], false],
    ["p after ticking a check box in Preview", { key: "p", code: "KeyP", target: control("checkbox") }, { preview: true }, ['classify {"pick":1}'], true],
    ["Escape from a check box", { key: "Escape", code: "Escape", target: control("checkbox") }, { preview: true }, ["escape"], true],
    ["arrow from a check box", { key: "ArrowRight", code: "ArrowRight", target: control("checkbox") }, { preview: true }, ["move 1"], true],
    ["Space ticks the focused check box", { key: " ", code: "Space", target: control("checkbox") }, { preview: true }, [], false],
    ["a slider keeps its arrows", { key: "ArrowRight", code: "ArrowRight", target: control("range") }, { preview: true }, [], false],
    ["p after moving a slider in Preview", { key: "p", code: "KeyP", target: control("range") }, { preview: true }, ['classify {"pick":1}'], true],
    ["Escape from a slider", { key: "Escape", code: "Escape", target: control("range") }, { preview: true }, ["escape"], true],
    ["a text field keeps its letters", { key: "x", code: "KeyX", target: control("text") }, { preview: true }, [], false],
    ["silent while not ready or in a dialog", { key: "z", code: "KeyZ", ctrlKey: true }, { silent: true }, [], false],
    ["ctrl+z undoes, also in preview", { key: "z", code: "KeyZ", ctrlKey: true }, { preview: true }, ["undo"], true],
    ["ctrl+shift+z undoes nothing", { key: "Z", code: "KeyZ", ctrlKey: true, shiftKey: true }, {}, [], true],
    ["cmd+a selects all", { key: "a", code: "KeyA", metaKey: true }, {}, ["selectAll"], true],
    ["ctrl+c copies", { key: "C", code: "KeyC", ctrlKey: true }, {}, ["copy"], true],
    ["ctrl+v pastes", { key: "v", code: "KeyV", ctrlKey: true }, {}, ["paste"], true],
    ["escape", { key: "Escape", code: "Escape" }, {}, ["escape"], true],
    ["= zooms in preview", { key: "=", code: "Equal" }, { preview: true }, ["zoomIn"], true],
    ["- zooms out in preview", { key: "-", code: "Minus" }, { preview: true }, ["zoomOut"], true],
    ["= does nothing without preview", { key: "=", code: "Equal" }, {}, [], false],
    ["fit", { key: "f", code: "KeyF" }, {}, ["fit"], true],
    ["actual", { key: "z", code: "KeyZ" }, {}, ["actual"], true],
    ["compare", { key: "c", code: "KeyC" }, {}, ["compare"], true],
    ["unbound key", { key: "q", code: "KeyQ" }, {}, [], false],
    ["alt+p", { key: "π", code: "KeyP", altKey: true }, {}, [], false],
  ])("%s", (_, e, state, log, prevented) => {
    const r = run(e, state);
    expect(r.log).toEqual(log);
    expect(r.prevented).toBe(prevented);
  });
});

describe("RepeatGate", () => {
  // One gate, a clock and a frame the test draws by hand.
  function gate() {
    let now = 1000;
    let draw: (() => void) | null = null;
    const g = new RepeatGate((done) => (draw = done), () => now);
    return { g, advance: (ms: number) => (now += ms), drawFrame: () => draw?.() };
  }
  it("moves once per drawn frame", () => {
    const { g, drawFrame } = gate();
    expect([g.admit(1000), g.admit(1000), g.admit(1000)]).toEqual([true, false, false]);
    drawFrame();
    expect(g.admit(1000)).toBe(true);
  });
  it("drops repeats read long after they were made", () => {
    const { g, advance } = gate();
    advance(g.maxAgeMs + 1);
    expect(g.admit(1000)).toBe(false);
    expect(g.admit(1000 + g.maxAgeMs)).toBe(true);
  });
});

describe("releaseKeys", () => {
  it.each([
    ["a search field", "input", true],
    ["a select", "select", true],
    ["a button", null, false],
  ])("%s", (_, matches, released) => {
    let blurred = false;
    const el = { closest: (s: string) => (matches && s.includes(matches) ? {} : null), blur: () => (blurred = true) };
    releaseKeys({ activeElement: el as unknown as Element });
    expect(blurred).toBe(released);
  });
});

describe("a choice made in a select", () => {
  // The select's last press: with the pointer the choice gives the keyboard
  // back; with the keys the user is still stepping through the entries.
  it.each<[string, ("onKeyDown" | "onMouseDown")[], boolean]>([
    ["chosen with the pointer", ["onMouseDown"], true],
    ["stepped to with the arrows", ["onKeyDown"], false],
    ["the pointer after the keys", ["onKeyDown", "onMouseDown"], true],
    ["the keys after the pointer", ["onMouseDown", "onKeyDown"], false],
  ])("%s", (_, presses, released) => {
    let blurred = false;
    const el = { blur: () => (blurred = true) };
    const event = { currentTarget: el } as unknown as Event;
    for (const p of presses) selectKeys[p](event);
    choiceMade(event);
    expect(blurred).toBe(released);
  });
});

describe("applyClassification", () => {
  const list = ["/a", "/b", "/c"].map((path) => ({ path, name: path, bytes: 0, modified: 0 }) as PhotoEntry);
  function run(state: { previewOpen: boolean; autoAdvance: boolean; focus: string; selection?: string[] }, explicit?: string[]) {
    const log: string[] = [];
    applyClassification(
      {
        ...state,
        selection: new Set(state.selection ?? []),
        filtered: list,
        apply: (paths, patch) => log.push(`apply ${paths.join(",")} ${JSON.stringify(patch)}`),
        selectOnly: (p) => log.push(`select ${p}`),
      },
      { pick: 1 },
      explicit,
    );
    return log;
  }
  it.each<[string, Parameters<typeof run>[0], string[] | undefined, string[]]>([
    ["preview + auto-advance moves on", { previewOpen: true, autoAdvance: true, focus: "/a", selection: ["/a", "/c"] }, undefined, ['apply /a {"pick":1}', "select /b"]],
    ["last photo keeps the focus", { previewOpen: true, autoAdvance: true, focus: "/c" }, undefined, ['apply /c {"pick":1}']],
    ["auto-advance off", { previewOpen: true, autoAdvance: false, focus: "/a" }, undefined, ['apply /a {"pick":1}']],
    ["inspector with preview closed never advances", { previewOpen: false, autoAdvance: true, focus: "/a", selection: ["/a"] }, undefined, ['apply /a {"pick":1}']],
    ["explicit target other than the focus", { previewOpen: true, autoAdvance: true, focus: "/a" }, ["/b"], ['apply /b {"pick":1}']],
    ["nothing targeted", { previewOpen: false, autoAdvance: true, focus: "" }, undefined, ['apply  {"pick":1}']],
  ])("%s", (_, state, explicit, log) => {
    expect(run(state, explicit)).toEqual(log);
  });
});
