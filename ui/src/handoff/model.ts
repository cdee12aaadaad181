// The hand-off dialog's logic: which photos a request takes, how a plan and
// a receipt are shown, and the one call at a time to the core.

import type { Invoke } from "../commands";
import { workflowCodeText, type Messages } from "../messages";
import type { HandoffApplication, HandoffPlan, HandoffReceipt, HandoffScope, HandoffTarget } from "../wire";

export interface HandoffRequest {
  scope: HandoffScope;
  paths: string[];
}

// The target buttons, in this order.
export const TARGETS: readonly HandoffTarget[] = ["lightroom", "captureOne", "photoshop", "pagora", "bridge", "finder"];

const LABELS: Record<Exclude<HandoffTarget, "finder">, string> = {
  lightroom: "Adobe Lightroom Classic",
  captureOne: "Capture One",
  photoshop: "Adobe Photoshop",
  pagora: "KAVRO Pagora",
  bridge: "Adobe Bridge",
};

// The name of a target; the folder target is the user's file manager here.
export function targetLabel(t: Messages, target: HandoffTarget): string {
  return target === "finder" ? t.workflow.fileManager : LABELS[target];
}

// The paths a request of `scope` takes: the selected photos in the order of
// the filtered list, the whole filtered list, or the open folder alone.
export function requestPaths(
  scope: HandoffScope,
  from: { selected: readonly string[]; filtered: readonly string[]; folder: string },
): string[] {
  if (scope === "selected") return [...from.selected];
  if (scope === "filtered") return [...from.filtered];
  return from.folder ? [from.folder] : [];
}

export function scopeName(t: Messages, scope: HandoffScope): string {
  return scope === "selected" ? t.workflow.selected : scope === "filtered" ? t.workflow.filtered : t.workflow.folder;
}

// The XMP write's checkbox and the note under it: with the leave to write
// inside JPEG, TIFF and DNG photos, and a plan that writes there, they say
// those photos change too.
export function xmpWriteTexts(t: Messages, plan: HandoffPlan, allowEmbedded: boolean): { sync: string; note: string } {
  const W = t.workflow;
  return allowEmbedded && plan.warnings.includes("WORKFLOW_XMP_EMBEDDED_WRITE_ALLOWED")
    ? { sync: W.syncInside, note: W.sidecarsInside }
    : { sync: W.sync, note: W.sidecars };
}

// Plan photos whose metadata needs a look before XMP may be written. A
// photo whose XMP was read inside it (JPEG, TIFF, DNG) is written only with
// leave to write there (`allowEmbedded`); without it, it needs no look.
export function reviewCount(plan: HandoffPlan, allowEmbedded = false): number {
  return plan.photos.filter(
    (p) =>
      (allowEmbedded || p.metadata?.target !== p.path) &&
      (p.metadataError || !p.metadata || p.metadata.state === "conflict" || p.metadata.state === "custom-label"),
  ).length;
}

// The count part of the source line.
export function sourceCount(t: Messages, request: HandoffRequest, plan: HandoffPlan | null): string {
  if (plan) return `${plan.count} ${t.photos}`;
  if (request.scope === "folder") return t.workflow.countAfterReview;
  return `${request.paths.length} ${t.photos}`;
}

// An application as the user knows it: its own name and, when known, its
// version ("GNU Image Manipulation Program 2.10.34").
export function applicationName(app: HandoffApplication): string {
  const name = app.name || app.bundleId;
  return app.version ? `${name} ${app.version}` : name;
}

// The installed application that plays `target`'s role, when known.
export function applicationFor(apps: readonly HandoffApplication[] | null, target: HandoffTarget): HandoffApplication | null {
  return apps?.find((a) => a.target === target) ?? null;
}

// Whether the application is the target's own product (by its identifier)
// rather than the Linux application playing its role: the notes about the
// product's own import steps apply to it alone. An unknown one counts as
// the product.
export function targetsOwnProduct(app: HandoffApplication | null): boolean {
  if (!app) return true;
  const id = app.bundleId.slice(app.bundleId.lastIndexOf("-") + 1);
  return ["com.adobe.", "com.phaseone.", "com.captureone.", "com.kavro.", "com.apple."].some((p) => id.startsWith(p));
}

export function planHeading(t: Messages, plan: HandoffPlan): string {
  const who = plan.application ? applicationName(plan.application) : targetLabel(t, plan.target);
  return `${who} · ${plan.count} ${t.photos}`;
}

export function photoLine(p: { path: string; rating: number; label: string }): string {
  return `${p.path} · ${p.rating} ★ · ${p.label}`;
}

