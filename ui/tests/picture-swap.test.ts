import { describe, expect, it } from "vitest";

import { PictureSwap } from "../src/images/swap";

describe("the picture shown while the next is decoded", () => {
  // Steps: a wanted picture, the decode of one finishing ("decoded b"), or
  // the wait for a picture running out ("wait"). Returns what was on screen
  // after each step.
  async function run(first: string, steps: string[]) {
    const decodes = new Map<string, () => void>();
    let waiting = null as (() => void) | null;
    let shown = first;
    const swap = new PictureSwap(
      first,
      (src) => new Promise<void>((resolve) => decodes.set(src, resolve)),
      (src) => (shown = src),
      (run) => {
        waiting = run;
        return () => (waiting = null);
      },
    );
    const seen: string[] = [];
    for (const step of steps) {
      if (step.startsWith("decoded ")) decodes.get(step.slice(8))?.();
      else if (step === "wait") waiting?.();
      else swap.want(step === "none" ? "" : step);
      await Promise.resolve();
      await Promise.resolve();
      seen.push(shown);
    }
    return seen;
  }
  it.each<[string, string, string[], string[]]>([
    ["the old picture stays until the new one is decoded", "a", ["b", "decoded b"], ["a", "b"]],
    ["a picture passed before its decode is never shown", "a", ["b", "c", "decoded b", "decoded c"], ["a", "a", "a", "c"]],
    ["back to the picture on screen", "a", ["b", "a", "decoded b"], ["a", "a", "a"]],
    ["nothing on screen: shown at once", "", ["b"], ["b"]],
    ["nothing made yet: the old one stays a moment", "a", ["none", "wait"], ["a", ""]],
    ["made within the moment", "a", ["none", "b", "wait", "decoded b"], ["a", "a", "a", "b"]],
  ])("%s", async (_, first, steps, seen) => expect(await run(first, steps)).toEqual(seen));
});
