// The full-window Preview: whether it is open, compare mode and its
// reference, and the view commands (zoom, fit, actual size) sent to it.
// The state comes first (folders close the Preview); the actions need the
// filtered list (usePreview).

import { useState } from "preact/hooks";

import type { PreviewCommand } from "../components/PreviewView";
import { toggleCompare as compareToggle } from "../preview/facts";
import { selectedInOrder, type SelectionState } from "../selection";
import type { PhotoEntry } from "../wire";

export interface PreviewState {
  previewOpen: boolean;
  setPreviewOpen: (next: boolean | ((open: boolean) => boolean)) => void;
  compare: boolean;
  reference: string;
  command: PreviewCommand;
  // Sends a view command to the open Preview.
  issue: (action: PreviewCommand["action"]) => void;
  closePreview: () => void;
  setCompare: (on: boolean) => void;
  setReference: (path: string) => void;
}

export function usePreviewState(): PreviewState {
  const [previewOpen, setPreviewOpen] = useState(false);
  const [compare, setCompare] = useState(false);
  const [reference, setReference] = useState("");
  const [command, setCommand] = useState<PreviewCommand>({ action: "", nonce: 0 });
  const issue = (action: PreviewCommand["action"]) => setCommand((c) => ({ action, nonce: c.nonce + 1 }));
  const closePreview = () => setPreviewOpen(false);
  return { previewOpen, setPreviewOpen, compare, reference, command, issue, closePreview, setCompare, setReference };
}

export interface Preview extends PreviewState {
  // Open, and its focused photo is in the active folder.
  shown: boolean;
  openPreview: () => void;
  toggleCompare: () => void;
  // Escape: closes the Preview and leaves full screen.
  escape: () => void;
}

export function usePreview(
  state: PreviewState,
  deps: {
    photos: readonly PhotoEntry[];
    filteredPaths: string[];
    sel: SelectionState;
    select: (path: string) => void;
    fullscreen: boolean;
    toggleFullscreen: () => Promise<void>;
  },
): Preview {
  const { previewOpen, setPreviewOpen, compare, reference, setCompare, setReference } = state;
  const { photos, filteredPaths, sel, select, fullscreen, toggleFullscreen } = deps;
  const shown = previewOpen && photos.some((p) => p.path === sel.focus);
  const toggleCompare = () => {
    const r = compareToggle(filteredPaths, selectedInOrder(sel, filteredPaths), sel.focus, compare, reference);
    if (!r) return;
    if (r.focus) select(r.focus);
    setReference(r.reference);
    setCompare(r.compare);
    setPreviewOpen(true);
  };
  const escape = () => {
    if (!previewOpen) return;
    setPreviewOpen(false);
    if (fullscreen) void toggleFullscreen();
  };
  return { ...state, shown, openPreview: () => setPreviewOpen(true), toggleCompare, escape };
}
