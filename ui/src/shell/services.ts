// The page-wide services behind the page context: the command call, the
// image and metadata loaders, and the texts of the chosen language.

import { useCallback, useMemo } from "preact/hooks";

import { assetUrl, type ArgsOf, type CommandName, type HostBridge, type Invoke, type ReplyOf } from "../host-bridge";
import { ImageLoader } from "../images/loader";
import { messagesFor } from "../messages";
import { MetadataLoader } from "../metadata-loader";
import type { PageServices } from "./context";

// Calls the core through the bridge; without a host every call rejects.
export function useInvoke(bridge: HostBridge | null): Invoke {
  return useCallback(
    <K extends CommandName>(cmd: K, args: ArgsOf<K>): Promise<ReplyOf<K>> =>
      bridge ? bridge.invoke(cmd, args) : Promise.reject("No host"),
    [bridge],
  );
}

// One image loader and one metadata loader for the whole page.
export function useLoaders(invoke: Invoke): { loader: ImageLoader; metadata: MetadataLoader } {
  const loader = useMemo(() => new ImageLoader(invoke, assetUrl), []);
  const metadata = useMemo(() => new MetadataLoader(invoke), []);
  return { loader, metadata };
}

// The context value; a new one only when the language changes, so that
// components reading it render again only then.
export function usePageServices(invoke: Invoke, lang: string, loaders: { loader: ImageLoader; metadata: MetadataLoader }): PageServices {
  const { loader, metadata } = loaders;
  return useMemo(() => ({ invoke, t: messagesFor(lang), lang, loader, metadata }), [invoke, lang, loader, metadata]);
}
