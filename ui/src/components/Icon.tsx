// The page's line icons, drawn inline so that no control depends on the
// glyphs of an installed font. 24 x 24 grid, 1.8 px strokes in the current
// text colour; `filled` fills the shape too (a set star).

function circle(cx: number, cy: number, r: number): string {
  return `M${cx - r} ${cy}a${r} ${r} 0 1 0 ${2 * r} 0a${r} ${r} 0 1 0 ${-2 * r} 0`;
}

const PANEL = "M5 4h14a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2z";

const PATHS = {
  folder: "M3 7.5A1.5 1.5 0 0 1 4.5 6H9l2 2h8.5A1.5 1.5 0 0 1 21 9.5v8a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z",
  folderOpen:
    "M3 17.5v-11A1.5 1.5 0 0 1 4.5 5H9l2 2h7a1.5 1.5 0 0 1 1.5 1.5V10M3 17.5l2.6-6.4A1.7 1.7 0 0 1 7.2 10h13.3a1 1 0 0 1 .9 1.4l-2.6 6.4a1.7 1.7 0 0 1-1.6 1.2H4.5A1.5 1.5 0 0 1 3 17.5z",
  drive: "M3 13.5h18V18a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1zM3 13.5 5.6 6h12.8l2.6 7.5M7 16.3h.01M15 16.3h3",
  star: "M12 3.5l2.6 5.3 5.9.9-4.3 4.1 1 5.8-5.2-2.7-5.2 2.7 1-5.8-4.3-4.1 5.9-.9z",
  chevron: "M9 6l6 6-6 6",
  chevronLeft: "M15 5l-7 7 7 7",
  chevronRight: "M9 5l7 7-7 7",
  check: "M5 12.5l4.5 4.5L19 7.5",
  cross: "M6.5 6.5l11 11M17.5 6.5l-11 11",
  plus: "M12 5v14M5 12h14",
  minus: "M5 12h14",
  sun: `${circle(12, 12, 4)}M12 2.5v2M12 19.5v2M2.5 12h2M19.5 12h2M5.3 5.3l1.4 1.4M17.3 17.3l1.4 1.4M5.3 18.7l1.4-1.4M17.3 6.7l1.4-1.4`,
  moon: "M20 14.5A8 8 0 1 1 9.5 4a6.5 6.5 0 0 0 10.5 10.5z",
  sliders: `M4 7h9M17 7h3M4 17h3M11 17h9${circle(15, 7, 2)}${circle(9, 17, 2)}`,
  refresh: "M19.5 12a7.5 7.5 0 1 1-2.2-5.3M19.5 4v4h-4",
  info: `${circle(12, 12, 9)}M12 11v5.5M12 7.6v.01`,
  shield: "M12 3l7 3v5.5c0 4.5-3 8-7 9.5-4-1.5-7-5-7-9.5V6zM9 12l2.2 2.2L15.5 10",
  search: `${circle(10.5, 10.5, 6.5)}M20 20l-4.8-4.8`,
  sort: "M8 20V4M4.5 7.5 8 4l3.5 3.5M16 4v16M12.5 16.5 16 20l3.5-3.5",
  undo: "M9 14 4 9l5-5M4 9h10.5a5.5 5.5 0 0 1 0 11H11",
  panelLeft: `${PANEL}M9 4v16`,
  panelRight: `${PANEL}M15 4v16`,
  compare: `${PANEL}M12 4v16`,
  fullscreen: "M4 9V4h5M20 9V4h-5M4 15v5h5M20 15v5h-5",
  ban: `${circle(12, 12, 9)}M5.7 5.7l12.6 12.6`,
  dot: circle(12, 12, 2.5),
} as const;

export type IconName = keyof typeof PATHS;

export function Icon({ name, size = 14, filled = false, class: extra }: { name: IconName; size?: number; filled?: boolean; class?: string }) {
  return (
    <svg
      class={extra ? `icon ${extra}` : "icon"}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill={filled ? "currentColor" : "none"}
      stroke="currentColor"
      stroke-width="1.8"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      <path d={PATHS[name]} />
    </svg>
  );
}

// Five stars for a rating 0..5; the set ones filled.
export function Stars({ rating, size = 10 }: { rating: number; size?: number }) {
  return (
    <>
      {[1, 2, 3, 4, 5].map((n) => (
        <Icon key={n} name="star" size={size} filled={rating >= n} class={rating >= n ? "star filled" : "star"} />
      ))}
    </>
  );
}
