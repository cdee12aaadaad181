import type { HostBridge, Unlisten } from "./host-bridge";

// The keys the page has read, for a close that waits until the page has
// read every key typed before it (the host counts the keys it handed over).
export class KeysRead {
  private count = 0;
  private waiters: { n: number; done: () => void }[] = [];

  constructor(private readonly later: (run: () => void) => void = (run) => setTimeout(run, 0)) {}

  // One key read; called before the page's own handlers, whose work is done
  // by the time a waiter goes on.
  read(): void {
    this.count += 1;
    if (!this.waiters.some((w) => w.n <= this.count)) return;
    this.later(() => {
      const ready = this.waiters.filter((w) => w.n <= this.count);
      this.waiters = this.waiters.filter((w) => w.n > this.count);
      for (const w of ready) w.done();
    });
  }

  // Resolves once `n` keys were read, or after `limitMs` (a key the page
  // never sees must not hold the close for ever).
  until(n: number, limitMs: number): Promise<void> {
    if (this.count >= n) return Promise.resolve();
    return new Promise((resolve) => {
      const timer = setTimeout(() => resolve(), limitMs);
      this.waiters.push({ n, done: () => (clearTimeout(timer), resolve()) });
    });
  }
}

export const keysRead = new KeysRead();

// How long a close waits for keys the page has not read.
export const KEYS_WAIT_MS = 10_000;

// Holds the window's close until the page has read the keys typed before it
// and while classification or viewed writes are pending, then closes it;
// with nothing pending the close goes ahead.
export function guardClose(
  bridge: HostBridge,
  pending: () => boolean,
  settle: () => Promise<void>,
  keys: KeysRead = keysRead,
): Promise<Unlisten> {
  return bridge.onCloseRequested(async (e) => {
    const typed = (e.payload as { keys?: unknown } | null)?.keys;
    if (typeof typed === "number") await keys.until(typed, KEYS_WAIT_MS);
    if (!pending()) return;
    e.preventDefault();
    await settle();
    await bridge.close();
  });
}
