import { describe, expect, it } from "vitest";

import {
  availableLanguages,
  catalogues,
  initialLanguage,
  messagesFor,
  resolveLanguage,
  workflowCodeText,
} from "../src/messages";
import { failureHeadline, unsavedText } from "../src/failures";
import { enUS } from "../src/messages/en-US";
import { roRO } from "../src/messages/ro-RO";

function keys(obj: Record<string, unknown>, prefix = ""): string[] {
  return Object.entries(obj).flatMap(([k, v]) =>
    typeof v === "object" && v !== null ? keys(v as Record<string, unknown>, `${prefix}${k}.`) : [`${prefix}${k}`],
  );
}

describe("catalogues", () => {
  // The page's own keys for refused and cancelled transfers come on top, and
  // those for a cancel too late, a fresh copy, the check of what is already
  // there and the refusals into the photos' own folder, and those for what a
  // receiver of dropped photos answered and a busy drag, and those of the
  // hand-off, the updates and the window that came since, those of the
  // hand-off's writes inside JPEG, TIFF and DNG photos and what its XMP
  // write says of them, and the singular words for one photo and one file,
  // the paste's unreadable names, and those of a catalogue that cannot be
  // saved, and the words for folders and the paste's links, items that
  // cannot be read and broken addresses.
  it("hold the same 459 keys in both languages, split as the groups say", () => {
    const en = keys(enUS);
    expect(en).toHaveLength(459);
    expect(keys(roRO).sort()).toEqual([...en].sort());
    const count = (p: RegExp) => en.filter((k) => p.test(k)).length;
    expect(count(/^[^.]+$/)).toBe(345);
    expect(count(/^transferCodes\./)).toBe(24);
    expect(count(/^workflow\.[^.]+$/)).toBe(28);
    expect(count(/^workflow\.layout\./)).toBe(28);
    expect(count(/^workflow\.codes\./)).toBe(28);
  });

  it("name no program of another system", () => {
    for (const cat of [enUS, roRO]) {
      for (const k of keys(cat)) {
        const v = k.split(".").reduce<unknown>((o, p) => (o as Record<string, unknown>)[p], cat);
        expect(v as string, k).not.toMatch(/Finder|macOS|\bDMG\b/);
      }
    }
  });

  it("hold only non-empty plain texts", () => {
    for (const cat of [enUS, roRO]) {
      for (const k of keys(cat)) {
        const v = k.split(".").reduce<unknown>((o, p) => (o as Record<string, unknown>)[p], cat);
        expect(typeof v, k).toBe("string");
        expect((v as string).length, k).toBeGreaterThan(0);
        expect(v as string, k).not.toMatch(/[<>{}]/);
      }
    }
  });

  it.each([
    ["language", "Language", "Limba"],
    ["saved", "Saved locally", "Salvat local"],
    ["key_rate0", "0 stars", "0 stele"],
    ["gray", "Gray", "Gri"],
    ["rating", "Rating", "Evaluare"],
    ["error", "The operation failed. Check folder permissions or the drive connection.", "Operația nu a reușit. Verifică accesul la folder sau conexiunea discului."],
  ])("%s reads %s / %s", (key, en, ro) => {
    expect((enUS as unknown as Record<string, string>)[key]).toBe(en);
    expect((roRO as unknown as Record<string, string>)[key]).toBe(ro);
  });
});

describe("languages", () => {
  it.each([
    ["ro", "ro-RO"],
    ["en", "en-US"],
    ["ro-RO", "ro-RO"],
    ["en-US", "en-US"],
    ["es", "es-ES"],
    ["zh-CN", "zh-CN"],
    ["RO-RO", "en-US"],
    ["", "en-US"],
    ["ro-MD", "ro-RO"],
    ["fr", "en-US"],
  ])("resolveLanguage(%j) = %s", (text, id) => {
    expect(resolveLanguage(text)).toBe(id);
  });

  it.each([
    ["ro", roRO],
    ["en-US", enUS],
    ["es", enUS],
    ["ru-RU", enUS],
  ])("messagesFor(%s) is the right catalogue, the same object each time", (text, cat) => {
    expect(messagesFor(text)).toBe(cat);
  });

  it("offers Romanian and English only", () => {
    expect(availableLanguages.map((l) => l.id)).toEqual(["ro-RO", "en-US"]);
    expect(Object.keys(catalogues)).toEqual(["ro-RO", "en-US"]);
  });

  it.each([
    [null, "ro-RO", "ro"],
    [null, "ro", "ro"],
    [null, "fr-FR", "en"],
    ["", "ro-RO", ""],
    ["en-US", "ro-RO", "en-US"],
  ])("initial language of stored %j on a %s system is %j", (stored, system, lang) => {
    expect(initialLanguage(stored, system)).toBe(lang);
  });

  it("names an unknown hand-off code by the generic text", () => {
    expect(workflowCodeText(enUS, "FINDER_FOLDER_LIMIT")).toBe(enUS.workflow.codes.FINDER_FOLDER_LIMIT);
    expect(workflowCodeText(enUS, "NEW_CODE")).toBe("The operation could not be completed: NEW_CODE");
  });
});

describe("failures the user can act on", () => {
  it.each([
    ["database or disk is full", false, "The disk is full."],
    ["No space left on device (os error 28)", false, "The disk is full."],
    ["attempt to write a readonly database", true, "The classification was not saved. The catalogue cannot be written: it is read-only."],
    ["database disk image is malformed", true, "The classification was not saved. The catalogue is damaged."],
    ["database or disk is full", true, "The classification was not saved. The disk is full."],
    ["busy", true, `The classification was not saved. ${enUS.error}`],
    ["SOURCE_DISCONNECTED", false, enUS.removedDrive],
    ["Permission denied (os error 13)", false, enUS.error],
  ])("%j (a save: %s) is told as %j", (text, save, headline) => {
    expect(failureHeadline(enUS, text, save)).toBe(headline);
  });

  it.each([
    [enUS, "full", "Marks and settings are not saved in this session: the disk of the data folder is full."],
    [enUS, "readOnly", "Marks and settings are not saved in this session: the data folder is read-only."],
    [enUS, "damaged", "Marks are not saved in this session: the catalogue is damaged."],
    [roRO, "catalogReadOnly", "Marcajele nu se salvează în această sesiune: fișierul catalogului este doar pentru citire."],
    [roRO, "readOnly", "Marcajele și setările nu se salvează în această sesiune: folderul de date este doar pentru citire."],
  ] as const)("a session that saves nothing says why (%#), settings only where the data folder takes nothing", (t, problem, text) => {
    expect(unsavedText(t, problem)).toBe(text);
  });
});
