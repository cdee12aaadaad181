// The album panel's logic: the photo area of the chosen print, the lines it
// shows, and its operations (one at a time) on the core.

import type { Invoke } from "../commands";
import type { Messages } from "../messages";
import type { HandoffPlan, LayoutProgress, LayoutReport, LayoutReview } from "../wire";

export const DPI = 300;
const GIB = 1024 ** 3;

export interface LayoutOptionsForm {
  albumWidth: number;
  albumHeight: number;
  placement: "page" | "spread";
  widthPercent: number;
  heightPercent: number;
}

export const DEFAULT_FORM: LayoutOptionsForm = { albumWidth: 30, albumHeight: 30, placement: "spread", widthPercent: 100, heightPercent: 100 };

// The area a photo covers, in cm: a spread is two pages wide.
export function photoArea(f: LayoutOptionsForm): { width: number; height: number } {
  return {
    width: (f.albumWidth * (f.placement === "spread" ? 2 : 1) * f.widthPercent) / 100,
    height: (f.albumHeight * f.heightPercent) / 100,
  };
}

// A number field's value: its text as a number, an empty field 0.
export function fieldNumber(text: string): number {
  const n = Number(text);
  return text.trim() === "" || Number.isNaN(n) ? 0 : n;
}

export function areaLine(t: Messages, f: LayoutOptionsForm): string {
  const a = photoArea(f);
  return `${t.workflow.layout.target}: ${a.width.toFixed(1)} × ${a.height.toFixed(1)} cm`;
}

export function lowCount(review: LayoutReview | null): number {
  return review ? review.rows.filter((r) => !r.enough).length : 0;
}

export function spaceLine(t: Messages, review: LayoutReview): string {
  const gib = (n: number) => (n / GIB).toFixed(2);
  return `${review.count} ${t.photos} · ${t.workflow.layout.space}: ${gib(review.requiredBytes)} / ${gib(review.freeBytes)} GiB`;
}

export function rowLine(t: Messages, r: LayoutReview["rows"][number]): string {
  const name = r.source.split("/").at(-1) ?? r.source;
  const warn = r.enough ? "" : "⚠";
  return `${name} · ${r.width} × ${r.height} → ${t.workflow.layout.needed}: ${r.requiredWidth} × ${r.requiredHeight} · ${Math.floor(r.effectiveDpi)} DPI ${warn}`.trimEnd();
}

export function statusLine(t: Messages, progress: LayoutProgress, review: LayoutReview | null): string {
  const total = progress.total || (review ? review.count : "…");
  return `${t.workflow.layout.working} ${progress.done}/${total} ${progress.file}`.trimEnd();
}

export function copiedLine(t: Messages, report: LayoutReport): string {
  const reused = report.copies.filter((c) => c.reused).length;
  return `${t.workflow.layout.copied}: ${report.copies.length - reused} · ${t.workflow.layout.reused}: ${reused}`;
}

export function reportComplete(report: LayoutReport): boolean {
  return !report.cancelled && report.errors.length === 0;
}

export interface LayoutView {
  form: LayoutOptionsForm;
  destination: string;
  review: LayoutReview | null;
  report: LayoutReport | null;
  working: boolean;
  consent: boolean;
  allowLow: boolean;
  error: string;
  progress: LayoutProgress;
}

export function canGenerate(v: LayoutView): boolean {
  return !v.working && v.review !== null && v.report === null && v.consent && (lowCount(v.review) === 0 || v.allowLow);
}

export class LayoutPanelModel {
  state: LayoutView = {
    form: DEFAULT_FORM,
    destination: "",
    review: null,
    report: null,
    working: false,
    consent: false,
    allowLow: false,
    error: "",
    progress: { done: 0, total: 0, file: "", phase: "" },
  };
  private listeners = new Set<() => void>();

  constructor(
    private deps: {
      planId: string;
      invoke: Invoke;
      text: () => Messages;
      chooseFolder: (title: string) => Promise<string | null>;
      onBusy: (on: boolean) => void;
      onReady: (plan: HandoffPlan) => void;
    },
  ) {}

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  }

  private set(patch: Partial<LayoutView>): void {
    this.state = { ...this.state, ...patch };
    for (const fn of this.listeners) fn();
  }

  private reset(): Partial<LayoutView> {
    return { review: null, report: null, error: "", consent: false, allowLow: false };
  }

  // One operation at a time; a failure's text goes to the alert line.
  private async guard(op: () => Promise<void>): Promise<void> {
    if (this.state.working) return;
    this.set({ working: true, error: "" });
    this.deps.onBusy(true);
    try {
      await op();
    } catch (e) {
      this.set({ error: `${this.deps.text().workflow.layout.error}: ${e instanceof Error ? e.message : String(e)}` });
    } finally {
      this.set({ working: false });
      this.deps.onBusy(false);
    }
  }

  setForm(patch: Partial<LayoutOptionsForm>): void {
    this.set({ form: { ...this.state.form, ...patch }, ...this.reset() });
  }

  setConsent(on: boolean): void {
    this.set({ consent: on });
  }

  setAllowLow(on: boolean): void {
    this.set({ allowLow: on });
  }

  progress(p: LayoutProgress): void {
    this.set({ progress: p });
  }

  chooseDestination(): Promise<void> {
    return this.guard(async () => {
      const path = await this.deps.chooseFolder(this.deps.text().workflow.layout.destination);
      if (path) this.set({ destination: path, ...this.reset() });
    });
  }

  review(): Promise<void> {
    if (!this.state.destination) return Promise.resolve();
    return this.guard(async () => {
      const area = photoArea(this.state.form);
      const review = await this.deps.invoke("layout_review", {
        id: this.deps.planId,
        options: { destination: this.state.destination, widthCm: area.width, heightCm: area.height, dpi: DPI },
      });
      this.set({ review, consent: false, allowLow: false });
    });
  }

  generate(): Promise<void> {
    const review = this.state.review;
    if (!review || !canGenerate(this.state)) return Promise.resolve();
    return this.guard(async () => {
      const report = await this.deps.invoke("layout_execute", { id: review.id, confirmed: true, allowLow: this.state.allowLow });
      this.set({ report });
    });
  }

  handOff(): Promise<void> {
    const report = this.state.report;
    if (!report || !reportComplete(report)) return Promise.resolve();
    return this.guard(async () => {
      const plan = await this.deps.invoke("layout_handoff", { id: report.id });
      this.deps.onReady(plan);
    });
  }

  stop(): void {
    void this.deps.invoke("layout_cancel", {}).catch(() => {});
  }
}
