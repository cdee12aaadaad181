// Which of the page's own dialogs are open. While one is, the window's
// shortcuts stay quiet (`anyOpen`). A new dialog adds its flag here.

import { useEffect, useMemo, useRef, useState } from "preact/hooks";

import type { Invoke } from "../commands";
import { HandoffDialog } from "../handoff/model";
import type { Messages } from "../messages";
import { ONBOARDING_KEY } from "../settings/dialogs";
import { readItem, writeItem, type StorageLike } from "./storage";

export interface Dialogs {
  aboutOpen: boolean;
  welcomeOpen: boolean;
  prefsOpen: boolean;
  metaOpen: boolean;
  setAboutOpen: (on: boolean) => void;
  setPrefsOpen: (on: boolean) => void;
  setMetaOpen: (on: boolean) => void;
  // The first-run dialog is done for good.
  finishWelcome: () => void;
  // "Open in…": open while it holds a request.
  handoff: HandoffDialog;
  // The metadata dialog's leave to update metadata inside JPEG, TIFF and DNG
  // photos: kept while the page lives (never stored), so that the hand-off
  // writes there too once the user allowed it.
  embeddedConsent: boolean;
  setEmbeddedConsent: (on: boolean) => void;
  anyOpen: { readonly current: boolean };
}

export function useDialogs(
  storage: StorageLike,
  deps: { invoke: Invoke; t: Messages; before: () => Promise<void>; reportError: (text: string) => void },
): Dialogs {
  const depsRef = useRef(deps);
  depsRef.current = deps;
  const [embeddedConsent, setEmbeddedConsent] = useState(false);
  const consentRef = useRef(embeddedConsent);
  consentRef.current = embeddedConsent;
  const handoff = useMemo(
    () =>
      new HandoffDialog({
        invoke: (cmd, args) => depsRef.current.invoke(cmd, args),
        before: () => depsRef.current.before(),
        text: () => depsRef.current.t,
        reportError: (text) => depsRef.current.reportError(text),
        embeddedConsent: () => consentRef.current,
      }),
    [],
  );
  const [handoffOpen, setHandoffOpen] = useState(false);
  useEffect(() => handoff.subscribe(() => setHandoffOpen(handoff.isOpen)), [handoff]);
  const [aboutOpen, setAboutOpen] = useState(false);
  const [welcomeOpen, setWelcomeOpen] = useState(() => readItem(storage, ONBOARDING_KEY) !== "done");
  const [prefsOpen, setPrefsOpen] = useState(false);
  const [metaOpen, setMetaOpen] = useState(false);
  const anyOpen = useRef(false);
  anyOpen.current = aboutOpen || welcomeOpen || prefsOpen || metaOpen || handoffOpen || handoff.isOpen;
  // Escape closes About, then Preferences, as it closes the Preview; a key
  // the dialog used itself (the shortcut editor's capture) is left alone.
  useEffect(() => {
    if (!aboutOpen && !prefsOpen) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      e.preventDefault();
      if (aboutOpen) setAboutOpen(false);
      else setPrefsOpen(false);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [aboutOpen, prefsOpen]);
  const finishWelcome = () => {
    writeItem(storage, ONBOARDING_KEY, "done");
    setWelcomeOpen(false);
  };
  const keepConsent = (on: boolean) => {
    consentRef.current = on;
    setEmbeddedConsent(on);
  };
  return {
    aboutOpen,
    welcomeOpen,
    prefsOpen,
    metaOpen,
    setAboutOpen,
    setPrefsOpen,
    setMetaOpen,
    finishWelcome,
    handoff,
    embeddedConsent,
    setEmbeddedConsent: keepConsent,
    anyOpen,
  };
}
