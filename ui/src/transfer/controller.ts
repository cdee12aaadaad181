// Verified copies and moves as the page drives them: one transfer at a time,
// started, cancelled and resumed here, its progress folded into counters. The
// copy to resume is recovery.ts's record, the summary texts are report.ts's.

import { errorText } from "../errors";
import type { Invoke } from "../host-bridge";
import type { Messages } from "../messages";
import type { Report, TransferProgress } from "../wire";
import { RECOVERY_KEY, parseRecovery, sameCopy, type CopyRecovery } from "./recovery";
import { baseName, countText, errorLineText, isRefusal } from "./report";

export const JPEG_KEY = "transfer-jpeg";

export interface Storage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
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

// A run starts from nothing: its own "prepare" event may never be seen, the
// window passing on only the newest of a burst of progress events.
const NO_COUNTS: Counters = { copy: 0, verified: 0, total: 0 };

// Phases after the last file of a run: nothing is left to cancel.
const AFTER_FILES = new Set(["classifications", "complete", "partial"]);

// What a move's confirmation names: photos counted as the report counts
// them (a raw file, its sidecar and its JPEG are one photo), the files when
// they are more, and folders as folders.
export function moveCount(t: Messages, paths: readonly string[], folders: readonly string[] = []): string {
  const isFolder = new Set(folders);
  const files = paths.filter((p) => !isFolder.has(p));
  const folderCount = paths.length - files.length;
  const photos = new Set(files.map(baseName)).size;
  const parts: string[] = [];
  if (files.length > 0 || folderCount === 0)
    parts.push(countText(t, photos, "photo") + (photos === files.length ? "" : ` (${countText(t, files.length, "file")})`));
  if (folderCount > 0) parts.push(countText(t, folderCount, "folder"));
  return parts.join(", ");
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

export interface TransferHost {
  invoke: Invoke;
  listen<T>(event: string, handler: (payload: T) => void): Promise<() => Promise<void>>;
  // Native dialogs, counted by the bridge so the page's shortcuts stay quiet.
  confirm(message: string, options: { title: string; okLabel: string; cancelLabel: string; kind: "warning" }): Promise<boolean>;
  // Opens in `start` (the folder on view), when there is one.
  pickFolder(title: string, start: string): Promise<string | null>;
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

export interface DragOffered {
  photos: number;
  files: number;
  outcome: "taken" | "refused" | "no-answer";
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
  // Cancel was asked for and the run has not ended yet.
  cancelling: boolean;
  // The core answered that the cancel did not reach the run.
  cancelTooLate: boolean;
  // The paths the last run was asked for (what it left is told against them).
  lastPaths: string[];
  // The run handed copies to another application (a drag out): the private
  // folder the copies wait in is no destination to show.
  handedOut: boolean;
}

export class TransferController {
  readonly gate = new TransferGate();
  state: TransferState;
  // The request id of the page-started transfer under way.
  private requestId: string | null = null;
  // A page-started run is waiting for its preparations and has not been
  // sent to the core; a Cancel in that time keeps it from being sent.
  private unsent = false;
  private cancelAsked = false;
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
      counters: NO_COUNTS,
      report: null,
      message: record ? inputs.t.transferResume : "",
      record,
      lastDestination: record?.destination ?? "",
      includeJpeg,
      cancelling: false,
      cancelTooLate: false,
      handedOut: false,
      lastPaths: [],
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
        this.set({ record: null, lastDestination: "", lastPaths: [], running: true, report: null, message: "", progress: null, counters: NO_COUNTS, cancelling: false, cancelTooLate: false, handedOut: true });
      }),
      this.host.listen<Report>("drag-transfer-complete", (report) => {
        this.gate.leave();
        this.set({ running: false, report, cancelling: false });
        void this.inputs.onRefresh().catch(() => {});
      }),
      // Photos dropped on another application: it was offered the files
      // themselves and copies them on its own; only its answer is known here.
      this.host.listen<DragOffered>("drag-offered", (o) => {
        if (!o || typeof o !== "object" || this.state.running) return;
        const t = this.inputs.t;
        const text = o.outcome === "taken" ? t.dragTaken : o.outcome === "refused" ? t.dragRefused : t.dragNoAnswer;
        const counts = o.outcome === "taken" ? `: ${countText(t, o.photos, "photo")} · ${countText(t, o.files, "file")}` : "";
        this.set({ report: null, message: `${text}${counts}` });
      }),
      this.host.listen<string>("drag-transfer-error", (text) => {
        this.gate.leave();
        this.set({ running: false, cancelling: false, message: `${this.inputs.t.transferError}: ${errorLineText(this.inputs.t, errorText(text))}` });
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

  // Whether a Cancel can still reach the run: not once its files are all
  // done (the catalogue and the record of the run are not undone).
  canCancel(): boolean {
    const phase = this.state.progress?.phase;
    return this.state.running && !this.state.cancelling && !this.state.cancelTooLate && !(phase && AFTER_FILES.has(phase));
  }

  // Asks the core to stop the run between files; a run not yet sent is
  // never sent. The call names the page's request; the core says whether it
  // came in time.
  cancel(): void {
    if (!this.canCancel()) return;
    this.set({ cancelling: true });
    if (this.unsent) {
      this.cancelAsked = true;
      return;
    }
    const args = this.requestId ? { requestId: this.requestId } : {};
    void this.host.invoke("transfer_cancel", args).then(
      (reached) => {
        if (reached === false && this.state.running) this.set({ cancelling: false, cancelTooLate: true });
      },
      () => {
        if (this.state.running) this.set({ cancelling: false });
      },
    );
  }

  async runTransfer(
    paths: string[],
    destination: string,
    moving = false,
    requestId: string | null = null,
    includeJpeg = this.state.includeJpeg,
    folders: readonly string[] = [], // the folders among `paths`
  ): Promise<Report | null> {
    this.closeMenu();
    if (paths.length === 0 || !this.gate.enter()) return null;
    const t = this.inputs.t;
    try {
      if (moving) {
        const ok = await this.host.confirm(`${t.confirmMove}\n${moveCount(t, paths, folders)} → ${destination}`, {
          title: t.moveTo,
          okLabel: t.moveTo,
          cancelLabel: t.cancel,
          kind: "warning",
        });
        if (!ok) return null;
      }
      const held = this.state.record;
      let id = requestId;
      if (!id && !moving && sameCopy(held, paths, destination, includeJpeg)) id = held.id;
      id ??= this.host.uuid();
      if (moving) {
        this.dropRecord();
      } else {
        const record: CopyRecovery = { paths: [...paths], destination, id, includeJpeg };
        this.write(RECOVERY_KEY, JSON.stringify(record));
        this.set({ record });
      }
      this.set({ lastDestination: destination, lastPaths: [...paths], running: true, progress: null, counters: NO_COUNTS, report: null, message: "", cancelling: false, cancelTooLate: false, handedOut: false });
      this.requestId = id;
      if (!(await this.prepared(paths.length))) return null;
      const run = (requestId: string) =>
        this.host.invoke("transfer_run", { paths, destination, includeJpeg, moving, confirmed: moving, requestId });
      let report = await run(id);
      // The destination folder was made anew since the copy to resume began:
      // nothing of it is there any more, so the copy starts over.
      // A Cancel given before the refusal came back stops it there.
      if (!moving && !this.state.cancelling && report && isRefusal(report) && report.errors?.some((e: string) => e.includes("RESUME_REQUEST_MISMATCH"))) {
        id = this.host.uuid();
        this.requestId = id; // a Cancel now names the new run
        this.set({ cancelTooLate: false });
        const record: CopyRecovery = { paths: [...paths], destination, id, includeJpeg };
        this.write(RECOVERY_KEY, JSON.stringify(record));
        this.set({ record });
        report = await run(id);
      }
      // The run is over once the core answers; the folders reload after.
      this.set({ report, running: false, cancelling: false });
      const clean = !(report?.errors?.length) && !report?.cancelled;
      // Nothing was written: there is nothing to resume.
      if (!moving && report && isRefusal(report)) this.dropRecord();
      if (clean) {
        if (!moving) this.dropRecord();
        else for (const [from, to] of report.folders ?? []) await this.inputs.onRenamed(from, to);
      }
      await this.inputs.onRefresh();
      return report ?? null;
    } catch (e) {
      this.fail(e);
      return null;
    } finally {
      this.requestId = null;
      this.unsent = false;
      this.gate.leave();
      this.set({ running: false, cancelling: false, cancelTooLate: false });
    }
  }

  async copyTo(paths: string[] = this.inputs.selected, moving = false): Promise<void> {
    if (this.gate.active) return;
    this.closeMenu();
    if (paths.length === 0) return;
    const t = this.inputs.t;
    let folder: string | null;
    try {
      folder = await this.host.pickFolder(moving ? t.moveTo : t.copyTo, this.inputs.folder);
    } catch (e) {
      this.set({ message: `${t.transferError}: ${errorText(e)}` });
      return;
    }
    if (folder) await this.runTransfer(paths, folder, moving);
  }

  async resume(): Promise<void> {
    const r = this.state.record;
    if (!r) return;
    await this.runTransfer(r.paths, r.destination, false, r.id, r.includeJpeg);
  }

  // The held copy again as a new request: a file that another program
  // changed at the destination is never overwritten, so resuming would stop
  // at it every time; a new copy keeps what is already there and gives that
  // photo a new name.
  async freshCopy(): Promise<void> {
    const r = this.state.record;
    if (!r) return;
    await this.runTransfer(r.paths, r.destination, false, this.host.uuid(), r.includeJpeg);
  }

  async drop(token: string, folder: string): Promise<void> {
    // Refused while another transfer runs: the core lets the drag go, so
    // the next one is not told busy.
    if (!this.gate.enter()) {
      void this.host.invoke("drag_discard", { token }).catch(() => {});
      return;
    }
    try {
      this.dropRecord();
      this.set({ lastDestination: folder, lastPaths: [], running: true, progress: null, counters: NO_COUNTS, report: null, message: "", cancelling: false, cancelTooLate: false, handedOut: false });
      if (!(await this.prepared(0))) return;
      const report = await this.host.invoke("drag_drop", { token, destination: folder, moving: false, confirmed: false });
      this.set({ report, running: false, cancelling: false });
      await this.inputs.onRefresh();
    } catch (e) {
      this.fail(e);
    } finally {
      this.unsent = false;
      this.gate.leave();
      this.set({ running: false, cancelling: false, cancelTooLate: false });
    }
  }

  // Runs the preparations before a run is sent. False when a Cancel came in
  // the meantime: the run is shown as cancelled with nothing transferred.
  private async prepared(selected: number): Promise<boolean> {
    this.unsent = true;
    this.cancelAsked = false;
    await this.inputs.before();
    this.unsent = false;
    if (!this.cancelAsked) return true;
    this.set({ report: { selected, items: [], cancelled: true, filesSkipped: 0, durationMs: 0 } });
    return false;
  }

  private fail(e: unknown): void {
    const text = errorText(e);
    if (text.includes("COPY_RESUME_REQUIRES_REVIEW")) {
      this.dropRecord();
      this.set({ message: this.inputs.t.transferManualReview });
    } else {
      this.set({ message: `${this.inputs.t.transferError}: ${errorLineText(this.inputs.t, text)}` });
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
