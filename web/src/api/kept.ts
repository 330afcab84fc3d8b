// The last answer of each of several queries, kept while the next loads. useQueries does
// not carry placeholder data across a change of key (a moved period), so a chart reading
// its answers would blank for every reload. An error replaces the kept answer; a key that
// is gone is forgotten.
import { useRef } from 'react';

export interface Answered<T> {
  data?: T;
  isError: boolean;
}

export function useKeptAnswers<T>(results: Answered<T>[], keys: string[]): (T | undefined)[] {
  const kept = useRef(new Map<string, T>());
  const out = results.map((r, i) => {
    if (r.data !== undefined) kept.current.set(keys[i], r.data);
    return r.data ?? (r.isError ? undefined : kept.current.get(keys[i]));
  });
  for (const k of [...kept.current.keys()]) if (!keys.includes(k)) kept.current.delete(k);
  return out;
}
