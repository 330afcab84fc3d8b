// Renders one signed-in screen as the shell would: with the API client over a fake
// fetch, the account, a fresh data cache and a router at the given address.
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { render } from '@testing-library/react';
import type { ReactElement } from 'react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { ApiClient } from '../api/client';
import type { MeResponse, User } from '../api/types';
import { ShellContext } from '../shell/context';
import { fakeFetch, type Handler } from './fakes';

export function meOf(user: Partial<User> = {}): MeResponse {
  return {
    user: { id: 1, username: 'admin', displayName: 'Plant Admin', role: 'admin', ...user },
    site: 'Riverside',
    runtime: {},
    writesEnabled: true,
    idle: { enabled: true, minutes: 30, own: false, siteEnabled: true, siteMinutes: 30, kiosk: false },
  };
}

export function renderScreen(
  element: ReactElement,
  routes: Record<string, Handler>,
  opts: { me?: MeResponse; path?: string; pattern?: string; onMe?: (m: MeResponse) => void; signOut?: () => Promise<void> } = {},
) {
  const f = fakeFetch({ 'GET /app/alarms': () => ({ status: 200, body: { alarms: [] } }), ...routes });
  const api = new ApiClient({ fetch: f.fetch });
  const queries = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const me = opts.me ?? meOf();
  const view = render(
    <ShellContext.Provider value={{ api, me, onMe: opts.onMe ?? (() => {}), signOut: opts.signOut ?? (async () => {}) }}>
      <QueryClientProvider client={queries}>
        <MemoryRouter initialEntries={[opts.path ?? '/']}>
          <Routes>
            <Route path={opts.pattern ?? '*'} element={element} />
            <Route path="*" element={<div>elsewhere</div>} />
          </Routes>
        </MemoryRouter>
      </QueryClientProvider>
    </ShellContext.Provider>,
  );
  return { ...f, api, queries, view };
}
