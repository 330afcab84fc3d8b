// The operator runtime routes under /app.
import type { ApiClient } from '../api/client';
import type { AppPage, MachineTagMap, Navigation, SearchEntry } from './document';

const SLUG_OR_ID = /^[a-z0-9][a-z0-9-]{1,62}$|^[a-z]{2,4}_[A-Za-z0-9]{2,32}$/;
const MACHINE = /^[a-zA-Z0-9_-]{3,32}$/;

export function validPageRef(s: string): boolean {
  return SLUG_OR_ID.test(s);
}

export const runtimeApi = {
  navigation: (api: ApiClient, signal?: AbortSignal) => api.get<Navigation>('/app/navigation', { signal }),
  search: (api: ApiClient, signal?: AbortSignal) => api.get<SearchEntry[]>('/app/search', { signal }),
  page: (api: ApiClient, slug: string, signal?: AbortSignal) => {
    if (!validPageRef(slug)) return Promise.reject(new Error('This page does not exist or is not published.'));
    return api.get<AppPage>(`/app/pages/${encodeURIComponent(slug)}`, { signal });
  },
  machineTags: (api: ApiClient, name: string, signal?: AbortSignal) => {
    if (!MACHINE.test(name)) return Promise.reject(new Error('This machine is not on any of your pages.'));
    return api.get<MachineTagMap>(`/app/machines/${encodeURIComponent(name)}/tagmap`, { signal });
  },
};
