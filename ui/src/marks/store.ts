// MarksStore: the page's one store of classifications.
//
// Changes are shown at once and written to the catalogue one batch at a time,
// in the order they were made. A failed write takes its change back only for
// the paths that were not changed again since; the newer value stays.

import type { Invoke } from "../host-bridge";
import type { Mark } from "../wire";

export type Patch = Partial<Pick<Mark, "rating" | "label" | "pick">>;

export interface Snapshot {
  readonly marks: ReadonlyMap<string, Mark>;
  readonly pending: number;
  // Writes that failed since the last one that succeeded: while any did, the
  // page does not say its classifications are saved.
  readonly failed: number;
}

export type Writer = (marks: Mark[]) => Promise<unknown>;
export type ErrorSink = (error: unknown) => void;

export const HISTORY_LIMIT = 100;

export function defaultMark(path: string): Mark {
  return { path, rating: 0, label: "none", pick: 0 };
}

// The mark every reader sees: the default overlaid with the stored one.
export function markOf(marks: ReadonlyMap<string, Mark>, path: string): Mark {
  const m = marks.get(path);
  return m ? { ...defaultMark(path), ...m, path } : defaultMark(path);
}

export class MarksStore {
  private snapshot: Snapshot = { marks: new Map(), pending: 0, failed: 0 };
  private readonly listeners = new Set<() => void>();
  private readonly versions = new Map<string, number>();
  private queue: Promise<void> = Promise.resolve();
  private history: Mark[][] = [];
  private revision = 0;

  constructor(
    private readonly writer: Writer,
    private readonly error: ErrorSink,
  ) {}

  getSnapshot = (): Snapshot => this.snapshot;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  publish(
    marks: ReadonlyMap<string, Mark> = this.snapshot.marks,
    pending: number = this.snapshot.pending,
    failed: number = this.snapshot.failed,
  ): void {
    this.snapshot = { marks, pending, failed };
    for (const listener of [...this.listeners]) {
      try {
        listener();
      } catch (err) {
        console.error("marks listener:", err);
      }
    }
  }

  // Marks read from the catalogue; a path the page changed itself keeps the
  // page's value.
  merge(loaded: readonly Mark[]): void {
    const next = new Map(this.snapshot.marks);
    for (const mark of loaded) {
      if (!this.versions.has(mark.path)) next.set(mark.path, mark);
    }
    this.publish(next);
  }

  apply(paths: readonly string[], patch: Patch): void {
    if (paths.length === 0) return;
    const previous = paths.map((p) => markOf(this.snapshot.marks, p));
    this.history.push(previous);
    if (this.history.length > HISTORY_LIMIT) this.history.shift();
    this.persist(
      previous.map((m) => ({ ...m, ...patch, path: m.path })),
      previous,
    );
  }

  // A mark the metadata dialog has already written to the catalogue.
  acceptMetadata(mark: Mark): void {
    this.history.push([markOf(this.snapshot.marks, mark.path)]);
    this.revision += 1;
    this.versions.set(mark.path, this.revision);
    const next = new Map(this.snapshot.marks);
    next.set(mark.path, mark);
    this.publish(next);
  }

  undo(): void {
    const step = this.history.pop();
    if (!step) return;
    this.persist(
      step,
      step.map((m) => markOf(this.snapshot.marks, m.path)),
    );
  }

  persist(marks: Mark[], rollback: Mark[]): void {
    this.revision += 1;
    const r = this.revision;
    const next = new Map(this.snapshot.marks);
    for (const m of marks) {
      next.set(m.path, m);
      this.versions.set(m.path, r);
    }
    this.publish(next, this.snapshot.pending + 1);
    this.queue = this.queue.then(async () => {
      let failed = 0;
      try {
        await this.writer(marks);
      } catch (failure) {
        failed = this.snapshot.failed + 1;
        const back = new Map(this.snapshot.marks);
        for (const m of rollback) {
          if (this.versions.get(m.path) === r) back.set(m.path, m);
        }
        this.publish(back);
        try {
          this.error(failure);
        } catch {
          // a failing reporter must not stop the writes behind this one
        }
      }
      this.publish(this.snapshot.marks, this.snapshot.pending - 1, failed);
    });
  }

  // Fulfils once every write queued so far has finished.
  settled = (): Promise<void> => this.queue;

  historySize(): number {
    return this.history.length;
  }
}

// The page's writer: one `save_marks` call per batch.
export function saveMarksWriter(invoke: Invoke): Writer {
  return (marks) => invoke("save_marks", { marks });
}
