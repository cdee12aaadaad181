// Exposure tools of the Preview: the histogram graphic, clipping shares and
// the debounced `preview_analysis` request.

import type { Invoke } from "../host-bridge";
import type { Analysis } from "../wire";

export const HIGH_DEFAULT = 250;
export const LOW_DEFAULT = 5;
export const ANALYSIS_DELAY_MS = 120;

export function histogramScale(a: Pick<Analysis, "red" | "green" | "blue">): number {
  let m = 1;
  for (const channel of [a.red, a.green, a.blue]) for (const c of channel) if (c > m) m = c;
  return m;
}

export function histogramPath(counts: readonly number[], m: number): string {
  const parts: string[] = [];
  for (let i = 0; i < 256; i++) parts.push(`L${i} ${90 - (85 * (counts[i] ?? 0)) / m}`);
  return `M0 90 ${parts.join(" ")} L255 90Z`;
}

export function shareText(count: number | undefined, pixels: number | undefined): string {
  if (count === undefined || !pixels) return "—";
  return `${((count / pixels) * 100).toFixed(2)}%`;
}

export function sampleLine(a: Analysis, locale: string, sampled: string): string {
  let pixels: string;
  try {
    pixels = a.pixels.toLocaleString(locale);
  } catch {
    pixels = String(a.pixels);
  }
  return `${a.width} × ${a.height} · ${pixels} ${sampled}`;
}

export interface AnalysisInputs {
  path: string;
  size: number;
  loadedKey: string;
  wantedKey: string;
  high: number;
  low: number;
  toolsShown: boolean;
  overlay: boolean;
}

export interface AnalysisView {
  analysis: Analysis | null;
  failed: boolean;
}


export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

// Every change of the inputs drops the held analysis; once the displayed
// image has loaded and the panel or overlay needs it, one request goes out
// 120 ms after the inputs rest. Answers to superseded inputs are dropped.
export class AnalysisScheduler {
  private generation = 0;
  private timer: unknown = null;

  constructor(
    private readonly invoke: Invoke,
    private readonly onView: (v: AnalysisView) => void,
    private readonly timers: Timers = realTimers,
  ) {}

  change(i: AnalysisInputs): void {
    const g = ++this.generation;
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    this.onView({ analysis: null, failed: false });
    if (!i.path || i.loadedKey !== i.wantedKey) return;
    if (!i.toolsShown && !i.overlay) return;
    this.timer = this.timers.set(() => {
      this.timer = null;
      this.invoke("preview_analysis", { path: i.path, size: i.size, high: i.high, low: i.low }).then(
        (value) => {
          if (g === this.generation) this.onView({ analysis: value as Analysis, failed: false });
        },
        () => {
          if (g === this.generation) this.onView({ analysis: null, failed: true });
        },
      );
    }, ANALYSIS_DELAY_MS);
  }

  dispose(): void {
    this.generation++;
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
  }
}
