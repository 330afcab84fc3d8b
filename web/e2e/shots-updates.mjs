// Screenshots of an update install followed on screen, against the mock server: the
// confirmation, the helper running, the server down for the setup, and the outcome with
// the previous version put back.
//
//   node e2e/shots-updates.mjs [output folder, default /tmp/kel-screens-updates]
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { launch, signIn } from './browser.mjs';
import { SEED_PASSWORD, startMockServer } from './mock-server.mjs';

const out = process.argv[2] ?? '/tmp/kel-screens-updates';
await mkdir(out, { recursive: true });
const srv = await startMockServer({ seed: true, dist: process.env.KEL_DIST });
const b = await launch({ width: 1280, height: 800 });
const { page } = b;
const shot = (name) => page.screenshot({ path: path.join(out, `${name}.png`) });
try {
  await signIn(page, srv.url, { username: 'admin', password: SEED_PASSWORD });
  await page.goto(`${srv.url}/admin/updates`);
  await page.getByRole('button', { name: /^Install 1\.4\.1/ }).click();
  await page.getByLabel('Install without a backup first').check();
  await shot('update-confirm');
  await page.getByLabel('Install without a backup first').uncheck();
  await page.getByRole('button', { name: 'Install now' }).click();
  await page.getByRole('heading', { name: 'Installing 1.4.1' }).waitFor();
  await shot('update-running');
  await page.getByText('The server is stopped for the setup of 1.4.1').first().waitFor({ timeout: 15_000 });
  await shot('update-restarting');
  await page.getByText('Version 1.4.1 was not installed: version 1.4.0 was put back.').first().waitFor({ timeout: 20_000 });
  await shot('update-rolled-back');
  console.log(`screenshots in ${out}`);
} finally {
  await b.close();
  await srv.close();
}
