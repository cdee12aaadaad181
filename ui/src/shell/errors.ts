// The page's error banner: one text at a time, the latest failure, and
// whether it was a failed save of classifications.

import { useCallback, useState } from "preact/hooks";

import { errorText } from "../errors";

export interface ErrorBannerState {
  error: string;
  saveFailed: boolean;
  setError: (text: string) => void;
  reportError: (e: unknown) => void;
  reportSaveError: (e: unknown) => void;
}

export function useErrorBanner(): ErrorBannerState {
  const [state, setState] = useState({ error: "", saveFailed: false });
  const setError = useCallback((text: string) => setState({ error: text, saveFailed: false }), []);
  const reportError = useCallback((e: unknown) => setState({ error: errorText(e), saveFailed: false }), []);
  const reportSaveError = useCallback((e: unknown) => setState({ error: errorText(e), saveFailed: true }), []);
  return { ...state, setError, reportError, reportSaveError };
}
