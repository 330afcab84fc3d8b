// The administration screens' addresses and menu entries, handed to the shell as they are.
// Each screen's code is loaded when it is first opened.
import { Route } from 'react-router';
import { lazyScreen } from '../shell/lazy';

const Backups = lazyScreen(() => import('./Backups'), 'Backups');
const Diagnostics = lazyScreen(() => import('./Diagnostics'), 'Diagnostics');
const Redundancy = lazyScreen(() => import('./Redundancy'), 'Redundancy');
const RemoteAccess = lazyScreen(() => import('./RemoteAccess'), 'RemoteAccess');
const Help = lazyScreen(() => import('./RuntimeSettings'), 'Help');
const RuntimeSettings = lazyScreen(() => import('./RuntimeSettings'), 'RuntimeSettings');
const SqlConnections = lazyScreen(() => import('./SqlConnections'), 'SqlConnections');
const Updates = lazyScreen(() => import('./Updates'), 'Updates');

export const ADMIN_NAV = [
  { to: '/admin/runtime-settings', label: 'Runtime settings' },
  { to: '/admin/backups', label: 'Backups' },
  { to: '/admin/updates', label: 'Updates' },
  { to: '/admin/sql', label: 'Outside databases' },
  { to: '/admin/system', label: 'System' },
  { to: '/admin/remote-access', label: 'Remote access' },
  { to: '/admin/redundancy', label: 'Redundancy' },
];

export const ADMIN_ROUTES = (
  <>
    <Route path="/admin/runtime-settings" element={<RuntimeSettings />} />
    <Route path="/admin/backups" element={<Backups />} />
    <Route path="/admin/updates" element={<Updates />} />
    <Route path="/admin/sql" element={<SqlConnections />} />
    <Route path="/admin/system" element={<Diagnostics />} />
    <Route path="/admin/remote-access" element={<RemoteAccess />} />
    <Route path="/admin/redundancy" element={<Redundancy />} />
  </>
);

export const HELP_ROUTE = <Route path="/help" element={<Help />} />;
