import { describe, expect, it } from "vitest";

import { HostBridge, type Envelope } from "../src/host-bridge";
import { AnalysisScheduler, histogramPath, histogramScale, sampleLine, shareText, type AnalysisInputs, type AnalysisView } from "../src/preview/analysis";
import type { Analysis } from "../src/wire";
import { FakeHost } from "./fake-host";

const flush = () => new Promise((r) => setTimeout(r, 0));

function manualTimers() {
  const pending = new Map<number, () => void>();
  let next = 1;
  return {
    pending,
    set: (fn: () => void) => {
      pending.set(next, fn);
      return next++;
    },
    clear: (h: unknown) => void pending.delete(h as number),
    fire() {
      const fns = [...pending.values()];
      pending.clear();
      fns.forEach((fn) => fn());
    },
  };
}

const zeros = () => new Array<number>(256).fill(0);
const black: Analysis = (() => {
  const r = zeros();
  r[0] = 98304;
  return { red: r, green: [...r], blue: [...r], pixels: 98304, highlights: 0, shadows: 98304, width: 384, height: 256, overlay: "/c/x.clipping-250-5.png" };
})();

const inputs = (over: Partial<AnalysisInputs> = {}): AnalysisInputs => ({
  path: "/p/a.nef",
  size: 1800,
  loadedKey: "/p/a.nef:1800:0",
  wantedKey: "/p/a.nef:1800:0",
  high: 250,
  low: 5,
  toolsShown: true,
  overlay: false,
  ...over,
});

describe("histogram and shares", () => {
  it("a black photo spikes at 0 to the top in every channel", () => {
    const m = histogramScale(black);
    expect(m).toBe(98304);
    const path = histogramPath(black.red, m);
    expect(path.startsWith("M0 90 L0 5 L1 90 L2 90")).toBe(true);
    expect(path.endsWith("L255 90 L255 90Z")).toBe(true);
    expect(histogramScale({ red: zeros(), green: zeros(), blue: zeros() })).toBe(1);
  });

  it.each([
    [1234, 98304, "1.26%"],
    [98304, 98304, "100.00%"],
    [0, 98304, "0.00%"],
    [undefined, undefined, "—"],
  ])("share of %s in %s is %s", (count, pixels, text) => {
    expect(shareText(count, pixels)).toBe(text);
  });

  it("sample line groups digits by locale", () => {
    expect(sampleLine(black, "en-US", "sampled pixels")).toBe("384 × 256 · 98,304 sampled pixels");
    expect(sampleLine(black, "ro-RO", "pixeli")).toMatch(/^384 × 256 · 98\.304 pixeli$/);
  });
});

describe("AnalysisScheduler", () => {
  function setup(answer: (args: Record<string, unknown>) => Envelope = () => ({ ok: true, value: black })) {
    const host = new FakeHost({ preview_analysis: answer });
    const bridge = new HostBridge(host);
    const timers = manualTimers();
    const views: AnalysisView[] = [];
    const s = new AnalysisScheduler((c, a) => bridge.invoke(c, a), (v) => views.push(v), timers);
    const sent = () => host.calls.filter(([n]) => n === "preview_analysis").map(([, a]) => a);
    return { s, timers, views, sent };
  }

  it.each([
    { name: "image not loaded yet", over: { loadedKey: "/p/a.nef:1800:0", wantedKey: "/p/a.nef:6000:0" } },
    { name: "panel hidden and overlay off", over: { toolsShown: false } },
    { name: "no photo", over: { path: "" } },
  ])("asks nothing when $name", ({ over }) => {
    const { s, timers, views } = setup();
    s.change(inputs(over));
    expect(timers.pending.size).toBe(0);
    expect(views.at(-1)).toEqual({ analysis: null, failed: false });
  });

  it("asks once after the inputs rest, with the displayed size and thresholds", async () => {
    const { s, timers, views, sent } = setup();
    s.change(inputs({ high: 200 }));
    s.change(inputs({ high: 201 }));
    s.change(inputs({ high: 202, toolsShown: false, overlay: true, size: 6000, loadedKey: "k", wantedKey: "k" }));
    expect(timers.pending.size).toBe(1);
    timers.fire();
    await flush();
    expect(sent()).toEqual([{ path: "/p/a.nef", size: 6000, high: 202, low: 5 }]);
    expect(views.at(-1)).toEqual({ analysis: black, failed: false });
  });

  it("drops a superseded answer and reports a failure", async () => {
    const { s, timers, views, sent } = setup((a) => (a.high === 250 ? { ok: true, value: black } : { ok: false, error: "No such file or directory (os error 2)" }));
    s.change(inputs());
    timers.fire();
    s.change(inputs({ high: 240 }));
    await flush();
    expect(views.at(-1)).toEqual({ analysis: null, failed: false });
    timers.fire();
    await flush();
    expect(sent()).toHaveLength(2);
    expect(views.at(-1)).toEqual({ analysis: null, failed: true });
  });
});
