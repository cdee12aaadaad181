// Which of the page's own dialogs are open. While one is, the window's
// shortcuts stay quiet (`anyOpen`). A new dialog adds its flag here.

import { useRef, useState } from "preact/hooks";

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
  anyOpen: { readonly current: boolean };
}

export function useDialogs(storage: StorageLike): Dialogs {
  const [aboutOpen, setAboutOpen] = useState(false);
  const [welcomeOpen, setWelcomeOpen] = useState(() => readItem(storage, ONBOARDING_KEY) !== "done");
  const [prefsOpen, setPrefsOpen] = useState(false);
  const [metaOpen, setMetaOpen] = useState(false);
  const anyOpen = useRef(false);
  anyOpen.current = aboutOpen || welcomeOpen || prefsOpen || metaOpen;
  const finishWelcome = () => {
    writeItem(storage, ONBOARDING_KEY, "done");
    setWelcomeOpen(false);
  };
  return { aboutOpen, welcomeOpen, prefsOpen, metaOpen, setAboutOpen, setPrefsOpen, setMetaOpen, finishWelcome, anyOpen };
}
