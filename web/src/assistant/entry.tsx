// The assistant's places in the shell: the header button for people who may use it, its
// screen, and the administrators' settings.
import { useQuery } from '@tanstack/react-query';
import { NavLink, Route } from 'react-router';
import { aiApi } from '../api/assistant';
import { useShell } from '../shell/context';
import { lazyScreen } from '../shell/lazy';
import './assistant.css';

// The screens' code is loaded when they are first opened.
const Assistant = lazyScreen(() => import('./Assistant'), 'Assistant');
const AssistantSettings = lazyScreen(() => import('./AssistantSettings'), 'AssistantSettings');

export { ASSISTANT_NAV, ASSISTANT_NAV_GROUP } from './place';

export const ASSISTANT_ROUTE = <Route path="/assistant" element={<Assistant />} />;
export const ASSISTANT_ADMIN_ROUTE = <Route path="/admin/assistant" element={<AssistantSettings />} />;

export function AssistantButton() {
  const { api } = useShell();
  const status = useQuery({ queryKey: ['ai', 'status'], queryFn: () => aiApi.status(api), staleTime: 60_000 });
  if (!status.data?.available) return null;
  return (
    <NavLink to="/assistant" className={({ isActive }) => (isActive ? 'topbar__ai topbar__ai--on' : 'topbar__ai')}>
      Kelvanor AI
    </NavLink>
  );
}
