// The administration screens' addresses and menu entries, handed to the shell as they are.
import { Route } from 'react-router';
import { Backups } from './Backups';
import { Diagnostics } from './Diagnostics';
import { Redundancy } from './Redundancy';
import { RemoteAccess } from './RemoteAccess';
import { Help, RuntimeSettings } from './RuntimeSettings';
import { SqlConnections } from './SqlConnections';
import { Updates } from './Updates';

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
