// The plant's machines and tags for the pickers of the administrators' forms, from the
// live snapshot (every tag with its machine).
import { useQuery } from '@tanstack/react-query';
import { useShell } from '../shell/context';

export interface TagChoice {
  id: number;
  machine: string;
  tag: string;
  unit: string;
}

export interface MachineChoice {
  id: number;
  name: string;
}

export function usePlant() {
  const { api } = useShell();
  return useQuery({
    queryKey: ['plant'],
    queryFn: async () => {
      const snap = await api.liveSnapshot();
      const tags: TagChoice[] = (snap.values ?? [])
        .map((v) => ({ id: v.tagId, machine: v.machine, tag: v.tag, unit: v.u ?? '' }))
        .sort((a, b) => a.machine.localeCompare(b.machine) || a.tag.localeCompare(b.tag));
      const machines: MachineChoice[] = (snap.machines ?? [])
        .map((m) => ({ id: m.machineId, name: m.machine }))
        .sort((a, b) => a.name.localeCompare(b.name));
      return { tags, machines };
    },
    staleTime: 60_000,
  });
}

export const tagLabel = (t: TagChoice) => `${t.machine} · ${t.tag}${t.unit ? ` (${t.unit})` : ''}`;
