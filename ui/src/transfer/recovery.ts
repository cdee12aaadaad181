// The copy to resume: a copy's request (the photos, the destination, the
// JPEG choice and the id the core knows it by), held in web storage from the
// copy's start until it finished cleanly, was refused or needs a manual
// review, so a copy cut short can be offered again and resumed under the
// same id.

export const RECOVERY_KEY = "kavro-copy-recovery-v1";
export const MAX_RECOVERY_PATHS = 100_000;

export interface CopyRecovery {
  paths: string[];
  destination: string;
  id: string;
  includeJpeg: boolean;
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

function absolute(text: unknown): text is string {
  return typeof text === "string" && text.startsWith("/") && !text.includes("\0");
}

// The stored copy to resume, or null when the stored text breaks any rule.
export function parseRecovery(text: string | null): CopyRecovery | null {
  if (text === null) return null;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  const { paths, destination, id, includeJpeg } = o;
  if (!Array.isArray(paths) || paths.length < 1 || paths.length > MAX_RECOVERY_PATHS) return null;
  if (!paths.every(absolute)) return null;
  if (!absolute(destination)) return null;
  if (typeof id !== "string" || !UUID.test(id)) return null;
  if (typeof includeJpeg !== "boolean") return null;
  return { paths: [...paths], destination, id, includeJpeg };
}

// True when a copy of these photos with this destination and JPEG choice is
// the held one again (it then keeps the held id).
export function sameCopy(held: CopyRecovery | null, paths: readonly string[], destination: string, includeJpeg: boolean): held is CopyRecovery {
  if (!held || held.destination !== destination || held.includeJpeg !== includeJpeg) return false;
  return held.paths.length === paths.length && held.paths.every((p, i) => p === paths[i]);
}
