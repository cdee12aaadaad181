import { describe, expect, it } from "vitest";

import { DragOut, HIGHLIGHT_CLASS, beyondThreshold, visibleTargets, type Box, type DragOutInputs } from "../src/transfer/drag-out";

// A stand-in element: a folder row (with its path) or a child of one.
class El {
  classes = new Set<string>();
  classList = { add: (c: string) => void this.classes.add(c), remove: (c: string) => void this.classes.delete(c) };
  constructor(
    readonly folder: string | null,
    readonly parent: El | null = null,
  ) {}
  getAttribute(name: string): string | null {
    return name === "data-transfer-folder" ? this.folder : null;
  }
  closest(): El | null {
    let e: El | null = this;
    while (e && e.folder === null) e = e.parent;
    return e;
  }
}

const box = (left: number, top: number, width: number, height: number): Box => ({
  left,
  top,
  width,
  height,
  right: left + width,
  bottom: top + height,
});

function setup(opts: { selected?: string[]; canStart?: () => boolean; reject?: unknown; at?: (x: number, y: number) => El | null } = {}) {
  const log: string[] = [];
  const timers: Array<() => void> = [];
  let settle: () => void = () => {};
  const inputs: DragOutInputs = {
    selected: opts.selected ?? [],
    select: (p) => void log.push(`select ${p}`),
    before: () => new Promise<void>((res) => (settle = res)),
    includeJpeg: true,
    drop: async (token, folder) => void log.push(`drop ${token} ${folder}`),
    fail: (e) => void log.push(`fail ${String(e)}`),
    canStart: opts.canStart ?? (() => true),
  };
  const d = new DragOut(
    {
      beginDrag: async (args) => {
        log.push(`begin ${JSON.stringify(args)}`);
        if (opts.reject) throw opts.reject;
        return "token";
      },
      discardDrag: async (token) => void log.push(`discard ${token}`),
      elementAt: (x, y) => (opts.at ? (opts.at(x, y) as unknown as Element) : null),
      folderBoxes: () => [box(0, 10, 200, 20), box(0, 1000, 200, 20)],
      viewport: () => ({ width: 1000, height: 1000 }),
      later: (fn) => void timers.push(fn),
    },
    inputs,
  );
  const flush = async () => {
    settle();
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };
  const runTimers = () => timers.splice(0).forEach((f) => f());
  return { d, log, flush, runTimers };
}

const press = (mods: Partial<MouseEvent> = {}) => ({ button: 0, clientX: 100, clientY: 100, preventDefault: () => {}, ...mods });
const moveTo = (x: number, y: number, buttons = 1) => ({ clientX: x, clientY: y, buttons });

