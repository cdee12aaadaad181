// The page's error banner: one text at a time, the latest failure.

import { useCallback, useState } from "preact/hooks";

import { errorText } from "../errors";

export interface ErrorBannerState {
  error: string;
  setError: (text: string) => void;
  reportError: (e: unknown) => void;
}

export function useErrorBanner(): ErrorBannerState {
  const [error, setError] = useState("");
  const reportError = useCallback((e: unknown) => setError(errorText(e)), []);
  return { error, setError, reportError };
}
