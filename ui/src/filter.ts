// The filtered list of the active folder, its statistics, the capture-date
// reading for the capture sort and the viewed marks.

import type { Invoke } from "./host-bridge";
import { markOf } from "./marks/store";
import type { Label, Mark, PhotoEntry } from "./wire";

export const PICK_FILTERS = ["all", "accepted", "rejected", "unclassified"] as const;
export type PickFilter = (typeof PICK_FILTERS)[number];
export const SORT_KEYS = ["name", "capture", "date", "size", "rating"] as const;
export type SortKey = (typeof SORT_KEYS)[number];
export type ColorFilter = "all" | Label;

export const THUMB_MIN = 140;
export const THUMB_MAX = 320;
export const THUMB_DEFAULT = 190;

export interface FilterInputs {
  search: string;
  pick: PickFilter;
  minRating: number;
  exactRating: boolean;
  color: ColorFilter;
  sort: SortKey | string;
  reverse: boolean;
  unviewed: boolean;
  captureDates: ReadonlyMap<string, string>;
  viewed: ReadonlySet<string>;
  keepPath: string | null;
}

export const DEFAULT_INPUTS: FilterInputs = {
  search: "",
  pick: "all",
  minRating: 0,
  exactRating: false,
  color: "all",
  sort: "name",
  reverse: false,
  unviewed: false,
  captureDates: new Map(),
  viewed: new Set(),
  keepPath: null,
};

const PICK_VALUE: Record<PickFilter, number | null> = { all: null, accepted: 1, rejected: -1, unclassified: 0 };

const numericNames = new Intl.Collator(undefined, { numeric: true });
const plainNames = new Intl.Collator();

export function clampThumb(value: number): number {
  return Math.min(THUMB_MAX, Math.max(THUMB_MIN, Math.round(value)));
}

export function passes(photo: PhotoEntry, mark: Mark, f: FilterInputs): boolean {
  if (f.search && !photo.name.toLowerCase().includes(f.search.toLowerCase())) return false;
  if (f.unviewed && f.viewed.has(photo.path) && photo.path !== f.keepPath) return false;
  if (f.exactRating ? mark.rating !== f.minRating : mark.rating < f.minRating) return false;
  if (f.color !== "all" && mark.label !== f.color) return false;
  const pick = PICK_VALUE[f.pick];
  if (pick !== null && pick !== undefined && mark.pick !== pick) return false;
  return true;
}

// A capture date the sort can use: a real date and time in the form
// YYYY-MM-DDTHH:MM:SS; anything else (a blank or padded camera clock) is none.
export function captureDate(text: string | undefined): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})$/.exec(text ?? "");
  if (!m) return "";
  const [year, month, day, hour, minute, second] = m.slice(1).map(Number);
  const real = year > 0 && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 && second <= 60;
  return real ? (text as string) : "";
}

function comparator(
  sort: string,
  marks: ReadonlyMap<string, Mark>,
  dates: ReadonlyMap<string, string>,
): (a: PhotoEntry, b: PhotoEntry) => number {
  switch (sort) {
    case "capture":
      return (a, b) => {
        const da = captureDate(dates.get(a.path));
        const db = captureDate(dates.get(b.path));
        if (da && db) {
          const c = plainNames.compare(da, db);
          if (c !== 0) return c;
        } else if (da || db) {
          return da ? -1 : 1;
        }
        return numericNames.compare(a.name, b.name);
      };
    case "date":
      return (a, b) => a.modified - b.modified;
    case "size":
      return (a, b) => b.bytes - a.bytes;
    case "rating":
      return (a, b) =>
        markOf(marks, b.path).rating - markOf(marks, a.path).rating || plainNames.compare(a.name, b.name);
    default:
      return (a, b) => numericNames.compare(a.name, b.name);
  }
}

// The photos that pass the filters, in the chosen order (a stable sort:
// photos that compare equal keep the listing order).
export function filteredList(
  photos: readonly PhotoEntry[],
  marks: ReadonlyMap<string, Mark>,
  f: FilterInputs,
): PhotoEntry[] {
  const kept = photos.filter((p) => passes(p, markOf(marks, p.path), f));
  kept.sort(comparator(f.sort, marks, f.captureDates));
  if (f.reverse) kept.reverse();
  return kept;
}

export interface Statistics {
  total: number;
  ratings: number[];
  accepted: number;
  rejected: number;
  unclassified: number;
  viewed: number;
}

