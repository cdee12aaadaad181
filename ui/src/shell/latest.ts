import { useRef } from "preact/hooks";

// A ref holding the value of the latest render: for handlers registered once
// (window listeners, menus, controllers) that must see current state.
export function useLatest<T>(value: T): { readonly current: T } {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}
