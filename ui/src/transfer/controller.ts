// Verified copies and moves as the page drives them: one transfer at a time,
// the copy to resume held in web storage, progress folded into counters and
// the core's report turned into a short summary.

import type { Invoke } from "../host-bridge";
import type { Messages } from "../messages";
import { errorText as failureText } from "../errors";
import type { Report, TransferProgress } from "../wire";

export const RECOVERY_KEY = "kavro-copy-recovery-v1";
export const JPEG_KEY = "transfer-jpeg";
export const MAX_RECOVERY_PATHS = 100_000;

export interface Storage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export interface CopyRecovery {
  paths: string[];
  destination: string;
  id: string;
  includeJpeg: boolean;
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

function absolute(text: unknown): text is string {
  return typeof text === "string" && text.startsWith("/") && !text.includes("\0");
}

// The stored copy to resume, or null when the stored text breaks any rule.
export function parseRecovery(text: string | null): CopyRecovery | null {
  if (text === null) return null;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  const { paths, destination, id, includeJpeg } = o;
  if (!Array.isArray(paths) || paths.length < 1 || paths.length > MAX_RECOVERY_PATHS) return null;
  if (!paths.every(absolute)) return null;
  if (!absolute(destination)) return null;
  if (typeof id !== "string" || !UUID.test(id)) return null;
  if (typeof includeJpeg !== "boolean") return null;
  return { paths: [...paths], destination, id, includeJpeg };
}

export class TransferGate {
  active = false;
  enter(): boolean {
    if (this.active) return false;
    this.active = true;
    return true;
  }
  leave(): void {
    this.active = false;
  }
}

export interface Counters {
  copy: number;
  verified: number;
  total: number;
}

export function foldProgress(c: Counters, p: TransferProgress): Counters {
  const done = p.filesDone ?? 0;
  const total = p.filesTotal ?? 0;
  switch (p.phase) {
    case "prepare":
      return { copy: 0, verified: 0, total };
    case "copy":
    case "finalize":
      return { copy: Math.max(c.copy, done), verified: c.verified, total };
    case "verified":
    case "resume-verified":
      return { copy: Math.max(c.copy, done), verified: Math.max(c.verified, done), total };
    default:
      return c;
  }
}

const PHASE_KEYS: Record<string, keyof Messages> = {
  prepare: "transferPrepare",
  copy: "transferCopy",
  finalize: "transferFinalize",
  verified: "transferVerify",
  "resume-verified": "transferResume",
  "verify-move": "transferVerifyMove",
  move: "transferRemove",
  classifications: "transferClassifications",
  complete: "transferComplete",
  partial: "transferPartial",
};

export function phaseLabel(t: Messages, phase: string | undefined): string | null {
  const key = PHASE_KEYS[phase ?? "prepare"];
  return key ? (t[key] as string) : null;
}

// The photo a source belongs to: a sidecar's ".xmp" and then the last
// extension dropped, so a raw file, its sidecar and its JPEG count once.
export function baseName(path: string): string {
  let p = path.replace(/\.xmp$/i, "");
  const dot = p.lastIndexOf(".");
  if (dot >= 0 && !p.slice(dot + 1).includes("/")) p = p.slice(0, dot);
  return p;
}

export function photoCounts(report: Report): { copied: number; moved: number } {
  const reused = new Set(report.reusedSources ?? []);
  const copied = new Set<string>();
  const moved = new Set<string>();
  for (const item of report.items ?? []) {
    if (item.moved) moved.add(baseName(item.source));
    else if (!reused.has(item.source)) copied.add(baseName(item.source));
  }
  return { copied: copied.size, moved: moved.size };
}

export function warningText(t: Messages, code: string): string {
  if (code === "PORTABLE_FINALIZATION_USED") return t.portableFinalization;
  if (code.startsWith("DIRECTORY_SYNC_UNSUPPORTED")) return t.directorySyncUnsupported;
  return code;
}

// The folder shown under a report.
export function destinationLine(lastDestination: string, report: Report): string {
  if (lastDestination) return lastDestination;
  const first = report.items?.[0];
  if (!first) return "";
  const cut = first.destination.lastIndexOf("/");
  return cut >= 0 ? first.destination.slice(0, cut) : first.destination;
}

// A report of a transfer refused before anything was written: errors from
// the checks before copying only (no stage, or the "preflight" stage), no
// finished item and no cancel.
export function isRefusal(report: Report): boolean {
  const errors = report.errors ?? [];
  if (errors.length === 0 || report.cancelled || (report.items?.length ?? 0) > 0) return false;
  return errors.every((e) => !e.includes("Stage: ") || /(^|\| )Stage: preflight( \||$)/.test(e));
}

// Bytes in the largest fitting unit with one decimal.
export function sizeText(bytes: number): string {
  const units = ["bytes", "KB", "MB", "GB", "TB"];
  let v = bytes;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u += 1;
  }
  return u === 0 ? `${v} ${units[0]}` : `${v.toFixed(1)} ${units[u]}`;
}

