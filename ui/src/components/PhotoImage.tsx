import { useEffect, useState } from "preact/hooks";

import type { Messages } from "../messages";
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
    loader.load(path, size, revision, { signal: controller.signal, priority: size > 400 ? 10 : 0 }).then(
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

  if (failure) {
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
  if (!url) {
    const standUrl = stand?.map((s) => loader.peek(path, s, revision)).find(Boolean);
    if (!standUrl) return <div class="skeleton" />;
    return <img class="stand-in" src={standUrl} alt="" draggable={false} onLoad={(e) => onLoad?.(e.currentTarget as HTMLImageElement, true)} />;
  }
  return (
    <img
      src={url}
      alt=""
      draggable={false}
      onLoad={(e) => onLoad?.(e.currentTarget as HTMLImageElement, false)}
      onError={() => {
        loader.forget(path, size, revision);
        setUrl("");
        setFailure({ code: "CACHE_UNAVAILABLE" });
      }}
    />
  );
}
