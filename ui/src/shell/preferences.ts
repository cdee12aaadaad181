// The user's preferences, each kept in web storage as soon as it changes:
// language, theme, shortcuts, auto-advance, the Preview's wheel, the start-up
// animation and the update channel.

import { useCallback, useEffect, useState } from "preact/hooks";

import { LANG_KEY, initialLanguage, resolveLanguage } from "../messages";
import { PREVIEW_SCROLL_KEY } from "../preview/facts";
import { STARTUP_ANIMATION_KEY } from "../settings/dialogs";
import { CHANNEL_KEY, effectiveChannel } from "../settings/updates";
import { AUTO_ADVANCE_KEY, SHORTCUTS_KEY, loadAutoAdvance, loadShortcuts, type ShortcutMap } from "../shortcuts";
import type { Channel } from "../wire";
import { readItem, writeItem, type StorageLike } from "./storage";

export interface Preferences {
  lang: string;
  setLang: (lang: string) => void;
  light: boolean;
  setLight: (on: boolean | ((on: boolean) => boolean)) => void;
  bindings: ShortcutMap;
  setBindings: (map: ShortcutMap) => void;
  autoAdvance: boolean;
  setAutoAdvance: (on: boolean) => void;
  wheelZoom: boolean;
  setWheelZoom: (on: boolean) => void;
  startupAnimation: boolean;
  setStartupAnimation: (on: boolean) => void;
  channel: Channel; // the stored one, else the one the version implies
  chooseChannel: (c: Channel) => void;
}

export function usePreferences(storage: StorageLike, version: string): Preferences {
  const [lang, setLang] = useState(() => initialLanguage(readItem(storage, LANG_KEY), navigator.language ?? ""));
  const [light, setLight] = useState(() => readItem(storage, "theme") === "light");
  const [bindings, setBindings] = useState<ShortcutMap>(() => loadShortcuts(readItem(storage, SHORTCUTS_KEY)));
  const [autoAdvance, setAutoAdvance] = useState(() => loadAutoAdvance(readItem(storage, AUTO_ADVANCE_KEY)));
  const [wheelZoom, setWheelZoom] = useState(() => readItem(storage, PREVIEW_SCROLL_KEY) === "zoom");
  const [startupAnimation, setStartupAnimation] = useState(() => readItem(storage, STARTUP_ANIMATION_KEY) !== "off");
  const [storedChannel, setStoredChannel] = useState(() => readItem(storage, CHANNEL_KEY));

  useEffect(() => {
    writeItem(storage, LANG_KEY, lang);
    document.documentElement.lang = resolveLanguage(lang);
  }, [lang]);
  useEffect(() => {
    document.documentElement.setAttribute("data-theme", light ? "light" : "dark");
    writeItem(storage, "theme", light ? "light" : "dark");
  }, [light]);
  useEffect(() => {
    writeItem(storage, SHORTCUTS_KEY, JSON.stringify(bindings));
  }, [bindings]);
  useEffect(() => writeItem(storage, AUTO_ADVANCE_KEY, autoAdvance ? "on" : "off"), [autoAdvance]);
  useEffect(() => writeItem(storage, PREVIEW_SCROLL_KEY, wheelZoom ? "zoom" : "navigate"), [wheelZoom]);
  useEffect(() => writeItem(storage, STARTUP_ANIMATION_KEY, startupAnimation ? "on" : "off"), [startupAnimation]);

  const channel = effectiveChannel(storedChannel, version);
  const chooseChannel = useCallback((c: Channel) => {
    writeItem(storage, CHANNEL_KEY, c);
    setStoredChannel(c);
  }, []);

  return {
    lang,
    setLang,
    light,
    setLight,
    bindings,
    setBindings,
    autoAdvance,
    setAutoAdvance,
    wheelZoom,
    setWheelZoom,
    startupAnimation,
    setStartupAnimation,
    channel,
    chooseChannel,
  };
}
