// The three packaged images of the page. The page build renders them from the
// drawings in assets/brand/ (see vite.config.ts) and serves them at these
// paths; every one is shown with the product name as its alternative text.

export const BRAND_ALT = "KAVRO Sorvin";

export const ICON_URL = "/assets/icon-128-CN9LXJXk.png";
export const LOGO_DARK_URL = "/assets/logo-dark-BQPCqqmv.png";
export const LOGO_LIGHT_URL = "/assets/logo-light-DKtro18c.png";

// The logo of a theme: drawn on a light background for the light theme,
// transparent for the dark one.
export function logoUrl(light: boolean): string {
  return light ? LOGO_LIGHT_URL : LOGO_DARK_URL;
}

export interface BrandImage {
  url: string;
  source: string; // file in assets/brand/
  size: number; // square, in pixels
  stylesheet?: string; // file in assets/brand/, applied over the drawing
  background?: string; // an opaque background colour
}

export const BRAND_IMAGES: readonly BrandImage[] = [
  { url: ICON_URL, source: "emblem.svg", size: 128 },
  { url: LOGO_DARK_URL, source: "logo.svg", size: 600 },
  { url: LOGO_LIGHT_URL, source: "logo.svg", size: 600, stylesheet: "logo-light.css", background: "#f2f3f5" },
];