export function statistics(
  photos: readonly PhotoEntry[],
  marks: ReadonlyMap<string, Mark>,
  viewed: ReadonlySet<string>,
): Statistics {
  const s: Statistics = { total: photos.length, ratings: [0, 0, 0, 0, 0, 0], accepted: 0, rejected: 0, unclassified: 0, viewed: 0 };
  for (const p of photos) {
    const m = markOf(marks, p.path);
    const r = Math.min(5, Math.max(0, Math.trunc(m.rating)));
    s.ratings[r] += 1;
    if (m.pick === 1) s.accepted += 1;
    else if (m.pick === -1) s.rejected += 1;
    if (viewed.has(p.path)) s.viewed += 1;
  }
  s.unclassified = s.total - s.accepted - s.rejected;
  return s;
}

// Statistics bar clicks: the filter changes each button makes.
export function starFilter(f: FilterInputs, stars: number): FilterInputs {
  return { ...f, minRating: stars, exactRating: true, pick: "all", color: "all" };
}

export function pickFilter(f: FilterInputs, pick: PickFilter): FilterInputs {
  return { ...f, pick, minRating: 0, exactRating: false };
}

export function isPickFilter(v: unknown): v is PickFilter {
  return typeof v === "string" && (PICK_FILTERS as readonly string[]).includes(v);
}

// ---- capture dates for the capture sort ----

export interface CaptureIndexHost {
  // The capture times of some photos, in their order ("" where none is known).
  readDates(paths: readonly string[]): Promise<readonly string[]>;
  setSort(key: string): void;
  setProgress(value: number): void;
  mergeDates(dates: Map<string, string>): void;
}

// Photos per `capture_dates` call: the core reads a call's photos in
// parallel; the page reports progress (and can stop) between calls.
export const DATE_BATCH = 250;

// Runs of the capture-date reading; a newer call (or stop) makes an older
// run stop at its next batch and discard what it read.
export class CaptureIndexer {
  private generation = 0;

  constructor(private readonly host: CaptureIndexHost) {}

  stop(): void {
    this.generation += 1;
    this.host.setProgress(0);
  }

  async choose(key: string, photos: readonly PhotoEntry[]): Promise<void> {
    this.stop();
    if (key !== "capture") {
      this.host.setSort(key);
      return;
    }
    const mine = this.generation;
    this.host.setProgress(1);
    const dates = new Map<string, string>();
    for (let start = 0; start < photos.length; start += DATE_BATCH) {
      if (this.generation !== mine) return;
      const paths = photos.slice(start, start + DATE_BATCH).map((p) => p.path);
      let read: readonly string[] = [];
      try {
        read = await this.host.readDates(paths);
      } catch {
        read = [];
      }
      paths.forEach((path, i) => dates.set(path, typeof read[i] === "string" ? read[i] : ""));
      if (this.generation === mine) this.host.setProgress(start + paths.length);
    }
    if (this.generation !== mine) return;
    this.host.mergeDates(dates);
    this.host.setSort("capture");
    this.host.setProgress(0);
  }
}

// ---- viewed marks ----

// The viewed set of the active folder and the viewed writes in flight.
export class ViewedTracker {
  private set = new Set<string>();
  private readonly inFlight = new Set<Promise<void>>();
  private folder: unknown = null;

  constructor(
    private readonly invoke: Invoke,
    private readonly report: (error: unknown) => void,
    private readonly changed: (viewed: ReadonlySet<string>) => void,
  ) {}

  viewed(): ReadonlySet<string> {
    return this.set;
  }

  // The active folder record changed: rebuild the set from the catalogue.
  async reset(record: { photos: readonly PhotoEntry[] } | null): Promise<void> {
    this.folder = record;
    this.set = new Set();
    this.changed(this.set);
    if (!record) return;
    try {
      const paths = await this.invoke("viewed_list", { photos: record.photos });
      if (this.folder !== record) return;
      this.set = new Set(Array.isArray(paths) ? paths : []);
      this.changed(this.set);
    } catch (error) {
      if (this.folder === record) this.report(error);
    }
  }

  markViewed(photo: PhotoEntry): void {
    if (this.set.has(photo.path)) return;
    this.set = new Set(this.set).add(photo.path);
    this.changed(this.set);
    const write = this.invoke("viewed_mark", { path: photo.path }).then(
      () => undefined,
      (error) => this.report(error),
    );
    this.inFlight.add(write);
    void write.finally(() => this.inFlight.delete(write));
  }

  // Fulfils once the viewed writes started so far have ended.
  async settled(): Promise<void> {
    await Promise.all([...this.inFlight]);
  }

  pending(): number {
    return this.inFlight.size;
  }
}
