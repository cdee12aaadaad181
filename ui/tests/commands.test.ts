import { describe, expect, it } from "vitest";

// The sources as text: the core's command table, the window's host
// operations and the page's command map.
const core = import.meta.glob("../../src/commands/*.cpp", { query: "?raw", import: "default", eager: true }) as Record<string, string>;
const bridge = import.meta.glob("../../src/driver/bridge.cpp", { query: "?raw", import: "default", eager: true }) as Record<string, string>;
const page = import.meta.glob("../src/commands.ts", { query: "?raw", import: "default", eager: true }) as Record<string, string>;

function registered(): string[] {
  const names = Object.values(core).flatMap((text) => [...text.matchAll(/\{"([a-z_]+)", Frame::/g)].map((m) => m[1]));
  const table = /kHostOperations = \{([^}]*)\}/.exec(Object.values(bridge)[0] ?? "")?.[1] ?? "";
  return [...names, ...[...table.matchAll(/"([^"]+)"/g)].map((m) => m[1])].sort();
}

function typed(): string[] {
  const text = Object.values(page)[0] ?? "";
  const body = /export interface Commands \{([\s\S]*?)\n\}/.exec(text)?.[1] ?? "";
  return [...body.matchAll(/^ {2}"?([a-z_:|]+)"?: \{/gm)].map((m) => m[1]).sort();
}

describe("command map", () => {
  it("types every command the core and the window answer, and no other", () => {
    expect(registered().length).toBeGreaterThan(50);
    expect(typed()).toEqual(registered());
  });
});
