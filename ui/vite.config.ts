import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import preact from "@preact/preset-vite";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

import { BRAND_IMAGES } from "./src/brand";

const BRAND_DIR = fileURLToPath(new URL("../assets/brand/", import.meta.url));

// Renders the brand drawings to the page's PNG images with librsvg's
// rsvg-convert (Debian package librsvg2-bin) and adds them to the build under
// their fixed paths.
function brandImages(): Plugin {
  return {
    name: "kavro-brand-images",
    apply: "build",
    generateBundle() {
      for (const image of BRAND_IMAGES) {
        const args = ["-w", String(image.size), "-h", String(image.size)];
        if (image.stylesheet) args.push("-s", BRAND_DIR + image.stylesheet);
        if (image.background) args.push("-b", image.background);
        args.push(BRAND_DIR + image.source);
        const r = spawnSync("rsvg-convert", args, { maxBuffer: 64 << 20 });
        if (r.error || r.status !== 0 || r.stdout.length === 0) {
          const why = r.error ? r.error.message : new TextDecoder().decode(r.stderr);
          this.error(`rsvg-convert ${image.source} (install librsvg2-bin: scripts/setup): ${why}`);
        }
        this.emitFile({ type: "asset", fileName: image.url.slice(1), source: r.stdout });
      }
    },
  };
}

// The page is packaged into the program: hashed names under /assets/, one
// module script, one style sheet, no inline script or style, no inlined
// images (every file is served from the packaged table).
export default defineConfig({
  plugins: [preact(), brandImages()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    target: "es2022",
  },
  test: {
    include: ["tests/**/*.test.ts", "tests/**/*.test.tsx"],
    environment: "node",
  },
});
