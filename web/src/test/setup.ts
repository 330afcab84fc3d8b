// Every test file: the waits of findBy… and waitFor get room for a small, busy CI machine
// (the library's 1 s default is shorter than one slow render there).
import { configure } from '@testing-library/react';
import { vi } from 'vitest';

configure({ asyncUtilTimeout: 10_000 });

// The files of one worker share its document (a fresh one per file cost five times the
// tests' own time), so each file starts as on a fresh one: a blank page at "/", empty
// storage and no cookies, real timers and no stubbed globals.
document.body.innerHTML = '';
document.title = '';
window.history.replaceState(null, '', '/');
localStorage.clear();
sessionStorage.clear();
for (const c of document.cookie.split(';')) {
  const name = c.split('=')[0].trim();
  if (name) document.cookie = `${name}=; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/`;
}
vi.useRealTimers();
vi.unstubAllGlobals();

// The runtime's components that load with their first page are in the module cache before
// any test draws one, so no import of them is still on its way when a file's tests end.
await Promise.all([import('../runtime/widgets/production'), import('../runtime/widgets/recipe'), import('../reports/LiveReports')]);
