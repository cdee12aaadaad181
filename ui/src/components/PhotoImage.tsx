import { useEffect, useRef, useState } from "preact/hooks";

import { defaultPriority } from "../images/loader";
import { PictureSwap } from "../images/swap";

import type { Messages } from "../messages";
import { CARD_SIZE, sharpStep } from "../preview/zoom";
import { usePage } from "../shell/context";
import { Icon } from "./Icon";

export interface ImageFailure {
  code?: string;
  details?: string;
}

// The failure text chosen by the failure's code.
export function failureText(t: Messages, failure: ImageFailure): string {
  if (failure.code === "SOURCE_UNAVAILABLE") return t.sourceUnavailable;
  if (failure.code === "DECODER_TIMEOUT") return t.decoderTimeout;
  if (failure.code === NAME_UNREADABLE) return t.nameUnreadable;
  return t.unsupported;
}

// The page's own code for a file whose name is not UTF-8 (asked for by no
// command: its path cannot name it).
export const NAME_UNREADABLE = "NAME_UNREADABLE";

export function toFailure(error: unknown): ImageFailure {
  if (error && typeof error === "object") return error as ImageFailure;
  return { details: String(error) };
}

export function PhotoImage({
  path,
  size = 400,
  revision = 0,
  unavailable,
  fetchInfo,
  onInfo,
  onLoad,
  onFailure,
  stand,
  defer = false,
  nameUnreadable = false,
  holdPrevious = false,
  priority,
  keepStandIn = false,
}: {
  path: string;
  size?: number;
  revision?: number;
  unavailable: string;
  fetchInfo?: (path: string, size: number) => Promise<unknown>;
  onInfo?: (info: unknown) => void;
  onLoad?: (img: HTMLImageElement, standIn: boolean) => void;
  onFailure?: () => void;
  // Smaller sizes, the first already made shown until this one arrives.
  stand?: readonly number[];
  // Do not ask for this size yet (a held key passes this photo).
  defer?: boolean;
  nameUnreadable?: boolean;
  // The picture on screen stays until the next path's is decoded (a view
  // that steps from photo to photo).
  holdPrevious?: boolean;
  // The place in the image queue (by default the larger sizes first).
  priority?: number;
  // A failure of this size leaves a smaller one already shown on screen
  // (the caller then asks for that one), not the failure.
  keepStandIn?: boolean;
}) {
  const { loader, t } = usePage();
  // An image made before shows in the first frame, with no empty one first.
  const [url, setUrl] = useState(() => loader.peek(path, size, revision) ?? "");
  const [failure, setFailure] = useState<ImageFailure | null>(null);
  const [retry, setRetry] = useState(0);
  useEffect(() => {
    if (failure) onFailure?.();
  }, [failure]);

  useEffect(() => {
    if (nameUnreadable) {
      setUrl("");
      setFailure({ code: NAME_UNREADABLE });
      return;
    }
    const made = loader.peek(path, size, revision);
    setUrl(made ?? "");
    setFailure(null);
    if (defer && !made) return;
    const controller = new AbortController();
    loader.load(path, size, revision, { signal: controller.signal, priority: priority ?? defaultPriority(size) }).then(
      (u) => {
        if (controller.signal.aborted) return;
        setUrl(u);
        if (size > 400 && fetchInfo && onInfo) {
          fetchInfo(path, size).then(
            (info) => {
              if (!controller.signal.aborted) onInfo(info);
            },
            () => {},
          );
        }
      },
      (error) => {
        if (!controller.signal.aborted) setFailure(toFailure(error));
      },
    );
    return () => controller.abort();
  }, [loader, path, size, revision, retry, defer, nameUnreadable]);

  const standUrl = url ? "" : (stand?.map((s) => loader.peek(path, s, revision)).find(Boolean) ?? "");
  const wanted = url || standUrl;
  const [shown, setShown] = useState(wanted);
  const swap = useRef<PictureSwap | null>(null);
  if (holdPrevious) {
    swap.current ??= new PictureSwap(wanted, decodeImage, setShown, (run, ms) => {
      const timer = setTimeout(run, ms);
      return () => clearTimeout(timer);
    });
  }
  useEffect(() => swap.current?.want(wanted), [wanted]);
  const src = holdPrevious ? shown : wanted;

  if (failure && !(keepStandIn && standUrl)) {
    const text = failureText(t, failure);
    return (
      <div class="unavailable" title={text}>
        <Icon name="ban" size={18} class="unavailable-icon" />
        <small>{unavailable}</small>
        <small>{text}</small>
        {failure.code === NAME_UNREADABLE ? null : (
        <button
          type="button"
          title={t.retry}
          onClick={(e) => {
            e.stopPropagation();
            setRetry((n) => n + 1);
          }}
        >
          <Icon name="refresh" size={11} /> {t.retry}
        </button>
        )}
        {failure.details ? (
          <details onClick={(e) => e.stopPropagation()}>
            <summary>{t.technicalDetails}</summary>
            {failure.details}
          </details>
        ) : null}
      </div>
    );
  }
  if (!src) return <div class="skeleton" />;
  // Anything but this photo's wanted size (a smaller one, or the photo
  // before while this one is decoded) is a stand-in.
  const standIn = src !== url;
  return (
    <img
      class={standIn ? "stand-in" : undefined}
      src={src}
      alt=""
      draggable={false}
      onLoad={(e) => onLoad?.(e.currentTarget as HTMLImageElement, standIn)}
      onError={() => {
        if (standIn) return;
        loader.forget(path, size, revision);
        setUrl("");
        setFailure({ code: "CACHE_UNAVAILABLE" });
      }}
    />
  );
}

// Decodes an image off screen; the page then draws it from the decoded copy.
function decodeImage(src: string): Promise<unknown> {
  const img = new Image();
  img.src = src;
  return typeof img.decode === "function" ? img.decode() : Promise.resolve();
}

const CARD_STAND = [CARD_SIZE];

// A picture that may be sharper than the card size (a card on a scaled
// screen, the information panel): the card size first, then the sharper
// one at a low priority, and the card size again if the sharper one cannot
// be made. The props to pass to PhotoImage.
export function useSharpStep(path: string, revision: number, size: number) {
  const key = `${revision}:${path}`;
  const [shownFor, setShownFor] = useState("");
  const [failedFor, setFailedFor] = useState("");
  const step = sharpStep(size, shownFor === key, failedFor === key);
  const larger = size > CARD_SIZE;
  return {
    size: step.size,
    priority: step.priority,
    stand: larger ? CARD_STAND : undefined,
    keepStandIn: larger,
    onLoad: (_img: HTMLImageElement, standIn: boolean) => {
      if (larger && !standIn) setShownFor(key);
    },
    onFailure: () => {
      if (step.size > CARD_SIZE) setFailedFor(key);
    },
  };
}
