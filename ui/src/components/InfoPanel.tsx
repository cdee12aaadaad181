import { useEffect, useState } from "preact/hooks";

import { resolveLanguage } from "../messages";
import type { Patch } from "../marks/store";
import { usePage } from "../shell/context";
import type { Mark, PhotoEntry } from "../wire";
import { lastComponent } from "./Navigator";
import { Icon } from "./Icon";
import { INSPECTOR, PaneResizer, dragSize } from "./PaneResizer";
import { devicePixelRatio, sharpSize, shownEdge } from "../preview/zoom";
import { PhotoImage, useSharpStep } from "./PhotoImage";
import { ClassificationControls } from "./Toolbar";

export function sizeText(bytes: number): string {
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

export const INSPECTOR_WIDTH = INSPECTOR.initial;
export const INSPECTOR_MIN = INSPECTOR.min;
export const INSPECTOR_MAX = INSPECTOR.max;

// The panel sits at the window's right edge: dragging its left edge to the
// left widens it.
export function inspectorWidth(atPress: number, pressX: number, x: number): number {
  return dragSize(atPress, pressX, x, -1, INSPECTOR_MIN, INSPECTOR_MAX);
}

// How many photos the panel's controls classify when that is not the shown
// photo alone (they classify the selection, as the keys do), 0 when it is:
// the panel then says so under the photo it shows.
export function selectionNote(selection: ReadonlySet<string>, shown: string): number {
  if (selection.size === 0 || (selection.size === 1 && selection.has(shown))) return 0;
  return selection.size;
}

// The photo's box in the panel: the panel's width less its border and
// padding, and the height the style sheet gives it.
const IMAGE_HEIGHT = 153;
function imageWidth(panelWidth: number): number {
  return panelWidth - 1 - 2 * 13;
}

export function Inspector({
  photo,
  mark,
  revision,
  selectedCount,
  apply,
  undo,
  onClose,
  width,
  setWidth,
  unsaved = false,
}: {
  photo: PhotoEntry | null;
  mark: Mark | null;
  revision: number;
  selectedCount: number; // how many selected photos the controls classify (0 when only the shown one), from selectionNote
  apply: (patch: Patch) => void;
  undo: () => void;
  onClose: () => void;
  width: number;
  setWidth: (n: number) => void;
  // This session saves no classification: the note says so instead.
  unsaved?: boolean;
}) {
  const { invoke, lang, t } = usePage();
  const [signature, setSignature] = useState("");
  const path = photo?.path ?? "";
  const sharp = useSharpStep(path, revision, sharpSize(shownEdge(imageWidth(width), IMAGE_HEIGHT), devicePixelRatio()));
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
    <>
    <PaneResizer size={width} setSize={setWidth} min={INSPECTOR_MIN} max={INSPECTOR_MAX} grows={-1} label={t.details} class="inspector-resizer" />
    <aside class="inspector" style={{ width: `${width}px` }}>
      <div class="inspector-head">
        <h3>{t.details}</h3>
        <button type="button" title={t.close} aria-label={t.close} onClick={onClose}>
          <Icon name="cross" />
        </button>
      </div>
      {photo && mark ? (
        <>
          <div class="inspector-image">
            <PhotoImage
              path={photo.path}
              {...sharp}
              revision={revision}
              unavailable={t.unavailable}
              nameUnreadable={photo.unreadableName}
            />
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
          {selectedCount > 0 ? (
            <p class="inspector-selection">
              {selectedCount === 1 ? t.onePhotoSelected : `${selectedCount} ${t.photos} ${t.selected}`}
            </p>
          ) : null}
          <ClassificationControls mark={mark} apply={apply} />
        </>
      ) : (
        <p>{t.noSelection}</p>
      )}
      <div class="metadata-note">
        <strong>
          <Icon name="shield" class="shield" /> {t.metadata}
        </strong>
        <p>{unsaved ? t.unsavedHint : t.metadataInfo}</p>
      </div>
      <button type="button" class="inspector-undo" onClick={undo}>
        <Icon name="undo" /> {t.undo}
      </button>
    </aside>
    </>
  );
}
