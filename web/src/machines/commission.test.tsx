import { cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { Group, Machine } from '../api/machines';
import { newTag } from './config';
import { previewGroups, readableOrders, subnetSize, tagOfNode } from './commission';
import { envelope } from '../test/fakes';
import { machineRecord } from '../test/records';
import { renderScreen } from '../test/screen';
import { Discover, formOfDevice } from './Discover';
import { MachinePage } from './MachinePage';
import { Machines } from './Machines';

afterEach(cleanup);

const speed = { ...newTag('speed', 0), id: 21, dataType: 'FLOAT32' };
const machine = (over: Partial<Machine> = {}): Machine =>
  machineRecord({
    id: 5,
    name: 'press_05',
    ip: '10.0.0.5',
    addressBase: 1,
    groups: [{ id: 1, name: 'Values', registerType: 'holding_register', startAddress: 0, endAddress: 9, sortOrder: 0, tags: [speed] }],
    settings: {},
    ...over,
  });
const protocols = [
  { id: 'modbus_tcp', name: 'Modbus TCP', detail: '', available: true, transport: 'tcp', items: false, unitId: true, defaultPort: 502 },
  { id: 'opcua', name: 'OPC UA', detail: '', available: true, transport: 'endpoint', items: true, browse: true, unitId: false, settings: ['endpoint'] },
];

describe('commissioning rules', () => {
  it('sends groups in the machine numbering, keyed by position, and offers only the byte orders that read', () => {
    const g: Group = { name: 'V', registerType: 'holding_register', startAddress: 0, endAddress: 9, sortOrder: 0, tags: [{ ...speed, address: 2 }] };
    expect(previewGroups([g, g], 1).map((x) => [x.key, x.startAddress, x.endAddress, x.tags[0].address])).toEqual([
      ['g1', 1, 10, 3],
      ['g2', 1, 10, 3],
    ]);
    expect(readableOrders({ name: 's', value: null, error: 'x', allByteOrders: { ABCD: null, CDAB: 1450.5, BADC: 3.1e-39, DCBA: 'NaN' as unknown as number } })).toEqual(['CDAB', 'BADC']);
    expect(tagOfNode({ address: 'ns=2;s=Line.Speed', name: 'Speed', dataType: 'FLOAT64' })).toMatchObject({ name: 'Speed', item: 'ns=2;s=Line.Speed', dataType: 'FLOAT64' });
  });

  it.each([
    ['192.168.1.0/24', 254],
    ['10.0.0.0/22', 1022],
    ['10.0.0.4/30', 2],
    ['10.0.0.4/31', 2],
    ['10.0.0.4/32', 1],
    ['10.0.0.0/21', null],
    ['10.0.0.0', null],
  ])('counts the hosts of %s as %s', (s, n) => expect(subnetSize(s)).toBe(n));

  it('names a found device after its protocol and address without taking a used name', () => {
    expect(formOfDevice({ ip: '192.168.1.20', port: 502, protocol: 'modbus_tcp', detail: 'Acme PLC' }, ['modbus_tcp_20'])).toEqual({
      name: 'modbus_tcp_20_2',
      protocol: 'modbus_tcp',
      ip: '192.168.1.20',
      port: '502',
      description: 'Acme PLC',
    });
  });
});

describe('read preview', () => {
  it('shows every byte order and saves the one picked', async () => {
    const f = renderScreen(
      <MachinePage />,
      {
        'GET /admin/machines/5': () => ({ status: 200, body: machine() }),
        'GET /admin/protocols': () => ({ status: 200, body: protocols }),
        'POST /admin/preview': () => ({
          status: 200,
          body: {
            ok: true,
            readAt: '2026-12-16T08:00:00Z',
            latencyMs: 14,
            groups: [
              {
                groupKey: 'g1',
                ok: true,
                error: null,
                raw: [{ address: 1, dec: 17589, hex: '0x44B5' }],
                tags: [{ name: 'speed', value: 3.2e-12, error: null, allByteOrders: { ABCD: 3.2e-12, CDAB: 1450.5, BADC: null, DCBA: null } }],
              },
            ],
          },
        }),
        'PUT /admin/machines/5/config': (req) => ({ status: 200, body: { machine: machine({ groups: (req.body as { groups: Group[] }).groups }), warnings: [] } }),
      },
      { path: '/admin/machines/5', pattern: '/admin/machines/:id' },
    );
    fireEvent.click(await screen.findByRole('button', { name: 'Read preview' }));
    const panel = await screen.findByRole('region', { name: 'Preview of Values' });
    const sent = f.sent.find((s) => s.path === '/admin/preview')?.body as Record<string, unknown>;
    expect(sent).toMatchObject({ protocol: 'modbus_tcp', ip: '10.0.0.5', addressBase: 1, machineId: 5, groups: [{ key: 'g1', startAddress: 1, endAddress: 10 }] });
    expect(within(panel).getByText('1450.5')).toBeTruthy();
    expect(within(panel).queryByRole('button', { name: 'Use BADC for speed' })).toBeNull();
    fireEvent.click(within(panel).getByRole('button', { name: 'Use CDAB for speed' }));
    expect((screen.getByLabelText('Byte order of speed') as HTMLSelectElement).value).toBe('CDAB');
    fireEvent.click(screen.getByRole('button', { name: 'Save groups and tags' }));
    await waitFor(() => expect(f.sent.some((s) => s.method === 'PUT')).toBe(true));
    const put = f.sent.find((s) => s.method === 'PUT')?.body as { groups: Group[] };
    expect(put.groups[0].tags[0]).toMatchObject({ id: 21, byteOrder: 'CDAB' });
  });

  it('browses an item device and adds a tag by its address', async () => {
    const m = machine({ protocol: 'opcua', ip: '', port: 0, addressBase: 0, settings: { endpoint: 'opc.tcp://a:4840' }, groups: [{ id: 1, name: 'Items', registerType: 'items', startAddress: 0, endAddress: 0, sortOrder: 0, tags: [] }] });
    const f = renderScreen(
      <MachinePage />,
      {
        'GET /admin/machines/5': () => ({ status: 200, body: m }),
        'GET /admin/protocols': () => ({ status: 200, body: protocols }),
        'POST /admin/browse': (req) => ({
          status: 200,
          body: { nodes: (req.body as { path: string }).path === '' ? [{ address: 'ns=2;s=Line', name: 'Line', folder: true }] : [{ address: 'ns=2;s=Line.Speed', name: 'Speed', dataType: 'FLOAT64' }] },
        }),
      },
      { path: '/admin/machines/5', pattern: '/admin/machines/:id' },
    );
    fireEvent.click(await screen.findByRole('button', { name: 'Browse the device' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Line ▸' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Add Speed' }));
    expect((screen.getByLabelText('Item of Speed') as HTMLInputElement).value).toBe('ns=2;s=Line.Speed');
    expect((screen.getByRole('button', { name: 'Add Speed' }) as HTMLButtonElement).disabled).toBe(true);
    expect(f.sent.filter((s) => s.path === '/admin/browse').map((s) => (s.body as { path: string; settings: unknown }).path)).toEqual(['', 'ns=2;s=Line']);
  });
});

describe('connection test and discovery', () => {
  it('tests the settings as typed and places the server refusal at its field', async () => {
    const f = renderScreen(<Machines />, {
      'GET /admin/machines': () => ({ status: 200, body: [] }),
      'GET /admin/lines': () => ({ status: 200, body: [] }),
      'GET /admin/protocols': () => ({ status: 200, body: protocols }),
      'POST /admin/test-connection': (req) =>
        (req.body as { address?: number }).address === 0
          ? envelope(422, 'VALIDATION_FAILED', 'Address must be 1–65536', 'address')
          : { status: 200, body: { ok: true, latencyMs: 4, errorCode: 'ILLEGAL_DATA_ADDRESS', message: 'Connected 4 ms. The device answered, but reading Holding registers (FC3) 7 gave: illegal data address' } },
    });
    fireEvent.click(await screen.findByRole('button', { name: 'New machine' }));
    const dialog = screen.getByRole('dialog');
    await within(dialog).findByRole('option', { name: 'Modbus TCP' });
    fireEvent.change(within(dialog).getByLabelText('Protocol'), { target: { value: 'modbus_tcp' } });
    fireEvent.change(within(dialog).getByLabelText('IP address or host'), { target: { value: '10.0.0.7' } });
    const test = within(dialog).getByRole('group', { name: 'Connection test' });
    fireEvent.change(within(test).getByLabelText('Address (optional)'), { target: { value: '0' } });
    fireEvent.click(within(test).getByRole('button', { name: 'Test connection' }));
    expect(await within(test).findByText('Address must be 1–65536')).toBeTruthy();
    fireEvent.change(within(test).getByLabelText('Address (optional)'), { target: { value: '7' } });
    fireEvent.click(within(test).getByRole('button', { name: 'Test connection' }));
    expect(await within(test).findByText(/The device answered, but reading/)).toBeTruthy();
    const body = f.sent.filter((s) => s.path === '/admin/test-connection').at(-1)?.body;
    expect(body).toMatchObject({ protocol: 'modbus_tcp', ip: '10.0.0.7', port: 502, registerType: 'holding_register', address: 7, machineId: 0 });
  });

  it('scans a subnet and offers each finding as a new machine', async () => {
    renderScreen(<Discover />, {
      'GET /admin/protocols': () => ({ status: 200, body: protocols }),
      'GET /admin/machines': () => ({ status: 200, body: [machine({ ip: '192.168.1.9', port: 502 })] }),
      'GET /admin/lines': () => ({ status: 200, body: [] }),
      'POST /admin/discover': (req) =>
        (req.body as { subnet: string }).subnet === '10.0.0.0/16'
          ? envelope(422, 'VALIDATION_FAILED', 'that subnet is too large: scan at most 1024 addresses (/22)', 'subnet')
          : { status: 200, body: { scanned: 254, devices: [{ ip: '192.168.1.9', port: 502, protocol: 'modbus_tcp' }, { ip: '192.168.1.20', port: 502, protocol: 'modbus_tcp', detail: 'Acme PLC' }] } },
    });
    fireEvent.change(screen.getByLabelText('Subnet'), { target: { value: '10.0.0.0/16' } });
    fireEvent.click(screen.getByRole('button', { name: 'Scan' }));
    expect(await screen.findByText('that subnet is too large: scan at most 1024 addresses (/22)')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Subnet'), { target: { value: '192.168.1.0/24' } });
    fireEvent.click(screen.getByRole('button', { name: 'Scan' }));
    expect(await screen.findByText('2 devices found among 254 addresses')).toBeTruthy();
    expect(within(screen.getByRole('row', { name: /192\.168\.1\.9:502/ })).getByText('Already a machine')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Add as machine' }));
    const dialog = await screen.findByRole('dialog');
    expect((within(dialog).getByLabelText('IP address or host') as HTMLInputElement).value).toBe('192.168.1.20');
    expect((within(dialog).getByLabelText('Name') as HTMLInputElement).value).toBe('modbus_tcp_20');
  });
});
