import { cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { Group, Machine } from '../api/machines';
import { newTag } from './config';
import { machineRecord } from '../test/records';
import { renderScreen } from '../test/screen';
import { MachinePage } from './MachinePage';
import { Machines } from './Machines';
import { SimulatedMachineDialog } from './SimulatedMachine';

afterEach(cleanup);

const group = (i: number, start: number, end: number): Group => ({
  id: i + 1,
  name: `G${i + 1}`,
  registerType: 'holding_register',
  startAddress: start,
  endAddress: end,
  sortOrder: i,
  tags: [{ ...newTag(`t${i + 1}`, start), id: 10 + i }],
});

const stored: Machine = machineRecord({
  id: 3,
  protocol: 'opcua',
  ip: '',
  port: 0,
  unitId: 0,
  groups: [group(0, 0, 9), group(1, 20, 29)],
  settings: { endpoint: 'opc.tcp://a:4840', username: 'u' },
  secretsSet: ['password'],
});

const protocols = [
  { id: 'modbus_tcp', name: 'Modbus TCP', detail: '', available: true, transport: 'tcp', items: false, unitId: true, defaultPort: 502 },
  { id: 'opcua', name: 'OPC UA', detail: '', available: true, transport: 'endpoint', items: false, unitId: false, settings: ['endpoint', 'username', 'password'] },
  { id: 'logix', name: 'EtherNet/IP (Logix)', detail: '', available: true, transport: 'tcp', items: true, unitId: false, defaultPort: 44818 },
];

describe('machine page', () => {
  it('shows the refusal of a configuration beside the field it names, and a typed start reaches the body', async () => {
    const overlap = 'Addresses 5 to 9 of G2 overlap G1';
    const f = renderScreen(
      <MachinePage />,
      {
        'GET /admin/machines/3': () => ({ status: 200, body: stored }),
        'GET /admin/protocols': () => ({ status: 200, body: protocols }),
        'PUT /admin/machines/3/config': () => ({
          status: 422,
          body: { error: { code: 'VALIDATION_FAILED', message: overlap, field: 'groups[1].startAddress', details: [{ field: 'groups[1].startAddress', message: overlap }] } },
        }),
      },
      { path: '/admin/machines/3', pattern: '/admin/machines/:id' },
    );
    const g2 = await screen.findByRole('group', { name: 'Group G2' });
    fireEvent.change(within(g2).getByLabelText('Start address'), { target: { value: '5' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save groups and tags' }));
    await waitFor(() => expect(within(g2).getByLabelText('Start address').getAttribute('aria-invalid')).toBe('true'));
    expect(within(g2).getByText(overlap)).toBeTruthy();
    expect(within(screen.getByRole('group', { name: 'Group G1' })).queryByText(overlap)).toBeNull();
    const body = f.sent.find((s) => s.method === 'PUT')?.body as { groups: Group[]; deleteTagsOutsideGroups: boolean };
    expect(body.groups.map((g) => [g.startAddress, g.sortOrder])).toEqual([
      [0, 0],
      [5, 1],
    ]);
    expect(body.deleteTagsOutsideGroups).toBe(false);
  });

  // A logix controller's three tags, as browsed: every field typed into a row stays with
  // that row when another row goes, and reaches the body on its own tag.
  const plc: Machine = {
    ...stored,
    protocol: 'logix',
    ip: '10.0.0.9',
    port: 44818,
    settings: { path: '1,0' },
    secretsSet: [],
    groups: [
      {
        id: 1,
        name: 'Controller tags',
        registerType: 'items',
        startAddress: 0,
        endAddress: 0,
        sortOrder: 0,
        tags: [
          { ...newTag('Program', 0), id: 21, item: 'Program', dataType: 'STRING', stringLength: 82 },
          { ...newTag('Setpoint', 0), id: 22, item: 'Setpoint', dataType: 'INT32', writable: true, writeMin: 0, writeMax: 3000 },
          { ...newTag('Temperature', 0), id: 23, item: 'Temperature', dataType: 'FLOAT32' },
        ],
      },
    ],
  };

  it('keeps what was typed in a row on that row when a row above it is removed', async () => {
    const f = renderScreen(
      <MachinePage />,
      {
        'GET /admin/machines/3': () => ({ status: 200, body: plc }),
        'GET /admin/protocols': () => ({ status: 200, body: protocols }),
        'PUT /admin/machines/3/config': () => ({ status: 200, body: { machine: plc, warnings: [] } }),
      },
      { path: '/admin/machines/3', pattern: '/admin/machines/:id' },
    );
    const typed: [string, string][] = [
      ['writeMin of Setpoint', '0'],
      ['writeMax of Setpoint', '3000'],
      ['scale of Setpoint', '0.5'],
      ['deadband of Temperature', '2'],
    ];
    for (const [label, v] of typed) fireEvent.change(await screen.findByLabelText(label), { target: { value: v } });
    fireEvent.change(screen.getByLabelText('Unit of Setpoint'), { target: { value: 'rpm' } });
    fireEvent.click(screen.getByRole('button', { name: 'Remove Program' }));
    // On screen first: the numbers stand in their own rows.
    expect((screen.getByLabelText('writeMax of Setpoint') as HTMLInputElement).value).toBe('3000');
    expect((screen.getByLabelText('writeMax of Temperature') as HTMLInputElement).value).toBe('');
    fireEvent.click(screen.getByRole('button', { name: 'Save groups and tags' }));
    await waitFor(() => expect(f.sent.some((s) => s.method === 'PUT')).toBe(true));
    const body = f.sent.find((s) => s.method === 'PUT')?.body as { groups: Group[] };
    const row = (name: string) => body.groups[0].tags.find((t) => t.name === name)!;
    expect(body.groups[0].tags.map((t) => t.id)).toEqual([22, 23]);
    expect([row('Setpoint').writeMin, row('Setpoint').writeMax, row('Setpoint').scale, row('Setpoint').unit, row('Setpoint').deadband]).toEqual([0, 3000, 0.5, 'rpm', 0]);
    expect([row('Temperature').writeMin, row('Temperature').writeMax, row('Temperature').scale, row('Temperature').unit, row('Temperature').deadband]).toEqual([null, null, 1, '', 2]);
  });

  it('marks every missing write limit on the first save, and a removal leaves the focus on the next row\'s name', async () => {
    const f = renderScreen(
      <MachinePage />,
      {
        'GET /admin/machines/3': () => ({ status: 200, body: plc }),
        'GET /admin/protocols': () => ({ status: 200, body: protocols }),
      },
      { path: '/admin/machines/3', pattern: '/admin/machines/:id' },
    );
    fireEvent.click(await screen.findByLabelText('Writable Temperature'));
    fireEvent.change(screen.getByLabelText('writeMin of Setpoint'), { target: { value: '' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save groups and tags' }));
    for (const label of ['writeMin of Temperature', 'writeMax of Temperature', 'writeMin of Setpoint'])
      await waitFor(() => expect(screen.getByLabelText(label).getAttribute('aria-invalid')).toBe('true'));
    expect(screen.getByLabelText('writeMax of Setpoint').getAttribute('aria-invalid')).not.toBe('true');
    expect(f.sent.some((r) => r.method === 'PUT')).toBe(false);

    screen.getByRole('button', { name: 'Remove Program' }).focus();
    fireEvent.click(screen.getByRole('button', { name: 'Remove Program' }));
    await waitFor(() => expect(document.activeElement).toBe(screen.getByLabelText('Name of Setpoint')));
    fireEvent.click(screen.getByRole('button', { name: 'Remove Temperature' }));
    await waitFor(() => expect(document.activeElement).toBe(screen.getByLabelText('Name of Setpoint')));
    fireEvent.click(screen.getByRole('button', { name: 'Remove Setpoint' }));
    await waitFor(() => expect(document.activeElement?.textContent).toBe('Add tag'));
  });

  it('shows a refusal at the row it names after rows moved, and every refusal in a sentence', async () => {
    renderScreen(
      <MachinePage />,
      {
        'GET /admin/machines/3': () => ({ status: 200, body: plc }),
        'GET /admin/protocols': () => ({ status: 200, body: protocols }),
        'PUT /admin/machines/3/config': () => ({
          status: 422,
          body: {
            error: {
              code: 'VALIDATION_FAILED',
              message: 'Enter the string length',
              field: 'groups[0].tags[0].stringLength',
              details: [
                { field: 'groups[0].tags[0].stringLength', message: 'Enter the string length' },
                { field: 'groups[0].tags[1].writeStep', message: 'Step must be above 0' },
              ],
            },
          },
        }),
      },
      { path: '/admin/machines/3', pattern: '/admin/machines/:id' },
    );
    // The length emptied, then the row above Setpoint removed before the refusal comes.
    fireEvent.change(await screen.findByLabelText('stringLength of Program'), { target: { value: '' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save groups and tags' }));
    fireEvent.click(screen.getByRole('button', { name: 'Remove Temperature' }));
    await waitFor(() => expect(screen.getByLabelText('stringLength of Program').getAttribute('aria-invalid')).toBe('true'));
    expect(screen.getByLabelText('writeMin of Setpoint').getAttribute('aria-invalid')).not.toBe('true');
    const problems = within(screen.getByRole('list', { name: 'Problems' }))
      .getAllByRole('listitem')
      .map((li) => li.textContent);
    expect(problems).toEqual(['Program, Length: Enter the string length', 'Setpoint, writeStep: Step must be above 0']);
    expect(screen.getByRole('list', { name: 'Problems' }).closest('[role="alert"]')?.firstChild?.textContent).toBe('Nothing was saved: 2 problems.');
  });

  it('keeps a refusal of an internal tag on its row when a row above it is removed', async () => {
    const bad = 'Period must be 1–86400 seconds';
    renderScreen(<SimulatedMachineDialog onClose={() => {}} />, {
      'GET /admin/simulator': () => ({ status: 200, body: { enabled: false, suggestedName: 'tank_01' } }),
      'GET /admin/lines': () => ({ status: 200, body: [] }),
      'POST /admin/simulator/machines': () => envelope422('groups[0].tags[1].simulation.periodS', bad),
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Add tag' }));
    fireEvent.change(screen.getByLabelText('Tag 2 name'), { target: { value: 'level' } });
    fireEvent.change(screen.getByLabelText('Tag 2 signal'), { target: { value: 'sine' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add machine' }));
    await waitFor(() => expect(screen.getByLabelText('Tag 2 period (s)').getAttribute('aria-invalid')).toBe('true'));
    fireEvent.click(screen.getByRole('button', { name: 'Remove tag 1' }));
    // The row named level is the first now, and the refusal went with it.
    expect((screen.getByLabelText('Tag 1 name') as HTMLInputElement).value).toBe('level');
    expect(screen.getByLabelText('Tag 1 period (s)').getAttribute('aria-invalid')).toBe('true');
  });

  it('shows a secret as set, keeps it when left empty and asks for it again where the server says so', async () => {
    const again = "Enter it again: the machine's address changed";
    const f = renderScreen(
      <MachinePage />,
      {
        'GET /admin/machines/3': () => ({ status: 200, body: stored }),
        'GET /admin/protocols': () => ({ status: 200, body: protocols }),
        'GET /admin/lines': () => ({ status: 200, body: [] }),
        'PUT /admin/machines/3': () => envelope422('settings.password', again),
      },
      { path: '/admin/machines/3', pattern: '/admin/machines/:id' },
    );
    fireEvent.click(await screen.findByRole('button', { name: 'Edit machine' }));
    const dialog = screen.getByRole('dialog');
    const pw = await within(dialog).findByLabelText('Password');
    expect(pw.getAttribute('placeholder')).toBe('Set — leave empty to keep');
    expect((pw as HTMLInputElement).value).toBe('');
    fireEvent.change(within(dialog).getByLabelText('Endpoint address'), { target: { value: 'opc.tcp://b:4840' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(pw.getAttribute('aria-invalid')).toBe('true'));
    expect(within(dialog).getByText(again)).toBeTruthy();
    const body = f.sent.find((s) => s.method === 'PUT')?.body as { settings: Record<string, string> };
    expect(body.settings).toEqual({ endpoint: 'opc.tcp://b:4840', username: 'u' });
  });

  it('says while the name is typed that another machine has it, and only for another', async () => {
    const asked: string[] = [];
    renderScreen(
      <MachinePage />,
      {
        'GET /admin/machines/3': () => ({ status: 200, body: stored }),
        'GET /admin/protocols': () => ({ status: 200, body: protocols }),
        'GET /admin/lines': () => ({ status: 200, body: [] }),
        'GET /admin/machines/name-available': (req) => {
          asked.push(req.search);
          const taken = new URLSearchParams(req.search).get('name') === 'oven_01';
          return { status: 200, body: { available: !taken, valid: true, message: taken ? 'Name already taken' : 'Available' } };
        },
      },
      { path: '/admin/machines/3', pattern: '/admin/machines/:id' },
    );
    fireEvent.click(await screen.findByRole('button', { name: 'Edit machine' }));
    const dialog = screen.getByRole('dialog');
    const name = within(dialog).getByLabelText('Name');
    fireEvent.change(name, { target: { value: 'oven_01' } });
    await waitFor(() => expect(within(dialog).getByText('Name already taken')).toBeTruthy(), { timeout: 3000 });
    expect(name.getAttribute('aria-invalid')).toBe('true');
    fireEvent.change(name, { target: { value: 'press_02' } });
    await waitFor(() => expect(within(dialog).queryByText('Name already taken')).toBeNull(), { timeout: 3000 });
    // The machine's own name is not asked about; the others carry the machine's id.
    expect(asked.every((q) => q.includes('exceptId=3'))).toBe(true);
    expect(asked.some((q) => q.includes('press_01'))).toBe(false);
  });
});

describe('protocols in people\'s words', () => {
  const logix: Machine = {
    ...stored,
    id: 4,
    name: 'filler_01',
    protocol: 'logix',
    ip: '10.0.0.5',
    port: 44818,
    settings: {},
    groups: [{ ...group(0, 0, 0), registerType: 'items', tags: [{ ...newTag('speed', 0), item: 'Speed', id: 40 }] }],
  };
  const modbus: Machine = { ...stored, id: 5, name: 'press_02', protocol: 'modbus_tcp', ip: '10.0.0.6', port: 502, settings: {} };

  it('lists each machine under its protocol\'s name, and an unknown protocol under its id', async () => {
    renderScreen(<Machines />, {
      'GET /admin/machines': () => ({ status: 200, body: [logix, modbus, { ...modbus, id: 6, name: 'odd_01', protocol: 'future_proto' }] }),
      'GET /admin/lines': () => ({ status: 200, body: [] }),
      'GET /admin/protocols': () => ({ status: 200, body: protocols }),
      'GET /admin/demo-plant': () => ({ status: 200, body: { available: false, loaded: false } }),
    });
    const row = async (name: string) => (await screen.findByRole('link', { name })).closest('tr') as HTMLElement;
    await waitFor(async () => expect(within(await row('filler_01')).queryByText('EtherNet/IP (Logix)')).not.toBeNull());
    expect(within(await row('press_02')).getByText('Modbus TCP')).toBeTruthy();
    expect(within(await row('odd_01')).getByText('future_proto')).toBeTruthy();
    expect(screen.queryByText('modbus_tcp')).toBeNull();
  });

  it.each([
    ['a protocol that names its items', logix, 'speed', false],
    ['a register protocol', modbus, 't1', true],
  ])('asks for the byte order only where it means something: %s', async (_, m, tag, asked) => {
    renderScreen(
      <MachinePage />,
      {
        [`GET /admin/machines/${m.id}`]: () => ({ status: 200, body: m }),
        'GET /admin/protocols': () => ({ status: 200, body: protocols }),
      },
      { path: `/admin/machines/${m.id}`, pattern: '/admin/machines/:id' },
    );
    await screen.findByLabelText(`Name of ${tag}`);
    expect(screen.queryByLabelText(`Byte order of ${tag}`) !== null).toBe(asked);
    expect(screen.queryAllByRole('columnheader', { name: 'Byte order' }).length > 0).toBe(asked);
    // Every row has as many cells as the head has columns.
    const table = screen.getByLabelText(`Name of ${tag}`).closest('table') as HTMLElement;
    const heads = table.querySelectorAll('thead th').length;
    for (const tr of table.querySelectorAll('tbody tr')) if (tr.querySelectorAll('td').length > 1) expect(tr.querySelectorAll('td').length).toBe(heads);
  });
});

describe('the demo plant', () => {
  const sim: Machine = { ...stored, id: 7, name: 'sim_01', protocol: 'modbus_tcp', simulated: true, settings: {} };
  const real: Machine = { ...stored, id: 8, name: 'press_01', protocol: 'modbus_tcp', ip: '10.0.0.8', port: 502, settings: {} };
  it.each([
    ['a trial server with simulated machines only', [sim], true],
    ['a server without machines', [], true],
    ['a server with a real machine', [sim, real], false],
  ])('on %s, says before anything is sent whether it can be loaded', async (_, list, offered) => {
    const f = renderScreen(<Machines />, {
      'GET /admin/machines': () => ({ status: 200, body: list }),
      'GET /admin/lines': () => ({ status: 200, body: [] }),
      'GET /admin/protocols': () => ({ status: 200, body: protocols }),
      'GET /admin/demo-plant': () => ({ status: 200, body: { available: true, loaded: false } }),
    });
    if (list.length) await screen.findByRole('link', { name: list[0].name });
    fireEvent.click(await screen.findByRole('button', { name: 'Load demo plant' }));
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).queryByRole('button', { name: 'Load demo plant' }) !== null).toBe(offered);
    if (!offered) {
      expect(within(dialog).getByText(/This server has real machines \(press_01\)/)).toBeTruthy();
      expect(within(dialog).queryByText(/sim_01/)).toBeNull();
    }
    expect(f.sent.some((x) => x.method === 'POST')).toBe(false);
  });
});

function envelope422(field: string, message: string) {
  return { status: 422, body: { error: { code: 'VALIDATION_FAILED', message, field, details: [{ field, message }] } } };
}
