import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";

import { markOf } from "../marks/store";
import { columnsFor, rowHeightFor, scrollForRow, visibleRows, type Modifiers } from "../selection";
import { devicePixelRatio, sharpSize, shownEdge } from "../preview/zoom";
import { usePage } from "../shell/context";
import type { DragOut } from "../transfer/drag-out";
import type { Mark, PhotoEntry, PhotoMetadata } from "../wire";
import { SheetCard } from "./PhotoCard";

const INSET = 14;
// A card's padding and border on its left and right (the style sheet's).
const CARD_SIDES = 2 * 5 + 2 * 1;

export interface ScrollRequest {
  index: number; // position in the filtered list
  serial: number;
}

export function ContactSheet({
  photos,
  marks,
  selection,
  thumb,
  revision,
  loading,
  onMetadata,
  scrollRequest,
  onColumns,
  onSelect,
  onPreview,
  drag,
  startAt = 0,
  onScrolled,
}: {
  photos: readonly PhotoEntry[];
  marks: ReadonlyMap<string, Mark>;
  selection: ReadonlySet<string>;
  thumb: number;
  revision: number;
  loading: boolean;
  onMetadata: (path: string, meta: PhotoMetadata) => void;
  scrollRequest: ScrollRequest | null;
  // The columns and the whole rows the view shows.
  onColumns: (columns: number, rows: number) => void;
  onSelect: (path: string, mods: Modifiers) => void;
  onPreview: (path: string) => void;
  drag?: Pick<DragOut, "start" | "click">;
  // Where the sheet starts when shown (a tab the user comes back to), and
  // where it was scrolled to since.
  startAt?: number;
  onScrolled?: (top: number) => void;
}) {
  const { t } = usePage();
  const scroller = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(800);
  const [viewHeight, setViewHeight] = useState(600);
  // The element whose size the sheet was laid out for (none before the
  // first measure).
  const [measured, setMeasured] = useState<HTMLDivElement | null>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const start = useRef(startAt);
  // The cards' callbacks keep their identity and call the latest ones given.
  const live = useRef({ onSelect, onPreview, onMetadata, drag });
  live.current = { onSelect, onPreview, onMetadata, drag };
  const calls = useMemo(
    () => ({
      onSelect: (path: string, mods: Modifiers) => live.current.onSelect(path, mods),
      onPreview: (path: string) => live.current.onPreview(path),
      onMetadata: (path: string, meta: PhotoMetadata) => live.current.onMetadata(path, meta),
      drag: {
        start: (...a: Parameters<DragOut["start"]>) => live.current.drag?.start(...a),
        click: (...a: Parameters<DragOut["click"]>) => live.current.drag?.click(...a),
      },
    }),
    [],
  );

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const observe = () => {
      setWidth(Math.max(0, el.clientWidth - 2 * INSET));
      setViewHeight(el.clientHeight);
      setMeasured(el);
    };
    observe();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(observe);
    ro.observe(el);
    return () => ro.disconnect();
  }, [loading, photos.length === 0]);

  // The place kept for this folder, once its rows are laid out for the
  // sheet's real width (a narrow sheet has more rows than the first guess).
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el || el !== measured || loading || photos.length === 0 || start.current <= 0) return;
    el.scrollTop = start.current;
    start.current = 0;
    setScrollTop(el.scrollTop);
  }, [loading, photos.length === 0, measured]);

  const columns = columnsFor(width, thumb);
  // The preview that covers the photo as the image frame shows it.
  const frameWidth = (width - (columns - 1) * 10) / columns - CARD_SIDES;
  const imageSize = sharpSize(shownEdge(frameWidth, thumb * 0.72), devicePixelRatio());
  const rowHeight = rowHeightFor(thumb);
  const rowCount = Math.ceil(photos.length / columns);
  const total = rowCount * rowHeight;

  const pageRows = Math.max(1, Math.floor(viewHeight / rowHeight));
  useEffect(() => onColumns(columns, pageRows), [columns, pageRows, onColumns]);

  // The rows drawn follow where the sheet really is: a shorter list (a new
  // folder, a filter) moves the scroll position without a scroll event, and
  // rows drawn for the old position would leave the sheet blank.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && el.scrollTop !== scrollTop) setScrollTop(el.scrollTop);
  });

  // Only requests made while this sheet is shown: one left from another
  // folder's sheet would move this one off the place it starts at.
  const shownSince = useRef(scrollRequest?.serial);
  useEffect(() => {
    const el = scroller.current;
    if (!el || !scrollRequest || scrollRequest.serial === shownSince.current) return;
    const row = Math.floor(scrollRequest.index / columns);
    const next = scrollForRow(row, rowHeight, el.scrollTop, el.clientHeight, INSET + total, INSET);
    if (next !== el.scrollTop) el.scrollTop = next;
  }, [scrollRequest?.serial]);

  if (loading) return <div class="contact"><p class="center-message">{t.loading}</p></div>;
  if (photos.length === 0) return <div class="contact"><p class="center-message">{t.noPhotos}</p></div>;

  const [first, last] = visibleRows(Math.max(0, scrollTop - INSET), viewHeight, rowHeight, rowCount);
  const rows = [];
  for (let r = first; r <= last; r++) {
    const items = photos.slice(r * columns, (r + 1) * columns);
    rows.push(
      <div
        key={r}
        class="photo-row"
        style={{
          position: "absolute",
          top: 0,
          left: 0,
          width: "100%",
          height: `${rowHeight}px`,
          transform: `translateY(${r * rowHeight}px)`,
          display: "grid",
          gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))`,
          columnGap: "10px",
        }}
      >
        {items.map((p) => (
          <div key={p.path} style={{ height: `${rowHeight - 10}px` }}>
            <SheetCard
              photo={p}
              mark={markOf(marks, p.path)}
              selected={selection.has(p.path)}
              height={thumb * 0.72}
              size={imageSize}
              revision={revision}
              onMetadata={calls.onMetadata}
              onSelect={calls.onSelect}
              onPreview={calls.onPreview}
              drag={calls.drag}
            />
          </div>
        ))}
      </div>,
    );
  }
  return (
    <div
      class="contact"
      ref={scroller}
      onScroll={(e) => {
        const top = (e.currentTarget as HTMLDivElement).scrollTop;
        setScrollTop(top);
        onScrolled?.(top);
      }}
    >
      <div style={{ position: "relative", height: `${total}px` }}>{rows}</div>
    </div>
  );
}
