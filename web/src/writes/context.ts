// The session's write client, provided by the signed-in shell over its live channel.
import { createContext, useContext } from 'react';
import type { WriteClient } from './client';

export const WritesContext = createContext<WriteClient | null>(null);

export function useWrites(): WriteClient | null {
  return useContext(WritesContext);
}
