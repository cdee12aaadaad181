// Keeps star ratings and colour labels in step with the XMP metadata on
// disk, photo by photo, always by explicit choice. The core reads, compares,
// writes and backs up; this walks the photos one command at a time.

import type { Invoke } from "../host-bridge";
import type { Messages } from "../messages";
import type { Direction, Mark, XmpRow } from "../wire";

export interface SyncError {
  path: string;
  error: string;
}

export interface SyncStateView {
  rows: XmpRow[];
  errors: SyncError[];
  busy: boolean;
  finished: boolean;
  done: number;
  total: number;
  consent: boolean;
  confirm: string;
}

export function failureString(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

const UNSUPPORTED = ["UNSUPPORTED", "AMBIGUOUS", "XMP_INVALID", "XMP_COMPLEX", "XMP_DUPLICATE", "XMP_MULTIPLE", "XMP_EMPTY", "XMP_NO_RDF", "SYMLINK", "SIGNATURE_MISMATCH"];

// The metadata tool's own words after a code ("XMP_VERIFY_FAILED: Warning:
// [Minor] ..."), without its "Warning:"/"Error:" lead; empty when it gave none.
export function toolReason(failure: string, code: string): string {
  if (!failure.startsWith(`${code}: `)) return "";
  return failure
    .slice(code.length + 2)
    .split("\n")
    .map((line) => line.replace(/^(Warning|Error): /, "").trim())
    .filter(Boolean)
    .join(" ");
}

export function syncErrorText(t: Messages, failure: string): string {
  if (failure.includes("XMP_DUPLICATE_CONFLICT")) return t.metadataDuplicateConflict;
  for (const code of ["XMP_VERIFY_FAILED", "METADATA_TOOL"]) {
    const reason = toolReason(failure, code);
    if (reason) return `${t.metadataToolReason} ${reason}`;
  }
  if (failure.includes("EXTERNAL_CHANGE_RETRY")) return t.metadataChanged;
  if (failure.includes("RECOVERY_CONFLICT")) return t.metadataRecoveryError;
  if (failure.includes("NEGATIVE_RATING")) return t.negativeRating;
  if (UNSUPPORTED.some((code) => failure.includes(code))) return t.metadataUnsupported;
  return t.metadataError;
}

export function safeReadRows(rows: readonly XmpRow[]): XmpRow[] {
  return rows.filter((r) => r.state === "external");
}

export function safeWriteRows(rows: readonly XmpRow[], consent: boolean): XmpRow[] {
  return rows.filter((r) => (r.state === "new" || r.state === "local") && (consent || r.kind !== "embedded"));
}

export function fileName(path: string): string {
  return path.split(/[\\/]/).at(-1) ?? path;
}

export interface SyncDeps {
  invoke: Invoke;
  before: () => Promise<void>;
  onImport: (mark: Mark) => void;
  // The embedded consent as the page holds it for the session (the hand-off
  // writes inside JPEG, TIFF and DNG photos by it too): its value when the
  // dialog opens, and each change.
  consent?: boolean;
  onConsent?: (on: boolean) => void;
}

export class MetadataSync {
  state: SyncStateView = { rows: [], errors: [], busy: false, finished: false, done: 0, total: 0, consent: false, confirm: "" };
  private stopRequested = false;
  private listeners = new Set<() => void>();

  constructor(private readonly deps: SyncDeps) {
    if (deps.consent) this.state = { ...this.state, consent: true };
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private set(patch: Partial<SyncStateView>): void {
    this.state = { ...this.state, ...patch };
    for (const fn of [...this.listeners]) fn();
  }

  setConsent(on: boolean): void {
    if (this.state.busy) return;
    this.set({ consent: on });
    this.deps.onConsent?.(on);
  }
  askRestore(path: string): void {
    this.set({ confirm: path });
  }
  cancelRestore(): void {
    this.set({ confirm: "" });
  }
  stop(): void {
    this.stopRequested = true;
  }

  async inspect(paths: readonly string[]): Promise<void> {
    if (this.state.busy || paths.length === 0) return;
    this.stopRequested = false;
    this.set({ busy: true, finished: false, rows: [], errors: [], done: 0, total: paths.length });
    try {
      await this.deps.before();
      const rows: XmpRow[] = [];
      const errors: SyncError[] = [];
      for (let i = 0; i < paths.length && !this.stopRequested; i++) {
        const path = paths[i];
        try {
          rows.push(await this.deps.invoke("metadata_inspect", { path }));
        } catch (e) {
          errors.push({ path, error: failureString(e) });
        }
        this.set({ rows: [...rows], errors: [...errors], done: i + 1 });
      }
    } finally {
      this.set({ busy: false, finished: true });
    }
  }

  async run(rows: readonly XmpRow[], direction: Direction): Promise<void> {
    if (this.state.busy) return;
    this.stopRequested = false;
    this.set({ busy: true, finished: false, done: 0, total: rows.length });
    try {
      await this.deps.before();
      for (let i = 0; i < rows.length && !this.stopRequested; i++) {
        const row = rows[i];
        const consent = this.state.consent;
        if (direction === "write" && row.kind === "embedded" && !consent) continue;
        try {
          const fresh =
            direction === "restore"
              ? await this.deps.invoke("metadata_restore", { row, direction, allowEmbedded: consent })
              : await this.deps.invoke("metadata_apply", { row, direction, allowEmbedded: consent });
          this.set({ rows: this.state.rows.map((r) => (r.path === row.path ? fresh : r)) });
          if (direction === "read") this.deps.onImport(fresh.local);
        } catch (e) {
          this.set({ errors: [...this.state.errors, { path: row.path, error: failureString(e) }] });
        }
        this.set({ done: i + 1 });
      }
    } finally {
      this.set({ busy: false, finished: true, confirm: "" });
    }
  }
}