const DISK_SPACE = /INSUFFICIENT_DISK_SPACE \(needed (\d+) bytes, free (\d+) bytes\)/;

// Why a refused transfer did not start: the disk-space amounts when that
// was the reason, else the core's texts.
export function refusalText(t: Messages, report: Report): string {
  const errors = report.errors ?? [];
  const space = errors.map((e) => DISK_SPACE.exec(e)).find(Boolean);
  if (space) return `${t.diskSpaceShort} · ${t.spaceNeeded}: ${sizeText(Number(space[1]))} · ${t.spaceFree}: ${sizeText(Number(space[2]))}`;
  return errors.join(" · ");
}

// The closing line of a report, following what happened.
export function verdictText(t: Messages, report: Report): string {
  if (report.errors?.length) return t.transferPartial;
  if (report.cancelled) return t.transferCancelledKept;
  return t.transferVerified;
}

// The panel's heading: the phase while running, the result of a finished
// run (or its refusal); none for a status message alone, such as a
// clipboard copy or a folder that could not be shown.
export function panelHeading(t: Messages, s: Pick<TransferState, "running" | "progress" | "report">): string | null {
  if (s.running) return phaseLabel(t, s.progress?.phase) ?? t.transfer;
  if (!s.report) return null;
  return isRefusal(s.report) ? t.transferRefused : t.transferFinished;
}

export { failureText };

export interface TransferHost {
  invoke: Invoke;
  listen<T>(event: string, handler: (payload: T) => void): Promise<() => Promise<void>>;
  // Native dialogs, counted by the bridge so the page's shortcuts stay quiet.
  confirm(message: string, options: { title: string; okLabel: string; cancelLabel: string; kind: "warning" }): Promise<boolean>;
  pickFolder(title: string): Promise<string | null>;
  uuid(): string;
}

export interface TransferInputs {
  t: Messages;
  selected: string[];
  folder: string;
  onRefresh: () => Promise<void>;
  onRenamed: (from: string, to: string) => Promise<void>;
  before: () => Promise<void>;
}

export interface TransferState {
  running: boolean;
  progress: TransferProgress | null;
  counters: Counters;
  report: Report | null;
  message: string;
  record: CopyRecovery | null;
  lastDestination: string;
  includeJpeg: boolean;
}

function sameList(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((p, i) => p === b[i]);
}

export class TransferController {
  readonly gate = new TransferGate();
  state: TransferState;
  private listeners = new Set<() => void>();
  private unlisten: Array<Promise<() => Promise<void>>> = [];
  // Set by the context menu owner: closes the file context menu.
  closeMenu: () => void = () => {};

  constructor(
    private readonly host: TransferHost,
    private readonly storage: Storage,
    public inputs: TransferInputs,
  ) {
    const includeJpeg = this.read(JPEG_KEY) === "on";
    this.write(JPEG_KEY, includeJpeg ? "on" : "off");
    const record = parseRecovery(this.read(RECOVERY_KEY));
    this.state = {
      running: false,
      progress: null,
      counters: { copy: 0, verified: 0, total: 0 },
      report: null,
      message: record ? inputs.t.transferResume : "",
      record,
      lastDestination: record?.destination ?? "",
      includeJpeg,
    };
  }

  // Subscribes to the core's transfer events for the page's whole life.
  start(): void {
    this.unlisten.push(
      this.host.listen<TransferProgress>("transfer-progress", (p) => {
        if (!p || typeof p !== "object") return;
        this.set({ progress: p, counters: foldProgress(this.state.counters, p) });
      }),
      this.host.listen<null>("drag-transfer-start", () => {
        this.gate.enter();
        this.set({ record: null, lastDestination: "", running: true, report: null, message: "", progress: null });
      }),
      this.host.listen<Report>("drag-transfer-complete", (report) => {
        this.gate.leave();
        this.set({ running: false, report });
        void this.inputs.onRefresh().catch(() => {});
      }),
      this.host.listen<string>("drag-transfer-error", (text) => {
        this.gate.leave();
        this.set({ running: false, message: `${this.inputs.t.transferError}: ${failureText(text)}` });
      }),
    );
  }

