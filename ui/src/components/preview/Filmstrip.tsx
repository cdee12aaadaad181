import { useEffect, useRef, useState } from "preact/hooks";

import { markOf } from "../../marks/store";
import { FILM_EXTENT, filmWindow, scrollToItem } from "../../preview/facts";
import { usePage } from "../../shell/context";
import type { Mark, PhotoEntry } from "../../wire";
import { Icon, Stars } from "../Icon";
import { PhotoImage } from "../PhotoImage";

// The Preview's strip of the listed photos: only the items in view (and a
// few around them) are rendered, and the focused one is scrolled into view.
export function Filmstrip({
  photos,
  focus,
  marks,
  revision,
  select,
}: {
  photos: readonly PhotoEntry[];
  focus: string;
  marks: ReadonlyMap<string, Mark>;
  revision: number;
  select: (path: string) => void;
}) {
  const { t } = usePage();
  const scroller = useRef<HTMLDivElement>(null);
  const [top, setTop] = useState(0);
  const [height, setHeight] = useState(600);
  const index = photos.findIndex((p) => p.path === focus);
  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    setHeight(el.clientHeight || 600);
    const next = scrollToItem(el.scrollTop, el.clientHeight || 600, index);
    if (next !== el.scrollTop) el.scrollTop = next;
    setTop(el.scrollTop);
  }, [index]);
  const [first, last] = filmWindow(top, height, photos.length);
  return (
    <div class="filmstrip">
      <h4>{t.filmstrip}</h4>
      <div
        class="film-scroll"
        ref={scroller}
        onScroll={(e) => {
          const el = e.currentTarget as HTMLDivElement;
          setTop(el.scrollTop);
          setHeight(el.clientHeight || 600);
        }}
      >
        <div style={{ position: "relative", height: `${photos.length * FILM_EXTENT}px` }}>
          {photos.slice(first, last).map((p, i) => {
            const mark = markOf(marks, p.path);
            const active = p.path === focus;
            return (
              <div
                key={p.path}
                class={active ? "film-item active" : "film-item"}
                role="button"
                tabIndex={0}
                aria-label={p.name}
                aria-pressed={active}
                style={{ position: "absolute", top: `${(first + i) * FILM_EXTENT}px`, height: "108px", left: 0, right: 0 }}
                onClick={() => select(p.path)}
              >
                <div class="film-photo">
                  <PhotoImage path={p.path} size={400} revision={revision} unavailable="" />
                  {mark.pick !== 0 ? (
                    <span class={mark.pick > 0 ? "film-pick accepted" : "film-pick rejected"}>
                      <Icon name={mark.pick > 0 ? "check" : "cross"} size={10} />
                    </span>
                  ) : null}
                </div>
                <span class="film-name" title={p.name}>
                  {p.name}
                </span>
                <span class="film-rating">
                  <Stars rating={mark.rating} size={8} />
                  <span class="film-label" style={{ background: mark.label === "none" ? "transparent" : mark.label }} />
                </span>
              </div>
            );
          })}
        </div>
      </div>
    </div>
  );
}
