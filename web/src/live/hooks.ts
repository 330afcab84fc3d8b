import { useCallback, useSyncExternalStore } from 'react';
import type { TagValue, ValueStore } from './store';

// The current value of one tag; the calling component re-renders only when that tag changes.
export function useTagValue(store: ValueStore, id: number): TagValue | undefined {
  const subscribe = useCallback((cb: () => void) => store.subscribe(id, cb), [store, id]);
  const get = useCallback(() => store.get(id), [store, id]);
  return useSyncExternalStore(subscribe, get, get);
}
