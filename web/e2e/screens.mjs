// Takes a screenshot of every screen against the mock server, for looking at the design,
// and measures frame times of the live view with 1,000 tags changing every second.
//
//   node e2e/screens.mjs [output folder, default /tmp/kel-screens]
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { launch } from './browser.mjs';
import { SEED_CODE, SEED_PASSWORD, startMockServer } from './mock-server.mjs';

const out = process.argv[2] ?? '/tmp/kel-screens';
await mkdir(out, { recursive: true });
const shot = (page, name) => page.screenshot({ path: path.join(out, `${name}.png`), fullPage: true });

async function signIn(page, base, user, code) {
  await page.goto(base);
  await page.getByLabel('User name').fill(user);
  await page.getByLabel('Password').fill(SEED_PASSWORD);
  await page.getByRole('button', { name: 'Sign in' }).click();
  if (code) {
    await page.getByRole('heading', { name: 'Two-step sign-in' }).waitFor();
    await page.getByLabel('Code').fill('000000');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByText('That code is not correct').waitFor();
    await shot(page, 'two-step');
    await page.getByLabel('Code').fill(code);
    await page.getByRole('button', { name: 'Sign in' }).click();
  }
}

const seeded = await startMockServer({ seed: true });
try {
  {
    const b = await launch();
    await signIn(b.page, seeded.url, 'op.1', SEED_CODE);
    await b.page.getByText('Live values are not available.').waitFor();
    await shot(b.page, 'live-not-admin');
    await b.close();
  }
  {
    const b = await launch();
    await signIn(b.page, seeded.url, 'new.user');
    await b.page.getByRole('heading', { name: 'Choose a new password' }).waitFor();
    await b.page.getByLabel('New password', { exact: true }).fill('short');
    await b.page.getByLabel('Repeat the new password').fill('short');
    await b.page.getByRole('button', { name: 'Change password' }).click();
    await b.page.getByText('Use at least 10 characters').waitFor();
    await shot(b.page, 'forced-change');
    await b.close();
  }
  {
    const b = await launch();
    await signIn(b.page, seeded.url, 'admin');
    await b.page.locator('tr[data-tag-id]').first().waitFor();
    await b.page.getByRole('button', { name: 'Plant Administrator' }).click();
    await shot(b.page, 'user-menu');
    await b.page.getByRole('menuitem', { name: 'Change password' }).click();
    await shot(b.page, 'change-password');
    await b.close();
  }
  for (const [name, width, height] of [
    ['tablet', 820, 1180],
    ['phone', 390, 844],
  ]) {
    const b = await launch({ width, height });
    await signIn(b.page, seeded.url, 'admin');
    await b.page.locator('tr[data-tag-id]').first().waitFor();
    await shot(b.page, `live-${name}`);
    await b.close();
  }
} finally {
  await seeded.close();
}

// A fresh server opened under a host name other than the PC's own: no set-up form.
const fresh = await startMockServer();
try {
  const b = await launch({ args: ['--host-resolver-rules=MAP plant-pc.test 127.0.0.1'] });
  await b.page.goto(fresh.url.replace('127.0.0.1', 'plant-pc.test'));
  await b.page.getByRole('heading', { name: 'First set-up' }).waitFor();
  await shot(b.page, 'setup-remote');
  await b.close();
  const l = await launch();
  await l.page.goto(fresh.url);
  await l.page.getByLabel('User name').fill('admin user');
  await l.page.getByLabel('Password', { exact: true }).fill('abc');
  await l.page.getByLabel('Repeat the password').fill('abc');
  await l.page.getByRole('button', { name: 'Create administrator' }).click();
  await l.page.getByText('no spaces').last().waitFor();
  await shot(l.page, 'setup-error');
  await l.close();
} finally {
  await fresh.close();
}

// 1,000 tags changing every second: frame times over 10 s of updates.
const big = await startMockServer({ seed: true, tags: 1000, tickMs: 1000 });
try {
  const b = await launch({ width: 1600, height: 1000 });
  await signIn(b.page, big.url, 'admin');
  await b.page.locator('tr[data-tag-id]').nth(999).waitFor({ state: 'attached' });
  const stats = await b.page.evaluate(
    () =>
      new Promise((resolve) => {
        const frames = [];
        let last = performance.now();
        const end = last + 10_000;
        const step = (t) => {
          frames.push(t - last);
          last = t;
          if (t < end) requestAnimationFrame(step);
          else {
            frames.sort((a, b) => a - b);
            const p = (q) => frames[Math.min(frames.length - 1, Math.floor(q * frames.length))];
            resolve({ frames: frames.length, p50: p(0.5), p99: p(0.99), max: frames[frames.length - 1], over50: frames.filter((f) => f > 50).length });
          }
        };
        requestAnimationFrame(step);
      }),
  );
  console.log('live view, 1000 tags changing every second:', JSON.stringify(stats));
  await b.page.screenshot({ path: path.join(out, 'live-1000.png') });
  await b.close();
} finally {
  await big.close();
}
console.log(`screenshots in ${out}`);