describe("drag-out gesture", () => {
  it.each([
    [6, 0, false],
    [7, 0, true],
    [4, 5, false],
    [5, 5, true],
  ])("a move of (%i, %i) from the press starts a drag: %s", (dx, dy, starts) => {
    expect(beyondThreshold({ x: 10, y: 10 }, 10 + dx, 10 - dy)).toBe(starts);
  });

  it.each([
    ["Ctrl", { ctrlKey: true }],
    ["Cmd", { metaKey: true }],
    ["Shift", { shiftKey: true }],
    ["another button", { button: 2 }],
  ])("a press with %s never drags", async (_, mods) => {
    const { d, log, flush } = setup();
    d.start("/p/a.nef", press(mods));
    d.move(moveTo(150, 150));
    await flush();
    expect(d.pending).toBeNull();
    expect(log).toEqual([]);
  });

  it("drags an unselected photo alone and selects it; a selected one takes the selection in order", async () => {
    const a = setup({ selected: ["/p/b.nef", "/p/c.nef"] });
    a.d.start("/p/a.nef", press());
    a.d.move(moveTo(100, 107, 0)); // button already up: nothing
    a.d.move(moveTo(100, 107));
    await a.flush();
    expect(a.log).toEqual([
      "select /p/a.nef",
      `begin {"paths":["/p/a.nef"],"includeJpeg":true,"targets":[{"x":0,"y":10,"width":200,"height":20}]}`,
    ]);
    const b = setup({ selected: ["/p/b.nef", "/p/c.nef"] });
    b.d.start("/p/c.nef", press());
    b.d.move(moveTo(110, 100));
    await b.flush();
    expect(b.log).toEqual([`begin {"paths":["/p/b.nef","/p/c.nef"],"includeJpeg":true,"targets":[{"x":0,"y":10,"width":200,"height":20}]}`]);
  });

  it("sends nothing while a transfer holds the gate, before or after the writes settle", async () => {
    const early = setup({ canStart: () => false });
    early.d.start("/p/a.nef", press());
    expect(early.d.pending).toBeNull();
    let open = true;
    const late = setup({ canStart: () => open });
    late.d.start("/p/a.nef", press());
    late.d.move(moveTo(120, 100));
    open = false;
    await late.flush();
    expect(late.log).toEqual(["select /p/a.nef"]);
  });

  it("swallows the click that ends a drag, until 150 ms after the mouse-up", async () => {
    const { d, flush, runTimers } = setup();
    const click = () => {
      let stopped = false;
      d.click({ clientX: 0, clientY: 0, preventDefault: () => {}, stopPropagation: () => (stopped = true) });
      return stopped;
    };
    expect(click()).toBe(false);
    d.start("/p/a.nef", press());
    d.move(moveTo(120, 100));
    await flush();
    d.release();
    expect(click()).toBe(true);
    runTimers();
    expect(click()).toBe(false);
  });

  it("a refused drag lifts the click suppression and reports its text", async () => {
    const { d, log, flush } = setup({ reject: "DRAG_MOUSE_RELEASED" });
    d.start("/p/a.nef", press());
    d.move(moveTo(120, 100));
    await flush();
    expect(d.suppress).toBe(false);
    expect(log.at(-1)).toBe("fail DRAG_MOUSE_RELEASED");
  });
});

describe("drop targets", () => {
  it("keeps the boxes that show in the viewport, clipped to it", () => {
    const boxes = [
      box(10, 20, 100, 30), // inside
      box(-50, -10, 100, 30), // clipped at the top left
      box(900, 950, 200, 100), // clipped at the bottom right
      box(0, 1000, 100, 20), // below
      box(-100, 0, 100, 20), // left of it
      box(10, 10, 0, 20), // no width (hidden sidebar)
    ];
    expect(visibleTargets(boxes, 1000, 1000)).toEqual([
      { x: 10, y: 20, width: 100, height: 30 },
      { x: 0, y: 0, width: 50, height: 20 },
      { x: 900, y: 950, width: 100, height: 50 },
    ]);
  });

  it("highlights the folder under the pointer only while over it, and drops into it", () => {
    const rowA = new El("/photos/a");
    const rowB = new El("/photos/b");
    const label = new El(null, rowB);
    const sheet = new El(null);
    const at = (x: number) => (x < 10 ? rowA : x < 20 ? label : sheet);
    const { d, log, runTimers } = setup({ at });
    d.suppress = true;
    d.event({ kind: "hover", token: "t", x: 5, y: 0 });
    expect([rowA.classes.has(HIGHLIGHT_CLASS), rowB.classes.has(HIGHLIGHT_CLASS)]).toEqual([true, false]);
    d.event({ kind: "hover", token: "t", x: 15, y: 0 });
    expect([rowA.classes.has(HIGHLIGHT_CLASS), rowB.classes.has(HIGHLIGHT_CLASS)]).toEqual([false, true]);
    d.event({ kind: "hover", token: "t", x: 50, y: 0 }); // left the folders
    expect(d.highlighted).toBeNull();
    expect(rowB.classes.size).toBe(0);
    d.event({ kind: "hover", token: "t", x: 15, y: 0 });
    d.event({ kind: "drop", token: "t", x: 15, y: 0 });
    expect(rowB.classes.size).toBe(0);
    d.event({ kind: "drop", token: "t", x: 50, y: 0 }); // on the contact sheet: no copy, the drag is let go
    d.event({ kind: "hover", token: "t", x: 5, y: 0 });
    d.event({ kind: "end", token: "t", x: 0, y: 0 });
    expect(rowA.classes.size).toBe(0);
    expect(d.suppress).toBe(true);
    runTimers();
    expect(d.suppress).toBe(false);
    d.event({ kind: "other", token: "t", x: 5, y: 0 });
    expect(d.highlighted).toBeNull();
    expect(log).toEqual(["drop t /photos/b", "discard t"]);
  });
});
