import { cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { renderScreen } from '../test/screen';
import { Machines } from './Machines';

afterEach(cleanup);

const THUMB = '3F2A9C0011223344556677889900AABBCCDDEEFF';
const protocols = [
  { id: 'opcua', name: 'OPC UA', detail: '', available: true, transport: 'endpoint', items: true, browse: true, unitId: false, settings: ['endpoint', 'securityPolicy', 'securityMode', 'username', 'password', 'subscribe', 'serverThumbprint'] },
  { id: 'mqtt', name: 'MQTT', detail: '', available: true, transport: 'endpoint', items: true, unitId: false, settings: ['endpoint', 'username', 'password', 'clientId', 'sparkplug'] },
];
type Body = { settings: Record<string, string> };

function open(testConnection: (body: Body) => unknown) {
  const f = renderScreen(<Machines />, {
    'GET /admin/machines': () => ({ status: 200, body: [] }),
    'GET /admin/lines': () => ({ status: 200, body: [] }),
    'GET /admin/protocols': () => ({ status: 200, body: protocols }),
    'POST /admin/test-connection': (req) => ({ status: 200, body: testConnection(req.body as Body) }),
  });
  return f;
}

async function dialogFor(protocol: string) {
  fireEvent.click(await screen.findByRole('button', { name: 'New machine' }));
  const dialog = screen.getByRole('dialog');
  await within(dialog).findByRole('option', { name: 'MQTT' });
  fireEvent.change(within(dialog).getByLabelText('Protocol'), { target: { value: protocol } });
  return dialog;
}

describe('machine dialog of the item protocols', () => {
  it('shows the untrusted OPC UA certificate, stores its thumbprint when trusted and tests again with it', async () => {
    const f = open((b) =>
      b.settings.serverThumbprint === THUMB
        ? { ok: true, latencyMs: 12, message: 'Connected 12 ms' }
        : { ok: false, latencyMs: 0, errorCode: 'NOT_SUPPORTED', message: `The server's certificate is not trusted yet (thumbprint ${THUMB}, valid until 2046-12-16). Check it, then trust it in the machine's OPC UA settings.` },
    );
    const dialog = await dialogFor('opcua');
    fireEvent.change(within(dialog).getByLabelText('Endpoint address'), { target: { value: 'opc.tcp://127.0.0.1:4840' } });
    fireEvent.change(within(dialog).getByLabelText('Security policy'), { target: { value: 'Basic256Sha256' } });
    fireEvent.change(within(dialog).getByLabelText('Security mode'), { target: { value: 'SignAndEncrypt' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Test connection' }));
    expect((await within(dialog).findByTestId('server-thumbprint')).textContent).toBe('3F:2A:9C:00:11:22:33:44:55:66:77:88:99:00:AA:BB:CC:DD:EE:FF');
    expect(within(dialog).getByTestId('server-valid-until').textContent).toBe('2046-12-16');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Trust this server' }));
    expect(await within(dialog).findByText('Connected 12 ms')).toBeTruthy();
    expect((within(dialog).getByLabelText('Trusted server certificate (SHA-1 thumbprint)') as HTMLInputElement).value).toBe(THUMB);
    const tests = f.sent.filter((s) => s.path === '/admin/test-connection').map((s) => (s.body as Body).settings);
    expect(tests).toHaveLength(2);
    expect(tests[1]).toMatchObject({ securityPolicy: 'Basic256Sha256', securityMode: 'SignAndEncrypt', serverThumbprint: THUMB });
  });

  it('puts the broker’s refusal of the password at the password field, and a mode that does not fit the policy at the mode', async () => {
    const f = open(() => ({ ok: false, latencyMs: 0, errorCode: 'NOT_SUPPORTED', message: 'The MQTT broker refused the user name or password.' }));
    const dialog = await dialogFor('mqtt');
    fireEvent.change(within(dialog).getByLabelText('Broker URL'), { target: { value: 'mqtt://127.0.0.1:1883' } });
    fireEvent.change(within(dialog).getByLabelText('User name'), { target: { value: 'tolvane' } });
    fireEvent.change(within(dialog).getByLabelText('Password'), { target: { value: 'wrong' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Test connection' }));
    await waitFor(() => expect(within(dialog).getByLabelText('Password').getAttribute('aria-invalid')).toBe('true'));
    expect(within(dialog).getAllByText('The MQTT broker refused the user name or password.').length).toBeGreaterThan(0);

    fireEvent.change(within(dialog).getByLabelText('Protocol'), { target: { value: 'opcua' } });
    fireEvent.change(within(dialog).getByLabelText('Endpoint address'), { target: { value: 'opc.tcp://plc:4840' } });
    fireEvent.change(within(dialog).getByLabelText('Security mode'), { target: { value: 'Sign' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Test connection' }));
    expect(await within(dialog).findByText('Without a security policy the mode is None')).toBeTruthy();
    // Refused before the server was asked.
    expect(f.sent.filter((s) => s.path === '/admin/test-connection')).toHaveLength(1);
  });
});
