// Screenshots of the production-record and administration screens at 1280x800 against
// the mock server, for looking at them.
//
//   node e2e/screens-production.mjs [output folder, default /tmp/kel-screens-production]
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { launch, signIn } from './browser.mjs';
import { SEED_PASSWORD, startMockServer } from './mock-server.mjs';

const out = process.argv[2] ?? '/tmp/kel-screens-production';
await mkdir(out, { recursive: true });
const srv = await startMockServer({ seed: true });
const b = await launch({ width: 1280, height: 800 });
const { page } = b;
const shot = async (name) => {
  await page.waitForLoadState('networkidle');
  await page.screenshot({ path: path.join(out, `${name}.png`) });
};
try {
  await signIn(page, srv.url, { username: 'admin', password: SEED_PASSWORD });
  const go = async (to, name, after) => {
    await page.goto(`${srv.url}${to}`);
    await page.getByRole('banner').waitFor();
    await page.waitForTimeout(300);
    if (after) await after();
    await shot(name);
  };
  await go('/energy', 'energy');
  await go('/energy', 'energy-meters', () => page.getByRole('tab', { name: 'Meters' }).click());
  await go('/energy', 'energy-meter-dialog', async () => {
    await page.getByRole('tab', { name: 'Meters' }).click();
    await page.getByRole('button', { name: 'Main incomer' }).click();
  });
  await go('/energy', 'energy-tariffs', () => page.getByRole('tab', { name: 'Tariffs' }).click());
  await go('/oee', 'oee');
  await go('/oee', 'oee-machine', () => page.getByRole('button', { name: 'sim_01' }).click());
  await go('/oee', 'oee-setup', () => page.getByRole('tab', { name: 'Set-up' }).click());
  await go('/oee', 'oee-setup-dialog', async () => {
    await page.getByRole('tab', { name: 'Set-up' }).click();
    await page.getByRole('button', { name: 'Set up sim_01' }).click();
  });
  await go('/maintenance', 'maintenance');
  await go('/maintenance', 'maintenance-work-order', () => page.getByRole('button', { name: 'Coolant leak at the spindle' }).click());
  await go('/maintenance', 'maintenance-plans', () => page.getByRole('tab', { name: 'Plans' }).click());
  await go('/maintenance', 'maintenance-plan-dialog', async () => {
    await page.getByRole('tab', { name: 'Plans' }).click();
    await page.getByRole('button', { name: 'Grease the spindle' }).click();
  });
  await go('/maintenance', 'maintenance-breakdown', () => page.getByRole('button', { name: 'Report a breakdown' }).click());
  await go('/maintenance', 'maintenance-report', () => page.getByRole('tab', { name: 'Report' }).click());
  await go('/logbook', 'logbook');
  await go('/logbook', 'logbook-handover', () => page.getByRole('tab', { name: 'Shift handover' }).click());
  await go('/logbook', 'logbook-types', () => page.getByRole('tab', { name: 'Entry types' }).click());
  await go('/help', 'help');
  await go('/admin/record-tables', 'record-tables');
  await go('/admin/record-tables/1', 'record-table-edit');
  await go('/admin/record-tables/1/rows', 'record-rows');
  await go('/admin/record-tables/1/rows', 'record-new-row', () => page.getByRole('tab', { name: 'New row' }).click());
  await go('/admin/record-tables/1/rows', 'record-import', () => page.getByRole('tab', { name: 'Import' }).click());
  await go('/admin/runtime-settings', 'runtime-settings');
  await go('/admin/backups', 'backups');
  await go('/admin/backups', 'backup-restore', async () => {
    await page.getByRole('button', { name: /^Restore / }).click();
  });
  await go('/admin/updates', 'updates');
  await go('/admin/sql', 'sql');
  await go('/admin/sql', 'sql-browse', async () => {
    await page.getByRole('button', { name: 'Browse ERP' }).click();
    await page.getByRole('button', { name: 'public.orders' }).click();
  });
  await go('/admin/sql', 'sql-connection', () => page.getByRole('button', { name: 'Change ERP' }).click());
  await go('/admin/system', 'system');
  await go('/', 'nav-production', () => page.getByRole('button', { name: 'Production', exact: true }).click());
  await go('/', 'nav-administer', () => page.getByRole('button', { name: 'Administer', exact: true }).click());
  console.log(`screens in ${out}; problems: ${JSON.stringify(b.problems)}`);
} finally {
  await b.close();
  await srv.close();
}
