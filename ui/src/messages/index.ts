// Languages of the page and the catalogue of each.

import { enUS, type Messages } from "./en-US";
import { roRO } from "./ro-RO";

export type { Messages };

export interface Language {
  id: string;
  legacy: string;
  name: string;
  available: boolean;
}

export const supportedLanguages: readonly Language[] = [
  { id: "ro-RO", legacy: "ro", name: "Română", available: true },
  { id: "en-US", legacy: "en", name: "English", available: true },
  { id: "es-ES", legacy: "es", name: "Español", available: false },
  { id: "zh-CN", legacy: "zh", name: "简体中文", available: false },
  { id: "ru-RU", legacy: "ru", name: "Русский", available: false },
];

export const catalogues: Readonly<Record<string, Messages>> = { "ro-RO": roRO, "en-US": enUS };

export const LANG_KEY = "lang";

// The locale tag of a stored or chosen language text.
export function resolveLanguage(text: string): string {
  const hit = supportedLanguages.find((l) => l.id === text || l.legacy === text);
  if (hit) return hit.id;
  return text.startsWith("ro") ? "ro-RO" : "en-US";
}

export function messagesFor(text: string): Messages {
  return catalogues[resolveLanguage(text)] ?? enUS;
}

export const availableLanguages: readonly Language[] = supportedLanguages.filter(
  (l) => l.available && catalogues[l.id] !== undefined,
);

// The language at start: the stored text when there is one (even empty),
// else the legacy id matching the system's language.
export function initialLanguage(stored: string | null, systemLanguage: string): string {
  if (stored !== null) return stored;
  return systemLanguage.startsWith("ro") ? "ro" : "en";
}

// The text of a hand-off code, or the generic failure with the code.
export function workflowCodeText(t: Messages, code: string): string {
  const known = (t.workflow.codes as Record<string, string>)[code];
  return known ?? `${t.workflow.error}: ${code}`;
}

// A catalogue text chosen by a value at run time (labels, pick filters,
// sort keys, "state_" and "key_" names).
export function textFor(t: Messages, key: string): string {
  const v = (t as unknown as Record<string, unknown>)[key];
  return typeof v === "string" ? v : key;
}

// The core names the file-system root "File System" on this platform (the
// name of a volume, not a catalogue text); the navigator shows it in the
// active language.
const ROOT_NAMES: Readonly<Record<string, string>> = { "en-US": "File System", "ro-RO": "Sistem de fișiere" };

export function rootFolderName(t: Messages): string {
  const id = Object.keys(catalogues).find((k) => catalogues[k] === t) ?? "en-US";
  return ROOT_NAMES[id] ?? ROOT_NAMES["en-US"];
}
