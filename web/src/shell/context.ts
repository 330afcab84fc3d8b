// What every signed-in screen reaches: the API client, who is signed in, the way to
// hand an updated account back to the shell, and the one sign-out.
import { createContext, useContext } from 'react';
import type { ApiClient } from '../api/client';
import type { MeResponse } from '../api/types';

export interface ShellValue {
  api: ApiClient;
  me: MeResponse;
  onMe: (me: MeResponse) => void;
  // Signs out: the sign-in page once the server has ended the session, else the shell
  // says why it could not.
  signOut: () => Promise<void>;
}

export const ShellContext = createContext<ShellValue | null>(null);

export function useShell(): ShellValue {
  const v = useContext(ShellContext);
  if (!v) throw new Error('useShell outside the signed-in shell');
  return v;
}

const RANK: Record<string, number> = { viewer: 0, user: 1, supervisor: 2, admin: 3 };

export function roleRank(role: string): number {
  return RANK[role] ?? 0;
}

export const isAdmin = (me: MeResponse) => me.user.role === 'admin';
