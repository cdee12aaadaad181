import { useEffect, useRef, useState } from "preact/hooks";

import { resolveLanguage } from "../messages";
import type { Mark, Patch } from "../marks/store";
import { usePage } from "../shell/context";
import type { PhotoEntry } from "../types";
import { lastComponent } from "./Navigator";
import { PhotoImage } from "./PhotoImage";
import { ClassificationControls } from "./Toolbar";

export function sizeText(bytes: number): string {
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

export const INSPECTOR_WIDTH = 243;
export const INSPECTOR_MIN = 210;
export const INSPECTOR_MAX = 380;

// The panel sits at the window's right edge: dragging its left edge to the
// left widens it.
export function inspectorWidth(atPress: number, pressX: number, x: number): number {
  return Math.min(INSPECTOR_MAX, Math.max(INSPECTOR_MIN, atPress + pressX - x));
}

export function Inspector({
  photo,
  mark,
  revision,
  apply,
  undo,
  onClose,
}: {
  photo: PhotoEntry | null;
  mark: Mark | null;
  revision: number;
  apply: (patch: Patch) => void;
  undo: () => void;
  onClose: () => void;
}) {
  const { invoke, lang, t } = usePage();
  const [signature, setSignature] = useState("");
  const [width, setWidth] = useState(INSPECTOR_WIDTH);
  const resizing = useRef<{ pointer: number; x: number; width: number } | null>(null);
  const path = photo?.path ?? "";
  useEffect(() => {
    setSignature("");
    if (!path) return;
    let current = true;
    invoke("identify_photo", { path }).then(
      (d) => {
        if (current && typeof d?.signature === "string") setSignature(d.signature);
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [path, revision]);

  let modified = "";
  if (photo) {
    try {
      modified = new Date(photo.modified * 1000).toLocaleDateString(resolveLanguage(lang));
    } catch {
      modified = new Date(photo.modified * 1000).toLocaleDateString();
    }
  }

  return (
    <aside class="inspector" style={{ width: `${width}px` }}>
      <div
        class="inspector-resizer"
        role="separator"
        aria-orientation="vertical"
        aria-label={t.details}
        onPointerDown={(e) => {
          (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
          resizing.current = { pointer: e.pointerId, x: e.clientX, width };
        }}
        onPointerMove={(e) => {
          const r = resizing.current;
          if (r && r.pointer === e.pointerId) setWidth(inspectorWidth(r.width, r.x, e.clientX));
        }}
        onPointerUp={() => (resizing.current = null)}
        onPointerCancel={() => (resizing.current = null)}
      />
      <div class="inspector-head">
        <h3>{t.details}</h3>
        <button type="button" title={t.close} aria-label={t.close} onClick={onClose}>
          ×
        </button>
      </div>
      {photo && mark ? (
        <>
          <div class="inspector-image">
            <PhotoImage path={photo.path} size={400} revision={revision} unavailable={t.unavailable} />
          </div>
          <p class="inspector-name">{photo.name}</p>
          <dl>
            <dt>{t.size}</dt>
            <dd>{sizeText(photo.bytes)}</dd>
            {signature ? (
              <>
                <dt>{t.signature}</dt>
                <dd>{signature}</dd>
              </>
            ) : null}
            {photo.companions && photo.companions.length > 0 ? (
              <>
                <dt>{t.pair}</dt>
                <dd>{photo.companions.map(lastComponent).join(", ")}</dd>
              </>
            ) : null}
            <dt>{t.date}</dt>
            <dd>{modified}</dd>
          </dl>
          <ClassificationControls mark={mark} apply={apply} />
        </>
      ) : (
        <p>{t.noSelection}</p>
      )}
      <div class="metadata-note">
        <span class="shield" aria-hidden="true">
          ⛨
        </span>
        <strong>{t.metadata}</strong>
        <p>{t.metadataInfo}</p>
      </div>
      <button type="button" onClick={undo}>
        ↶ {t.undo}
      </button>
    </aside>
  );
}
