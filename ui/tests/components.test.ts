import { describe, expect, it } from "vitest";

import { sizeText } from "../src/components/InfoPanel";
import { lastComponent } from "../src/components/Navigator";
import { fileKind, sameCard } from "../src/components/PhotoCard";
import { failureText, toFailure } from "../src/components/PhotoImage";
import { dragSize } from "../src/components/PaneResizer";
import { rootFolderName } from "../src/messages";
import { enUS } from "../src/messages/en-US";
import { roRO } from "../src/messages/ro-RO";
import { errorText } from "../src/PageShell";
import type { PhotoEntry } from "../src/wire";

describe("card and image helpers", () => {
  it.each([
    ["IMG_0042.cr3", "CR3"],
    ["README", "README"],
    ["a.b.nef", "NEF"],
  ])("%s shows the badge %s", (name, kind) => expect(fileKind(name)).toBe(kind));

  it.each([
    [{ code: "SOURCE_UNAVAILABLE", details: "x" }, enUS.sourceUnavailable],
    [{ code: "DECODER_TIMEOUT", details: "timeout" }, enUS.decoderTimeout],
    [{ code: "UNSUPPORTED_OR_CORRUPT" }, enUS.unsupported],
    [{ code: "CACHE_UNAVAILABLE" }, enUS.unsupported],
    [{ code: "NAME_UNREADABLE" }, enUS.nameUnreadable],
    [toFailure("missing field `path`"), enUS.unsupported],
  ])("failure %j reads by its code", (failure, text) => expect(failureText(enUS, failure)).toBe(text));

  it("keeps a non-object rejection as details", () => {
    expect(toFailure("bad args")).toEqual({ details: "bad args" });
    const o = { code: "X" };
    expect(toFailure(o)).toBe(o);
  });

  it.each<[unknown, string]>([
    ["INVALID_MARK", "INVALID_MARK"],
    [new Error("boom"), "boom"],
    [{ code: "X" }, '{"code":"X"}'],
  ])("error text of %j", (e, text) => expect(errorText(e)).toBe(text));

  it.each([
    [0, "0.0 MB"],
    [1_048_576, "1.0 MB"],
    [25_500_000, "24.3 MB"],
  ])("%d bytes read %s", (b, text) => expect(sizeText(b)).toBe(text));

  it.each([
    ["/home/ana/shoot", "shoot"],
    ["C:\\photos\\day1", "day1"],
    ["/", "/"],
  ])("last component of %s is %s", (p, name) => expect(lastComponent(p)).toBe(name));
});

describe("resizable regions", () => {
  it.each([
    // size at press, press, now, grows, min, max -> size
    [242, 100, 200, 1, 170, 440, 342],
    [242, 100, 900, 1, 170, 440, 440],
    [242, 500, 100, 1, 170, 440, 170],
    [243, 1000, 950, -1, 210, 380, 293],
    [120, 0, 500, 1, 110, 90, 110], // a sidebar shorter than the block's least height keeps the least height
  ] as const)("from %d, %d -> %d (grows %d) within %d..%d: %d", (at, from, to, grows, min, max, want) =>
    expect(dragSize(at, from, to, grows, min, max)).toBe(want),
  );

  it("the file-system root is named in the page's language", () => {
    expect(rootFolderName(enUS)).toBe("File System");
    expect(rootFolderName(roRO)).toBe("Sistem de fișiere");
  });
});

describe("a sheet card drawn again", () => {
  const photo: PhotoEntry = { path: "/s/a.cr3", name: "a.cr3", bytes: 1, modified: 0 };
  const noop = () => {};
  const drag = { start: noop, click: noop };
  const card: Parameters<typeof sameCard>[0] = {
    photo,
    mark: { path: photo.path, rating: 0, label: "none", pick: 0 },
    selected: false,
    height: 144,
    size: 400,
    revision: 0,
    onSelect: noop,
    onPreview: noop,
    onMetadata: noop,
    drag,
  };
  const mark = (m: Partial<typeof card.mark>) => ({ mark: { ...card.mark, ...m } });

  it.each<[string, Partial<typeof card>]>([
    ["the rating", mark({ rating: 3 })],
    ["the label", mark({ label: "red" })],
    ["the pick", mark({ pick: 1 })],
    ["the rejection", mark({ pick: -1 })],
    ["the selection", { selected: true }],
    ["the revision", { revision: 1 }],
    ["the preview size", { size: 1800 }],
    ["the frame's height", { height: 200 }],
    ["the photo", { photo: { ...photo } }],
    ["a callback", { onSelect: () => {} }],
  ])("when %s changes", (_, change) => {
    expect(sameCard(card, { ...card, ...change })).toBe(false);
  });

  it("not when only the props' objects are new", () => {
    expect(sameCard(card, { ...card, mark: { ...card.mark } })).toBe(true);
  });
});
