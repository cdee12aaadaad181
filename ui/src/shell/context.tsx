// What every part of the page reads without having it passed down: the
// command call, the texts of the chosen language and the two page-wide
// loaders. The shell provides it once; components call usePage().

import { createContext } from "preact";
import { useContext } from "preact/hooks";

import type { Invoke } from "../host-bridge";
import type { ImageLoader } from "../images/loader";
import type { Messages } from "../messages";
import type { MetadataLoader } from "../metadata-loader";

export interface PageServices {
  invoke: Invoke;
  t: Messages;
  lang: string; // the chosen language id, for number and date formats
  loader: ImageLoader;
  metadata: MetadataLoader;
}

const PageContext = createContext<PageServices | null>(null);

export const PageProvider = PageContext.Provider;

export function usePage(): PageServices {
  const services = useContext(PageContext);
  if (!services) throw new Error("usePage outside the page shell");
  return services;
}
