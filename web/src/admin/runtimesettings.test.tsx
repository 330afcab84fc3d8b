import { cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { RuntimeSettings as Settings } from '../api/admin';
import { renderScreen } from '../test/screen';
import { RuntimeSettings } from './RuntimeSettings';

afterEach(cleanup);

const stored: Settings = {
  appearance: 'dark',
  animations: true,
  idleMinutes: 30,
  idleEnabled: true,
  siteName: '',
  allowedUrls: [],
  colorTokens: [],
  header: { hidden: [], fill: '', text: '', logo: '', logoHeight: 0, page: '', sidebarPage: '' },
  writesEnabled: true,
};

describe('runtime settings', () => {
  it('says which name the header shows while the site name is empty, and confirms a save beside its button', async () => {
    const f = renderScreen(<RuntimeSettings />, {
      'GET /admin/settings': () => ({ status: 200, body: stored }),
      'PUT /admin/settings': (req) => ({ status: 200, body: req.body }),
    });
    const name = (await screen.findByRole('textbox', { name: 'Site name' })) as HTMLInputElement;
    // The test shell's header shows "Riverside", the server's configured name.
    expect(name.placeholder).toBe('Riverside');
    expect(screen.getByText('Empty, so screens show “Riverside”, the name in the server’s configuration.')).toBeTruthy();
    fireEvent.change(name, { target: { value: 'North hall' } });
    expect(screen.queryByText(/Empty, so screens show/)).toBeNull();

    const status = () => screen.getByRole('status').textContent;
    fireEvent.click(screen.getByRole('button', { name: 'Save runtime settings' }));
    await waitFor(() => expect(status()).toBe('Saved. Open operator screens take the new settings at once.'));
    expect((f.sent.find((s) => s.method === 'PUT')?.body as Settings).siteName).toBe('North hall');
    // Changed again, it is no longer what was saved.
    fireEvent.change(name, { target: { value: 'North hall 2' } });
    expect(status()).toBe('');
  });
});
