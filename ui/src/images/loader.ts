// ImageLoader: the page-wide queue in front of the `thumbnail` command.
// Equal requests share one call, repeated ones come from a URL cache, the
// most urgent run first, requests whose callers have all gone are dropped
// when they reach the head, and at most 3 calls are in flight.

import type { Invoke } from "../host-bridge";

export const MAX_IN_FLIGHT = 3;
export const CACHE_LIMIT = 600;

interface Request {
  key: string;
  path: string;
  size: number;
  priority: number;
  signals: AbortSignal[];
  persistent: boolean;
  promise: Promise<string>;
  resolve: (url: string) => void;
  reject: (error: unknown) => void;
}

export interface LoadOptions {
  signal?: AbortSignal;
  priority?: number;
}

export function imageKey(path: string, size: number, revision = 0): string {
  return `${path}:${size}:${revision}`;
}

function abortError(): Error {
  if (typeof DOMException === "function") return new DOMException("Aborted", "AbortError");
  const e = new Error("Aborted");
  e.name = "AbortError";
  return e;
}

export function defaultPriority(size: number): number {
  return size > 400 ? 10 : 0;
}

export class ImageLoader {
  private readonly cache = new Map<string, string>();
  private readonly pending = new Map<string, Request>();
  private queue: Request[] = [];
  private inFlight = 0;

  constructor(
    private readonly invoke: Invoke,
    private readonly toUrl: (path: string) => string,
  ) {}

  load(path: string, size: number, revision = 0, options: LoadOptions = {}): Promise<string> {
    const key = imageKey(path, size, revision);
    const cached = this.cache.get(key);
    if (cached !== undefined) return Promise.resolve(cached);
    const existing = this.pending.get(key);
    if (existing) {
      if (options.signal) existing.signals.push(options.signal);
      else existing.persistent = true;
      existing.priority = Math.max(existing.priority, options.priority ?? 0);
      return existing.promise;
    }
    let resolve!: (url: string) => void;
    let reject!: (error: unknown) => void;
    const promise = new Promise<string>((res, rej) => {
      resolve = res;
      reject = rej;
    });
    const request: Request = {
      key,
      path,
      size,
      priority: options.priority ?? defaultPriority(size),
      signals: options.signal ? [options.signal] : [],
      persistent: !options.signal,
      promise,
      resolve,
      reject,
    };
    this.pending.set(key, request);
    this.queue.push(request);
    this.pump();
    return promise;
  }

  // The cached URL of an image already made, without asking for it.
  peek(path: string, size: number, revision = 0): string | undefined {
    return this.cache.get(imageKey(path, size, revision));
  }

  // Forget one cached URL (its file could not be loaded).
  forget(path: string, size: number, revision = 0): void {
    this.cache.delete(imageKey(path, size, revision));
  }

  inFlightCount(): number {
    return this.inFlight;
  }

  queued(): number {
    return this.queue.length;
  }

  private pump(): void {
    // Array.prototype.sort is stable: equal priorities keep their arrival order.
    this.queue.sort((a, b) => b.priority - a.priority);
    while (this.inFlight < MAX_IN_FLIGHT && this.queue.length > 0) {
      const request = this.queue.shift()!;
      if (!request.persistent && request.signals.every((s) => s.aborted)) {
        this.pending.delete(request.key);
        request.reject(abortError());
        continue;
      }
      this.inFlight += 1;
      this.run(request);
    }
  }

  private run(request: Request): void {
    let call: Promise<string>;
    try {
      call = this.invoke("thumbnail", { path: request.path, size: request.size });
    } catch (error) {
      call = Promise.reject(error);
    }
    call
      .then(
        (file) => {
          const url = this.toUrl(String(file));
          this.cache.set(request.key, url);
          if (this.cache.size > CACHE_LIMIT) this.cache.delete(this.cache.keys().next().value as string);
          request.resolve(url);
        },
        (error) => request.reject(error),
      )
      .finally(() => {
        this.inFlight -= 1;
        this.pending.delete(request.key);
        this.pump();
      });
  }
}
