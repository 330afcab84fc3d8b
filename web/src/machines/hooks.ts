// The server's protocol list as cached data: it changes only with the program, so every
// screen that names or configures a protocol shares one read for five minutes.
import { useQuery } from '@tanstack/react-query';
import type { ApiClient } from '../api/client';
import { machinesApi } from '../api/machines';

export function useProtocols(api: ApiClient) {
  return useQuery({ queryKey: ['protocols'], queryFn: () => machinesApi.protocols(api), staleTime: 300_000 });
}
