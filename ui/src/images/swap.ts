// The picture a view shows while the next one is made and decoded. The one
// on screen stays until the next is decoded, so a step shows the new photo
// in the frame after its decode and never an empty frame between the two.
// With nothing to show for the next photo yet, the old one stays a moment
// and then gives way (a photo not made yet is not passed off as another).

export type Cancel = () => void;

export class PictureSwap {
  private wanted: string;
  private cancelWait: Cancel | null = null;

  constructor(
    private shown: string,
    private readonly decode: (src: string) => Promise<unknown>,
    private readonly show: (src: string) => void,
    private readonly wait: (run: () => void, ms: number) => Cancel,
    readonly emptyAfterMs = 250,
  ) {
    this.wanted = shown;
  }

  // The picture now wanted, "" for none yet.
  want(src: string): void {
    if (src === this.wanted) return;
    this.wanted = src;
    this.cancelWait?.();
    this.cancelWait = null;
    if (src === this.shown) return;
    if (!src) {
      this.cancelWait = this.wait(() => this.settle(""), this.emptyAfterMs);
      return;
    }
    if (!this.shown) {
      this.settle(src);
      return;
    }
    const done = () => this.settle(src);
    this.decode(src).then(done, done);
  }

  private settle(src: string): void {
    if (this.wanted !== src || this.shown === src) return;
    this.shown = src;
    this.show(src);
  }
}
