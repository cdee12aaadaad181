// Feedback, the diagnostic file and the read-only benchmark: the core does
// the work, the page asks and summarises.

import type { Invoke } from "../host-bridge";
import type { Messages } from "../messages";
import type { BenchProgress, BenchResult, Channel } from "../wire";


export const BENCHMARK_COUNTS = [500, 1000, 3000, 5000, 10000] as const;

export async function feedbackStatus(invoke: Invoke, t: Messages, kind: "issue" | "feature"): Promise<string> {
  try {
    await invoke("open_feedback", { kind });
    return "";
  } catch (error) {
    return error === "URL_OPEN_FAILED" ? t.noMailProgram : t.error;
  }
}

export async function diagnosticStatus(invoke: Invoke, t: Messages, channel: Channel): Promise<string> {
  try {
    const name = await invoke("export_diagnostic", { channel });
    return `${t.diagnosticSaved}${name}`;
  } catch (error) {
    return error === "DIAGNOSTIC_FOLDER_UNAVAILABLE" ? t.noDownloadsFolder : t.error;
  }
}

export function phaseName(t: Messages, phase: string): string {
  switch (phase) {
    case "hash-before":
      return t.benchmarkHashBefore;
    case "thumbnails":
      return t.benchmarkThumbnails;
    case "preview-navigation":
      return t.benchmarkNavigation;
    case "hash-after":
      return t.benchmarkHashAfter;
    default:
      return phase;
  }
}

export function resultText(t: Messages, r: BenchResult): string {
  return [
    `${t.benchmarkReport}: ${r.report}`,
    `${t.benchmarkAvailable}: ${r.result.available} · ${t.benchmarkDistinct}: ${r.result.distinctContent}`,
    r.result.scaleVerified ? t.benchmarkPassed : t.benchmarkIncomplete,
  ].join("\n");
}

export interface BenchState {
  running: boolean;
  count: number;
  progress: BenchProgress;
  result: string;
  error: string;
}

export interface BenchDeps {
  invoke: Invoke;
  listen(event: string, fn: (payload: BenchProgress) => void): Promise<() => Promise<void>>;
  pickFolder(): Promise<string | null>;
  t: () => Messages;
}

export class Benchmark {
  state: BenchState = { running: false, count: 500, progress: { phase: "", done: 0, total: 0 }, result: "", error: "" };
  shown = true;
  active = false;
  private listeners = new Set<() => void>();

  constructor(private readonly deps: BenchDeps) {}

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
  private set(patch: Partial<BenchState>): void {
    this.state = { ...this.state, ...patch };
    for (const fn of [...this.listeners]) fn();
  }

  setCount(n: number): void {
    if ((BENCHMARK_COUNTS as readonly number[]).includes(n)) this.set({ count: n });
  }

  async start(): Promise<void> {
    if (this.state.running) return;
    let path: string | null;
    try {
      path = await this.deps.pickFolder();
    } catch {
      return;
    }
    if (typeof path !== "string" || !path) return;
    this.active = true;
    this.set({ running: true, error: "", result: "" });
    const unlisten = this.deps.listen("benchmark-progress", (p) => {
      if (this.shown && p && typeof p === "object") this.set({ progress: { phase: String(p.phase ?? ""), done: p.done ?? 0, total: p.total ?? 0 } });
    });
    try {
      await unlisten;
      const r = await this.deps.invoke("benchmark_run", { path, limit: this.state.count });
      if (this.shown) this.set({ result: resultText(this.deps.t(), r) });
    } catch (e) {
      if (this.shown) this.set({ error: typeof e === "string" ? e : e instanceof Error ? e.message : JSON.stringify(e) });
    } finally {
      this.active = false;
      void unlisten.then((u) => u()).catch(() => {});
      if (this.shown) this.set({ running: false });
    }
  }

  cancel(): void {
    void this.deps.invoke("benchmark_cancel", {}).catch(() => {});
  }

  // The section leaves the screen: a running benchmark is asked to stop and
  // its result is dropped.
  close(): void {
    this.shown = false;
    if (this.active) this.cancel();
  }
}
