import { describe, expect, it } from "vitest";

import { MetadataLoader, captureDateText } from "../src/metadata-loader";
import { invokeFrom } from "./fake-host";

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("MetadataLoader", () => {
  it("runs 2 at a time, most urgent first, one call per key, failures not cached", async () => {
    const calls: Array<{ path: string; ok: (v: unknown) => void; fail: (e: unknown) => void }> = [];
    const loader = new MetadataLoader(
      invokeFrom((_c, a) => new Promise((ok, fail) => calls.push({ path: a.path as string, ok, fail }))),
    );
    const a = loader.load("/a", 0, 0);
    loader.load("/b", 0, 0);
    loader.load("/c", 0, -5);
    const d = loader.load("/d", 0, 10);
    expect(loader.load("/d", 0, 0)).toBe(d);
    expect(calls.map((c) => c.path)).toEqual(["/a", "/b"]);
    calls[0].fail("METADATA_TIMEOUT");
    await expect(a).rejects.toBe("METADATA_TIMEOUT");
    await flush();
    expect(calls.map((c) => c.path)).toEqual(["/a", "/b", "/d"]);
    calls[2].ok({ capturedAt: "2024-01-02T03:04:05" });
    await expect(d).resolves.toMatchObject({ capturedAt: "2024-01-02T03:04:05" });
    await loader.load("/d", 0, 0);
    loader.load("/a", 0, 0);
    await flush();
    expect(calls.map((c) => c.path)).toEqual(["/a", "/b", "/d", "/c"]);
    calls[1].ok({ capturedAt: "" });
    await flush();
    expect(calls.map((c) => c.path)).toEqual(["/a", "/b", "/d", "/c", "/a"]);
  });

  it.each([
    ["", "en-US", ""],
    ["garbage", "en-US", ""],
    ["2024-05-01T09:07:33", "en-US", "05/01/2024, 09:07 AM"],
    ["2024-05-01T21:07:33", "ro-RO", "01.05.2024, 21:07"],
  ])("capture date %j in %s reads %j", (text, locale, out) => {
    expect(captureDateText(text, locale)).toBe(out);
  });
});
