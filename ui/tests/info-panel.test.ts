import { describe, expect, it } from "vitest";

import { INSPECTOR_WIDTH, inspectorWidth, sizeText } from "../src/components/InfoPanel";

describe("inspector", () => {
  it.each([
    [0, 243],
    [-50, 293],
    [-500, 380],
    [100, 210],
  ])("a drag of %d px gives %d px", (dx, width) => {
    expect(inspectorWidth(INSPECTOR_WIDTH, 1000, 1000 + dx)).toBe(width);
  });

  it("file size in MB with one decimal", () => {
    expect(sizeText(25_165_824)).toBe("24.0 MB");
  });
});
