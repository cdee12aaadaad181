import { useEffect, useRef, useState } from "preact/hooks";

import type { Invoke } from "./host-bridge";
import type { PhotoMetadata } from "./wire";

// MetadataLoader: the page-wide queue and cache in front of
// `photo_metadata`: at most 2 calls in flight, the most urgent first.
// Nothing is cancelled; a failure is not cached.

export const METADATA_IN_FLIGHT = 2;
export const METADATA_CACHE_LIMIT = 10_000;

export class MetadataLoader {
  private readonly cache = new Map<string, PhotoMetadata>();
  private readonly pending = new Map<string, Promise<PhotoMetadata>>();
  private queue: Array<{ priority: number; run: () => void }> = [];
  private inFlight = 0;

  constructor(private readonly invoke: Invoke) {}

  load(path: string, revision = 0, priority = 0): Promise<PhotoMetadata> {
    const key = `${path}:${revision}`;
    const cached = this.cache.get(key);
    if (cached) return Promise.resolve(cached);
    const pending = this.pending.get(key);
    if (pending) return pending;
    const promise = new Promise<PhotoMetadata>((resolve, reject) => {
      this.queue.push({
        priority,
        run: () => {
          let call: Promise<PhotoMetadata>;
          try {
            call = this.invoke("photo_metadata", { path });
          } catch (error) {
            call = Promise.reject(error);
          }
          call
            .then(
              (meta) => {
                this.cache.set(key, meta);
                if (this.cache.size > METADATA_CACHE_LIMIT) this.cache.delete(this.cache.keys().next().value as string);
                resolve(meta);
              },
              reject,
            )
            .finally(() => {
              this.inFlight -= 1;
              this.pending.delete(key);
              this.pump();
            });
        },
      });
    });
    this.pending.set(key, promise);
    this.pump();
    return promise;
  }

  private pump(): void {
    this.queue.sort((a, b) => b.priority - a.priority);
    while (this.inFlight < METADATA_IN_FLIGHT && this.queue.length > 0) {
      this.inFlight += 1;
      this.queue.shift()!.run();
    }
  }
}

// A capture time in the locale's form: full year, two-digit month, day,
// hour and minute; empty when there is none or it cannot be read.
export function captureDateText(capturedAt: string, locale: string): string {
  if (!capturedAt) return "";
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})$/.exec(capturedAt);
  if (!m) return "";
  const d = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
  if (Number.isNaN(d.getTime())) return "";
  try {
    return new Intl.DateTimeFormat(locale, {
      year: "numeric",
      month: "2-digit",
      day: "2-digit",
      hour: "2-digit",
      minute: "2-digit",
    }).format(d);
  } catch {
    return "";
  }
}

// Holds one photo's metadata for (path, revision); nothing while loading,
// on failure or for an empty path.
export function watchMetadata(loader: MetadataLoader, path: string, revision: number, priority: number, onArrival?: (m: PhotoMetadata) => void) {
  const [held, setHeld] = useState<PhotoMetadata | null>(null);
  const arrival = useRef(onArrival);
  arrival.current = onArrival;
  useEffect(() => {
    setHeld(null);
    if (!path) return;
    let current = true;
    loader.load(path, revision, priority).then(
      (m) => {
        if (!current) return;
        setHeld(m);
        arrival.current?.(m);
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [loader, path, revision]);
  return held;
}
