// The server's protocol list as cached data: it changes only with the program, so every
// screen that names or configures a protocol shares one read for five minutes.
import { useQuery } from '@tanstack/react-query';
import { useMemo } from 'react';
import type { ApiClient } from '../api/client';
import { machinesApi } from '../api/machines';
import { isAdmin, useShell } from '../shell/context';
import { typeShown } from './types';

export function useProtocols(api: ApiClient) {
  return useQuery({ queryKey: ['protocols'], queryFn: () => machinesApi.protocols(api), staleTime: 300_000 });
}

// A tag's type as its machine's protocol names it, by machine name. The machine list is
// the administrators'; for anyone else the types read as stored.
export function useTypeNames(): (machine: string, dataType: string) => string {
  const { api, me } = useShell();
  const list = useQuery({ queryKey: ['machines'], queryFn: () => machinesApi.list(api), staleTime: 60_000, enabled: isAdmin(me) });
  // Kept while the list is the same, so the maps are not rebuilt and memoised rows that
  // take these functions skip their render.
  return useMemo(() => {
    const byName = new Map((list.data ?? []).map((m) => [m.name, m]));
    return (machine: string, dataType: string) => typeShown(byName.get(machine), dataType);
  }, [list.data]);
}

interface TreeAnswer {
  lines: { machines: { name: string; enabled: boolean; tags: { id: number; dataType: string; writable: boolean }[] }[] }[];
}

// What the plant's tag tree says of a tag by its id: its type as its machine's protocol
// names it ('' while unknown), and whether a write can reach it (a tag the server counts
// writable, of an enabled machine).
export function useTagFacts(): { typeOf(tagId: number | null): string; canWrite(tagId: number): boolean } {
  const { api } = useShell();
  const typeName = useTypeNames();
  const tree = useQuery({ queryKey: ['tag-tree'], queryFn: () => api.get<TreeAnswer>('/admin/tagtree'), staleTime: 30_000 });
  const { data, isError } = tree;
  return useMemo(() => {
    const types = new Map<number, string>();
    const writable = new Map<number, boolean>();
    for (const l of data?.lines ?? [])
      for (const m of l.machines)
        for (const t of m.tags) {
          types.set(t.id, typeName(m.name, t.dataType));
          writable.set(t.id, t.writable && m.enabled);
        }
    // A tag the tree does not know (a server that does not answer it, or a tag newer than
    // the tree read) keeps its write: the server still refuses what it cannot write.
    return {
      typeOf: (tagId: number | null) => (tagId !== null ? (types.get(tagId) ?? '') : ''),
      canWrite: (tagId: number) => isError || (data !== undefined && (writable.get(tagId) ?? true)),
    };
  }, [data, isError, typeName]);
}
