// The two Node interfaces the page build's configuration uses.
declare module "node:child_process" {
  export function spawnSync(
    command: string,
    args: readonly string[],
    options?: { maxBuffer?: number },
  ): { status: number | null; stdout: Uint8Array; stderr: Uint8Array; error?: Error };
}
declare module "node:url" {
  export function fileURLToPath(url: string | URL): string;
}
