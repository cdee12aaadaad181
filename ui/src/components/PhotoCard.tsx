import { memo } from "preact/compat";
import { useEffect, useState } from "preact/hooks";

import { captureDateText } from "../metadata-loader";
import { resolveLanguage, textFor } from "../messages";
import type { Modifiers } from "../selection";
import { usePage } from "../shell/context";
import type { DragOut } from "../transfer/drag-out";
import type { Mark, PhotoEntry, PhotoMetadata } from "../wire";
import { CARD_SIZE } from "../preview/zoom";
import { Icon, Stars } from "./Icon";
import { PhotoImage, useSharpStep } from "./PhotoImage";

export function fileKind(name: string): string {
  const dot = name.lastIndexOf(".");
  return (dot < 0 ? name : name.slice(dot + 1)).toUpperCase();
}

export function PhotoCard({
  photo,
  mark,
  selected,
  height,
  size = CARD_SIZE,
  revision,
  onSelect,
  onPreview,
  onMetadata,
  drag,
}: {
  photo: PhotoEntry;
  mark: Mark;
  selected: boolean;
  height: number;
  // The preview size that covers the image frame's device pixels; the card
  // size is shown first and stays until the larger one arrives.
  size?: number;
  revision: number;
  onSelect: (path: string, mods: Modifiers) => void;
  onPreview: (path: string) => void;
  onMetadata: (path: string, meta: PhotoMetadata) => void;
  drag?: Pick<DragOut, "start" | "click">;
}) {
  const { metadata, lang, t } = usePage();
  const [meta, setMeta] = useState<PhotoMetadata | null>(null);
  const sharp = useSharpStep(photo.path, revision, size);
  useEffect(() => {
    setMeta(null);
    if (photo.unreadableName) return; // no command can read it
    let current = true;
    metadata.load(photo.path, revision, 0).then(
      (m) => {
        if (!current) return;
        setMeta(m);
        onMetadata(photo.path, m);
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [metadata, photo.path, revision]);
  const captureText = photo.unreadableName ? t.noCapture : meta ? captureDateText(meta.capturedAt, resolveLanguage(lang)) || t.noCapture : "…";
  const classes = ["card", selected ? "selected" : "", mark.pick === -1 ? "rejected" : ""].filter(Boolean).join(" ");
  return (
    <div
      class={classes}
      role="button"
      tabIndex={0}
      aria-label={photo.name}
      data-path={photo.path}
      aria-pressed={selected}
      draggable={false}
      onMouseDown={(e) => drag?.start(photo.path, e)}
      onClickCapture={(e) => drag?.click(e)}
      onClick={(e) => onSelect(photo.path, { shift: e.shiftKey, meta: e.metaKey, ctrl: e.ctrlKey })}
      onDblClick={() => onPreview(photo.path)}
      onDragStart={(e) => e.preventDefault()}
      onContextMenu={(e) => e.preventDefault()}
    >
      <div class="image-frame" style={{ height: `${height}px` }}>
        <PhotoImage
          path={photo.path}
          {...sharp}
          revision={revision}
          unavailable={t.unavailable}
          nameUnreadable={photo.unreadableName}
        />
        <span class="file-kind">{fileKind(photo.name)}</span>
        {mark.pick === 1 ? (
          <span class="pick yes" title={t.accepted}>
            <Icon name="check" size={13} />
          </span>
        ) : mark.pick === -1 ? (
          <span class="pick no" title={t.rejected}>
            <Icon name="cross" size={13} />
          </span>
        ) : null}
      </div>
      <div class="card-caption">
        <span class="card-name" title={photo.name}>{photo.name}</span>
        <span
          class="color-dot"
          title={textFor(t, mark.label)}
          style={{ background: mark.label === "none" ? "transparent" : mark.label }}
        />
      </div>
      <div class="card-date" title={t.capturedAt}>{captureText}</div>
      <div class="card-bottom">
        <span class="card-rating">
          <Stars rating={mark.rating} />
        </span>
        <small>{mark.pick === 1 ? t.accepted : mark.pick === -1 ? t.rejected : ""}</small>
      </div>
    </div>
  );
}

type CardProps = Parameters<typeof PhotoCard>[0];

// A card drawn again only when what it shows changed: a key in a large
// folder then costs the cards it touches, not every card in view. The
// callbacks must keep their identity (the sheet passes stable ones).
export function sameCard(a: CardProps, b: CardProps): boolean {
  return (
    a.photo === b.photo &&
    a.selected === b.selected &&
    a.height === b.height &&
    a.size === b.size &&
    a.revision === b.revision &&
    a.mark.rating === b.mark.rating &&
    a.mark.label === b.mark.label &&
    a.mark.pick === b.mark.pick &&
    a.onSelect === b.onSelect &&
    a.onPreview === b.onPreview &&
    a.onMetadata === b.onMetadata &&
    a.drag === b.drag
  );
}
export const SheetCard = memo(PhotoCard, sameCard);