  stop(): void {
    for (const u of this.unlisten) void u.then((f) => f()).catch(() => {});
    this.unlisten = [];
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  set(patch: Partial<TransferState>): void {
    this.state = { ...this.state, ...patch };
    for (const fn of [...this.listeners]) fn();
  }

  get running(): boolean {
    return this.state.running;
  }

  canStartDrag(): boolean {
    return !this.gate.active;
  }

  setIncludeJpeg(on: boolean): void {
    this.write(JPEG_KEY, on ? "on" : "off");
    this.set({ includeJpeg: on });
  }

  setMessage(message: string): void {
    this.set({ message });
  }

  clearResult(): void {
    this.set({ report: null, message: "" });
  }

  cancel(): void {
    void this.host.invoke("transfer_cancel", {}).catch(() => {});
  }

  async runTransfer(
    paths: string[],
    destination: string,
    moving = false,
    requestId: string | null = null,
    includeJpeg = this.state.includeJpeg,
  ): Promise<void> {
    this.closeMenu();
    if (paths.length === 0 || !this.gate.enter()) return;
    const t = this.inputs.t;
    try {
      if (moving) {
        const ok = await this.host.confirm(`${t.confirmMove}\n${paths.length} → ${destination}`, {
          title: t.moveTo,
          okLabel: t.moveTo,
          cancelLabel: t.cancel,
          kind: "warning",
        });
        if (!ok) return;
      }
      const held = this.state.record;
      let id = requestId;
      if (!id && !moving && held && held.destination === destination && held.includeJpeg === includeJpeg && sameList(held.paths, paths)) {
        id = held.id;
      }
      id ??= this.host.uuid();
      if (moving) {
        this.dropRecord();
      } else {
        const record: CopyRecovery = { paths: [...paths], destination, id, includeJpeg };
        this.write(RECOVERY_KEY, JSON.stringify(record));
        this.set({ record });
      }
      this.set({ lastDestination: destination, running: true, progress: null, report: null, message: "" });
      await this.inputs.before();
      const report = await this.host.invoke("transfer_run", {
        paths,
        destination,
        includeJpeg,
        moving,
        confirmed: moving,
        requestId: id,
      });
      this.set({ report });
      const clean = !(report?.errors?.length) && !report?.cancelled;
      // Nothing was written: there is nothing to resume.
      if (!moving && report && isRefusal(report)) this.dropRecord();
      if (clean) {
        if (!moving) this.dropRecord();
        else for (const [from, to] of report.folders ?? []) await this.inputs.onRenamed(from, to);
      }
      await this.inputs.onRefresh();
    } catch (e) {
      this.fail(e);
    } finally {
      this.gate.leave();
      this.set({ running: false });
    }
  }

  async copyTo(paths: string[] = this.inputs.selected, moving = false): Promise<void> {
    if (this.gate.active) return;
    this.closeMenu();
    if (paths.length === 0) return;
    const t = this.inputs.t;
    let folder: string | null;
    try {
      folder = await this.host.pickFolder(moving ? t.moveTo : t.copyTo);
    } catch (e) {
      this.set({ message: `${t.transferError}: ${failureText(e)}` });
      return;
    }
    if (folder) await this.runTransfer(paths, folder, moving);
  }

  async resume(): Promise<void> {
    const r = this.state.record;
    if (!r) return;
    await this.runTransfer(r.paths, r.destination, false, r.id, r.includeJpeg);
  }

  async drop(token: string, folder: string): Promise<void> {
    if (!this.gate.enter()) return;
    try {
      this.dropRecord();
      this.set({ lastDestination: folder, running: true, progress: null, report: null, message: "" });
      await this.inputs.before();
      const report = await this.host.invoke("drag_drop", { token, destination: folder, moving: false, confirmed: false });
      this.set({ report });
      await this.inputs.onRefresh();
    } catch (e) {
      this.fail(e);
    } finally {
      this.gate.leave();
      this.set({ running: false });
    }
  }

  private fail(e: unknown): void {
    const text = failureText(e);
    if (text.includes("COPY_RESUME_REQUIRES_REVIEW")) {
      this.dropRecord();
      this.set({ message: this.inputs.t.transferManualReview });
    } else {
      this.set({ message: `${this.inputs.t.transferError}: ${text}` });
    }
  }

  private dropRecord(): void {
    this.remove(RECOVERY_KEY);
    this.set({ record: null });
  }

  private read(key: string): string | null {
    try {
      return this.storage.getItem(key);
    } catch {
      return null;
    }
  }
  private write(key: string, value: string): void {
    try {
      this.storage.setItem(key, value);
    } catch {
      // storage unavailable: kept for this run only
    }
  }
  private remove(key: string): void {
    try {
      this.storage.removeItem(key);
    } catch {
      // nothing stored
    }
  }
}

// A random (version 4) UUID in lower case; getRandomValues also works where
// the page is not counted as a secure context.
export function randomUuid(random: (bytes: Uint8Array) => Uint8Array = (b) => crypto.getRandomValues(b)): string {
  const b = random(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}