// Receipt warnings the plan did not already show.
export function newWarnings(plan: HandoffPlan | null, receipt: HandoffReceipt): string[] {
  return receipt.warnings.filter((w) => !(plan?.warnings ?? []).includes(w));
}

// A rejection's text: a known code's own text, else the generic one.
export function codeText(t: Messages, e: unknown): string {
  return workflowCodeText(t, typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
}

export interface HandoffView {
  request: HandoffRequest | null;
  plan: HandoffPlan | null;
  receipt: HandoffReceipt | null;
  error: string;
  busy: boolean;
  writeXmp: boolean;
  // The leave to write inside JPEG, TIFF and DNG photos the plan was
  // prepared with; its execution is sent the same.
  allowEmbedded: boolean;
  apps: HandoffApplication[] | null; // installed targets, when known
}

const CLOSED: HandoffView = { request: null, plan: null, receipt: null, error: "", busy: false, writeXmp: false, allowEmbedded: false, apps: null };

export class HandoffDialog {
  state: HandoffView = CLOSED;
  private generation = 0;
  private inFlight = false;
  private listeners = new Set<() => void>();

  constructor(
    private deps: {
      invoke: Invoke;
      before: () => Promise<void>;
      text: () => Messages;
      reportError: (text: string) => void;
      // Whether the user allows metadata updates inside JPEG, TIFF and DNG
      // photos (the metadata dialog's setting).
      embeddedConsent?: () => boolean;
    },
  ) {}

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  }

  get isOpen(): boolean {
    return this.state.request !== null;
  }

  private set(patch: Partial<HandoffView>): void {
    this.state = { ...this.state, ...patch };
    for (const fn of this.listeners) fn();
  }

  open(paths: readonly string[], scope: HandoffScope = "selected"): void {
    if (this.inFlight) return;
    if (paths.length === 0) {
      this.deps.reportError(workflowCodeText(this.deps.text(), "WORKFLOW_EMPTY_SELECTION"));
      return;
    }
    const generation = ++this.generation;
    this.set({ ...CLOSED, request: { scope, paths: [...paths] } });
    // Which targets are installed: shown beside the buttons; a failure
    // leaves them unmarked.
    this.deps
      .invoke("workflow_apps", {})
      .then((apps) => {
        if (generation === this.generation) this.set({ apps });
      })
      .catch(() => {});
  }

  close(): void {
    if (this.inFlight) return;
    this.generation += 1;
    this.set(CLOSED);
  }

  async prepare(target: HandoffTarget): Promise<void> {
    const request = this.state.request;
    if (!request || this.inFlight || this.state.busy) return;
    const generation = this.generation;
    this.inFlight = true;
    const allowEmbedded = this.deps.embeddedConsent?.() ?? false;
    this.set({ busy: true, plan: null, receipt: null, error: "", writeXmp: false, allowEmbedded });
    try {
      await this.deps.before();
      const plan = await this.deps.invoke("workflow_prepare", { scope: request.scope, paths: request.paths, target, allowEmbedded });
      if (generation === this.generation) this.set({ plan });
    } catch (e) {
      if (generation === this.generation) this.set({ error: codeText(this.deps.text(), e) });
    } finally {
      this.inFlight = false;
      this.set({ busy: false });
    }
  }

  async execute(): Promise<void> {
    const plan = this.state.plan;
    if (!plan || this.inFlight || this.state.busy) return;
    this.inFlight = true;
    this.set({ busy: true, error: "" });
    try {
      const receipt = await this.deps.invoke("workflow_execute", {
        id: plan.id,
        writeXmp: this.state.writeXmp,
        confirmed: true,
        // The leave the plan was prepared with, unless withdrawn since.
        allowEmbedded: this.state.allowEmbedded && (this.deps.embeddedConsent?.() ?? false),
      });
      this.set({ receipt });
    } catch (e) {
      this.set({ error: codeText(this.deps.text(), e) });
    } finally {
      this.inFlight = false;
      this.set({ busy: false });
    }
  }

  setWriteXmp(on: boolean): void {
    this.set({ writeXmp: on });
  }

  // The album panel works: the dialog's buttons wait for it.
  setPanelBusy(on: boolean): void {
    this.set({ busy: on });
  }

  // The album panel made working copies: its plan replaces the held one.
  acceptPlan(plan: HandoffPlan): void {
    this.set({ plan, receipt: null, error: "", writeXmp: false });
  }
}

// Whether the album panel shows under a plan.
export function needsWorkingCopies(plan: HandoffPlan): boolean {
  return plan.target === "pagora" && plan.blockers.includes("PAGORA_REQUIRES_EXPLICIT_JPEG_WORKING_COPIES");
}
