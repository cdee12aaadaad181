import { describe, expect, it } from "vitest";

import { ImageLoader, imageKey } from "../src/images/loader";
import { invokeFrom } from "./fake-host";

// A thumbnail command whose calls finish when the test says so.
function gated() {
  const calls: Array<{ path: string; size: number; ok: (v: string) => void; fail: (e: unknown) => void }> = [];
  const invoke = (cmd: string, args: Record<string, unknown>) => {
    expect(cmd).toBe("thumbnail");
    return new Promise<unknown>((ok, fail) => calls.push({ path: args.path as string, size: args.size as number, ok, fail }));
  };
  const loader = new ImageLoader(invokeFrom(invoke), (p) => `asset://localhost${p}`);
  return { calls, loader };
}
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("ImageLoader", () => {
  it("keeps at most 3 calls in flight and starts the next when one ends", async () => {
    const { calls, loader } = gated();
    const urls = Array.from({ length: 20 }, (_, i) => loader.load(`/p${i}.jpg`, 400));
    expect(calls.map((c) => c.path)).toEqual(["/p0.jpg", "/p1.jpg", "/p2.jpg"]);
    calls[0].ok("/cache/p0.jpg");
    await expect(urls[0]).resolves.toBe("asset://localhost/cache/p0.jpg");
    await flush();
    expect(calls).toHaveLength(4);
    expect(calls[3].path).toBe("/p3.jpg");
  });

  it("shares one call per key and serves repeats from the cache", async () => {
    const { calls, loader } = gated();
    const a = loader.load("/a.cr3", 400, 1);
    const b = loader.load("/a.cr3", 400, 1);
    expect(a).toBe(b);
    calls[0].ok("/cache/a.jpg");
    await a;
    await expect(loader.load("/a.cr3", 400, 1)).resolves.toBe("asset://localhost/cache/a.jpg");
    loader.load("/a.cr3", 400, 2);
    expect(calls).toHaveLength(2);
  });

  it("runs a preview image before queued cards, and raises a queued neighbour", async () => {
    const { calls, loader } = gated();
    for (let i = 0; i < 13; i++) loader.load(`/c${i}`, 400);
    const neighbour = new AbortController();
    loader.load("/n", 1800, 0, { priority: -10, signal: neighbour.signal });
    loader.load("/n", 1800, 0, { priority: 10, signal: new AbortController().signal });
    calls[0].ok("/x");
    await flush();
    expect(calls.map((c) => c.path).slice(3)).toEqual(["/n"]);
    expect(calls.filter((c) => c.path === "/n")).toHaveLength(1);
  });

  it("drops a request whose callers have all gone, unless one came back", async () => {
    const { calls, loader } = gated();
    for (let i = 0; i < 3; i++) loader.load(`/busy${i}`, 400);
    const gone = new AbortController();
    const dropped = loader.load("/gone", 400, 0, { signal: gone.signal });
    const back = new AbortController();
    loader.load("/back", 400, 0, { signal: back.signal });
    back.abort();
    const again = loader.load("/back", 400, 0, { signal: new AbortController().signal });
    gone.abort();
    calls[0].ok("/x");
    await expect(dropped).rejects.toMatchObject({ name: "AbortError", message: "Aborted" });
    await flush();
    expect(calls.map((c) => c.path)).toEqual(["/busy0", "/busy1", "/busy2", "/back"]);
    calls[3].ok("/cache/back.jpg");
    await expect(again).resolves.toBe("asset://localhost/cache/back.jpg");
  });

  it("rejects every waiting caller with the failure as received and caches nothing", async () => {
    const { calls, loader } = gated();
    const failure = { code: "DECODER_TIMEOUT", details: "tessary: timeout" };
    const a = loader.load("/a", 400);
    const b = loader.load("/a", 400);
    calls[0].fail(failure);
    await expect(a).rejects.toBe(failure);
    await expect(b).rejects.toBe(failure);
    await flush();
    loader.load("/a", 400);
    expect(calls).toHaveLength(2);
  });

  it("keeps 600 URLs, pushing out the first inserted even if used since", async () => {
    const seen: string[] = [];
    const loader = new ImageLoader(
      invokeFrom(async (_c, a) => {
        seen.push(a.path as string);
        return "/y";
      }),
      (p) => p,
    );
    for (let i = 0; i < 600; i++) await loader.load(`/p${i}`, 400);
    await loader.load("/p0", 400);
    await loader.load("/p600", 400);
    await loader.load("/p1", 400);
    await loader.load("/p0", 400);
    expect(seen.slice(600)).toEqual(["/p600", "/p0"]);
    expect(imageKey("/a", 400, 3)).toBe("/a:400:3");
  });
});
