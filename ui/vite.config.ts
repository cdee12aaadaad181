import preact from "@preact/preset-vite";
import { defineConfig } from "vitest/config";

// The page is packaged into the program: hashed names under /assets/, one
// module script, one style sheet, no inline script or style, no inlined
// images (every file is served from the packaged table).
export default defineConfig({
  plugins: [preact()],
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
