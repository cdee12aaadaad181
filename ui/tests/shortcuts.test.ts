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
  KeyboardOwner,
  RepeatGate,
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
  function run(e: Partial<KeyLike> & { key: string; repeat?: boolean; target?: unknown }, state: Partial<{ silent: boolean; preview: boolean; focus: boolean; pointer: boolean }> = {}) {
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
      repeatStep: (step) => step(),
      pageRows: () => 3,
      toggleFullscreen: () => log.push("fullscreen"),
      pointerUsed: () => state.pointer ?? false,
      release: () => log.push("release"),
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
  const select = { closest: (s: string) => (s.includes("select") ? {} : null) };
  const button = { closest: (s: string) => (s.includes("button") ? {} : null) };

  it.each<[string, Parameters<typeof run>[0], Parameters<typeof run>[1], string[], boolean]>([
    ["accept", { key: "p", code: "KeyP" }, {}, ['classify {"pick":1}'], true],
    ["held accept acts once", { key: "p", code: "KeyP", repeat: true }, {}, [], true],
    ["held arrow repeats", { key: "ArrowRight", code: "ArrowRight", repeat: true }, {}, ["move 1 held"], true],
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
    ["a clicked text field keeps its letters", { key: "x", code: "KeyX", target: control("text") }, { pointer: true }, [], false],
    ["a select tabbed into keeps its keys", { key: "3", code: "Digit3", target: select }, {}, [], false],
    ["3 after a select opened and closed with the pointer", { key: "3", code: "Digit3", target: select }, { pointer: true }, ["release", 'classify {"rating":3}'], true],
    ["an arrow after a select used with the pointer", { key: "ArrowRight", code: "ArrowRight", target: select }, { pointer: true }, ["release", "move 1"], true],
    ["Tab from a select used with the pointer", { key: "Tab", code: "Tab", target: select }, { pointer: true }, [], false],
    ["Space after clicking a check box", { key: " ", code: "Space", target: control("checkbox") }, { pointer: true }, ["release", "preview"], true],
    ["an arrow after dragging a slider", { key: "ArrowRight", code: "ArrowRight", target: control("range") }, { pointer: true, preview: true }, ["release", "move 1"], true],
    ["Enter opens Preview", { key: "Enter", code: "Enter" }, {}, ["preview"], true],
    ["Enter with Preview open", { key: "Enter", code: "Enter" }, { preview: true }, [], true],
    ["Enter without focus", { key: "Enter", code: "Enter" }, { focus: false }, [], true],
    ["Enter presses a button tabbed to", { key: "Enter", code: "Enter", target: button }, {}, [], false],
    ["Enter after clicking a button", { key: "Enter", code: "Enter", target: button }, { pointer: true }, ["release", "preview"], true],
    ["Home", { key: "Home", code: "Home" }, {}, [`move ${-Number.MAX_SAFE_INTEGER}`], true],
    ["End", { key: "End", code: "End" }, {}, [`move ${Number.MAX_SAFE_INTEGER}`], true],
    ["Page Down moves the rows in view", { key: "PageDown", code: "PageDown" }, {}, ["move 18"], true],
    ["Page Up", { key: "PageUp", code: "PageUp" }, {}, ["move -18"], true],
    ["Page Down in Preview moves one", { key: "PageDown", code: "PageDown" }, { preview: true }, ["move 1"], true],
    ["a held Page Down", { key: "PageDown", code: "PageDown", repeat: true }, {}, ["move 18 held"], true],
    ["F11 toggles full screen", { key: "F11", code: "F11" }, {}, ["fullscreen"], true],
    ["a held F11 toggles once", { key: "F11", code: "F11", repeat: true }, {}, [], true],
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

describe("a held navigation key", () => {
  // Key events as the page reads them, frames the test draws by hand. The
  // gate never reads time stamps: repeats stamped with the press time step.
  function hold(events: ("press" | "repeat" | "frame" | "up")[]) {
    const frames: (() => void)[] = [];
    const gate = new RepeatGate((run) => frames.push(run));
    const moves: string[] = [];
    for (const ev of events) {
      if (ev === "frame") {
        for (const run of frames.splice(0)) run();
      } else if (ev === "up") {
        gate.release();
      } else {
        const repeat = ev === "repeat";
        if (repeat) gate.repeat(() => moves.push("held"));
        else moves.push("press");
      }
    }
    return moves;
  }
  it.each<[string, Parameters<typeof hold>[0], string[]]>([
    ["each repeat steps at the next frame", ["press", "repeat", "frame", "repeat", "frame"], ["press", "held", "held"]],
    ["repeats before one frame step once", ["press", "repeat", "repeat", "repeat", "frame", "frame"], ["press", "held"]],
    ["no frame, no step", ["press", "repeat", "repeat"], ["press"]],
    ["the release drops a step not yet taken", ["press", "repeat", "frame", "repeat", "repeat", "up", "frame", "frame"], ["press", "held"]],
    ["a new hold after a release", ["press", "repeat", "up", "frame", "press", "repeat", "frame"], ["press", "press", "held"]],
  ])("%s", (_, events, moves) => expect(hold(events)).toEqual(moves));
});

describe("which control keeps the keyboard", () => {
  const el = (control: object | null) => ({ closest: () => control }) as unknown as EventTarget;
  it.each<[string, ("pointer" | "key" | "focus")[], boolean]>([
    ["clicked", ["pointer", "focus"], true],
    ["tabbed into", ["key", "focus"], false],
    ["tabbed into, then clicked", ["key", "focus", "pointer"], true],
    ["clicked, then a key typed", ["pointer", "focus", "key"], true],
    ["clicked, left, tabbed back into", ["pointer", "focus", "key", "focus"], false],
  ])("%s", (_, steps, byPointer) => {
    const owner = new KeyboardOwner();
    const control = {};
    const target = el(control);
    for (const s of steps) {
      if (s === "pointer") owner.pointer(target);
      else if (s === "key") owner.key();
      else owner.focused(control as EventTarget);
    }
    expect(owner.pointerUsed(target)).toBe(byPointer);
  });
  it("nothing outside a control", () => {
    const owner = new KeyboardOwner();
    owner.pointer(el(null));
    expect(owner.pointerUsed(el(null))).toBe(false);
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
  // With the pointer the choice gives the keyboard back; with the keys the
  // user is still stepping through the entries.
  it.each<[string, boolean]>([
    ["chosen with the pointer", true],
    ["stepped to with the arrows", false],
  ])("%s", (_, pointer) => {
    let blurred = false;
    const control = { blur: () => (blurred = true), closest: () => control };
    const owner = new KeyboardOwner();
    if (pointer) owner.pointer(control as unknown as EventTarget);
    else owner.key();
    owner.focused(control as unknown as EventTarget);
    choiceMade({ currentTarget: control } as unknown as Event, owner);
    expect(blurred).toBe(pointer);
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
        markable: (p) => !p.endsWith("unreadable"),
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
    ["nothing targeted", { previewOpen: false, autoAdvance: true, focus: "" }, undefined, []],
    ["a name its path cannot address is not marked", { previewOpen: false, autoAdvance: true, focus: "/a", selection: ["/a", "/b/unreadable"] }, undefined, ['apply /a {"pick":1}']],
    ["only such names: nothing marked, no advance", { previewOpen: true, autoAdvance: true, focus: "/b/unreadable" }, undefined, []],
  ])("%s", (_, state, explicit, log) => {
    expect(run(state, explicit)).toEqual(log);
  });
});
