import { cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { useShell } from '../shell/context';
import { envelope } from '../test/fakes';
import { meOf, renderScreen } from '../test/screen';
import { Maintenance } from './Maintenance';
import { RecordTableView } from './RecordData';
import { RecordTableEdit } from './RecordTables';
import { Logbook } from './Logbook';
import { Energy } from './Energy';

const TABLE = {
  table: {
    id: 4,
    name: 'Oven checks',
    description: '',
    columns: [
      { key: 'batch', label: 'Batch', type: 'text', required: true, unique: true },
      { key: 'temp', label: 'Temperature', type: 'number', unit: '°C', min: 20, max: 90 },
    ],
    options: {},
  },
  perms: { canAdd: true, canEdit: true, canDelete: false, canApprove: false, canImport: false, editable: ['batch', 'temp'], role: 'user' },
};

afterEach(cleanup);

function View() {
  const { api } = useShell();
  return <RecordTableView api={api} id={4} compact />;
}

describe('record entry on an operator screen', () => {
  it("stops a value the table's check refuses at its field and sends nothing", async () => {
    const f = renderScreen(<View />, { 'GET /app/record-tables/4': () => ({ status: 200, body: TABLE }) }, { me: meOf({ role: 'user' }) });
    fireEvent.change(await screen.findByLabelText('Batch *'), { target: { value: 'B-1' } });
    fireEvent.change(screen.getByLabelText('Temperature (°C)'), { target: { value: '95' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save row' }));
    expect(await screen.findByText('Temperature (95 °C) is above the maximum 90 °C.')).toBeTruthy();
    expect(f.sent.some((s) => s.path.endsWith('/save'))).toBe(false);
  });

  it("shows the server's refusal at the field it names", async () => {
    const dup = { ...envelope(422, 'VALIDATION_FAILED', 'Batch B-1 is already used by row 3.', 'batch') };
    (dup.body as { error: Record<string, unknown> }).error.details = [{ rowId: -1, field: 'batch', code: 'duplicate', message: 'Batch B-1 is already used by row 3.', severity: 'error' }];
    const f = renderScreen(<View />, { 'GET /app/record-tables/4': () => ({ status: 200, body: TABLE }), 'POST /app/record-tables/4/save': () => dup }, { me: meOf({ role: 'user' }) });
    fireEvent.change(await screen.findByLabelText('Batch *'), { target: { value: 'B-1' } });
    fireEvent.change(screen.getByLabelText('Temperature (°C)'), { target: { value: '60.5' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save row' }));
    const msg = await screen.findByText('Batch B-1 is already used by row 3.');
    expect(msg.className).toBe('field__error');
    const save = f.sent.find((s) => s.path.endsWith('/save'));
    expect(save?.body).toEqual({ creates: [{ batch: 'B-1', temp: 60.5 }], acceptWarnings: false, reason: '' });
  });
});

describe('maintenance', () => {
  it("shows the server's refusal of the work-order list, and the plans beside it", async () => {
    renderScreen(<Maintenance />, {
      'GET /maintenance/overview': () => ({ status: 200, body: { open: 0, inProgress: 0, overdue: 0, mine: 0, dueSoon: 1, canManage: true, canWork: true } }),
      'GET /maintenance/work-orders': () => envelope(404, 'NOT_FOUND', 'No such API endpoint'),
    });
    expect(await screen.findByText('No such API endpoint')).toBeTruthy();
    expect(screen.getByRole('group', { name: 'Due soon (plans)' }).textContent).toContain('1');
  });

  it('lists, raises, starts and completes a work order through its routes', async () => {
    // A small stand-in for the work-order routes: the list honours the status filter, a
    // create adds an open breakdown, a change applies the body as the server would.
    const orders: Record<string, unknown>[] = [];
    const order = (o: Record<string, unknown>) => ({
      id: 1, machineId: 1, machineName: 'sim_01', planId: null, title: '', kind: 'breakdown', priority: 'high', status: 'open',
      reason: '', assignedTo: null, assignedToName: '', dueAt: null, instructions: '', notes: '', remarks: '', minutesSpent: null,
      spareParts: [], createdBy: 'Plant Admin', createdAt: '2026-03-05T08:00:00Z', updatedAt: '2026-03-05T08:00:00Z',
      startedAt: null, completedAt: null, completedBy: '', overdue: false, ...o,
    });
    const f = renderScreen(<Maintenance />, {
      'GET /maintenance/overview': () => ({ status: 200, body: { open: orders.length, inProgress: 0, overdue: 0, mine: 0, dueSoon: 0, canManage: true, canWork: true } }),
      'GET /maintenance/options': () => ({ status: 200, body: { machines: [{ id: 1, name: 'sim_01', tags: [] }], users: [{ id: 1, name: 'Plant Admin' }] } }),
      'GET /maintenance/work-orders': (req) => {
        const want = (new URLSearchParams(req.search).get('status') ?? '').split(',').filter(Boolean);
        return { status: 200, body: orders.filter((o) => want.length === 0 || want.includes(String(o.status))) };
      },
      'POST /maintenance/work-orders': (req) => {
        const b = req.body as Record<string, unknown>;
        const o = order({ id: orders.length + 1, title: b.title, notes: b.notes });
        orders.push(o);
        return { status: 201, body: o };
      },
      'PUT /maintenance/work-orders/1': (req) => {
        const b = req.body as Record<string, unknown>;
        const o = orders[0];
        Object.assign(o, { notes: b.notes, remarks: b.remarks, spareParts: b.spareParts, minutesSpent: b.minutesSpent ?? o.minutesSpent });
        if (b.status === 'in_progress') Object.assign(o, { status: 'in_progress', startedAt: '2026-03-05T08:10:00Z' });
        if (b.status === 'done') Object.assign(o, { status: 'done', completedAt: '2026-03-05T09:00:00Z', completedBy: 'Plant Admin' });
        return { status: 200, body: o };
      },
    });
    expect(await screen.findByText('No work orders.')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Report a breakdown' }));
    await screen.findByRole('option', { name: 'sim_01' });
    fireEvent.change(screen.getByLabelText('Machine'), { target: { value: '1' } });
    fireEvent.change(screen.getByLabelText('What is wrong'), { target: { value: '  Belt slips  ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Raise work order' }));
    const row = await screen.findByRole('button', { name: 'Belt slips' });
    expect(f.sent.find((s) => s.method === 'POST')?.body).toMatchObject({ machineId: 1, title: 'Belt slips', kind: 'breakdown' });

    fireEvent.click(row);
    fireEvent.click(await screen.findByRole('button', { name: 'Start work' }));
    await waitFor(() => expect(screen.getByText('In progress', { selector: 'dd' })).toBeTruthy());
    fireEvent.change(screen.getByLabelText('Remarks on completion'), { target: { value: 'New belt fitted' } });
    fireEvent.change(screen.getByLabelText('Time spent (minutes)'), { target: { value: '45' } });
    fireEvent.change(screen.getByLabelText('Spare parts used (one a line)'), { target: { value: 'Belt B-40\n\n' } });
    fireEvent.click(screen.getByRole('button', { name: 'Complete' }));
    await waitFor(() => expect(screen.getByText('Done', { selector: 'dd' })).toBeTruthy());
    const puts = f.sent.filter((s) => s.method === 'PUT').map((s) => s.body);
    expect(puts).toEqual([
      { notes: '', remarks: '', spareParts: [], status: 'in_progress' },
      { notes: '', remarks: 'New belt fitted', spareParts: ['Belt B-40'], minutesSpent: 45, status: 'done' },
    ]);
    // Closed: nothing left to edit, and the open list no longer holds it.
    expect((screen.getByLabelText('Remarks on completion') as HTMLTextAreaElement).disabled).toBe(true);
    expect(screen.queryByRole('button', { name: 'Save notes' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(await screen.findByText('No work orders.')).toBeTruthy();
  });

  it('refuses a plan without its counter tag before sending it', async () => {
    const f = renderScreen(<Maintenance />, {
      'GET /maintenance/overview': () => ({ status: 200, body: { open: 0, inProgress: 0, overdue: 0, mine: 0, dueSoon: 0, canManage: true, canWork: true } }),
      'GET /maintenance/plans': () => ({ status: 200, body: [] }),
      'GET /maintenance/work-orders': () => ({ status: 200, body: [] }),
      'GET /maintenance/options': () => ({ status: 200, body: { machines: [{ id: 1, name: 'sim_01', tags: [{ id: 7, name: 'counter', dataType: 'UINT16' }] }], users: [] } }),
    });
    fireEvent.click(await screen.findByRole('tab', { name: 'Plans' }));
    fireEvent.click(await screen.findByRole('button', { name: 'New plan' }));
    await screen.findByRole('option', { name: 'sim_01' });
    fireEvent.change(screen.getByLabelText('Machine'), { target: { value: '1' } });
    fireEvent.change(screen.getByLabelText('Task'), { target: { value: 'Grease' } });
    fireEvent.change(screen.getByLabelText('Count'), { target: { value: '1000' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save plan' }));
    expect(await screen.findByText('Choose the counter tag (parts, strokes, cycles)')).toBeTruthy();
    expect(f.sent.some((s) => s.method === 'POST')).toBe(false);
    fireEvent.change(screen.getByLabelText('Counter tag'), { target: { value: '7' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save plan' }));
    await waitFor(() => expect(f.sent.find((s) => s.method === 'POST')?.body).toMatchObject({ machineId: 1, task: 'Grease', countLimit: 1000, countTagId: 7 }));
  });
});

describe('record table definition', () => {
  it('keeps a refusal on the column it was sent for when a column above it is removed', async () => {
    const bad = 'The minimum must not be above the maximum';
    renderScreen(
      <RecordTableEdit />,
      {
        'GET /admin/record-tables/4': () => ({
          status: 200,
          body: {
            id: 4,
            name: 'checks',
            description: '',
            columns: [
              { key: 'batch', label: 'Batch', type: 'text' },
              { key: 'weight', label: 'Weight', type: 'number', min: 9, max: 1 },
            ],
            options: {},
          },
        }),
        'PUT /admin/record-tables/4': () => envelope(422, 'VALIDATION_FAILED', bad, 'columns[1].min'),
      },
      { path: '/admin/record-tables/4', pattern: '/admin/record-tables/:id' },
    );
    fireEvent.click(await screen.findByRole('button', { name: 'Save record table' }));
    await waitFor(() => expect(screen.getByLabelText('Minimum of column 2').getAttribute('aria-invalid')).toBe('true'));
    fireEvent.click(screen.getByRole('button', { name: 'Remove column 1' }));
    expect((screen.getByLabelText('Key of column 1') as HTMLInputElement).value).toBe('weight');
    expect(screen.getByLabelText('Minimum of column 1').getAttribute('aria-invalid')).toBe('true');
  });
});

describe('logbook entry types', () => {
  it('keeps a refusal on the type it was sent for when a type above it is removed', async () => {
    const bad = 'Enter a name for the type';
    renderScreen(
      <Logbook />,
      {
        'GET /app/logbook/config': () => ({ status: 200, body: { types: [{ value: 'note', label: 'Note' }, { value: 'fault', label: '' }], retentionDays: 0, exportRoles: [] } }),
        'GET /app/logbook': () => ({ status: 200, body: [] }),
        'GET /app/logbook/sources': () => ({ status: 200, body: [] }),
        'PUT /admin/logbook/config': () => envelope(422, 'VALIDATION_FAILED', bad, 'types[1].label'),
      },
      { me: meOf({ role: 'admin' }) },
    );
    fireEvent.click(await screen.findByRole('tab', { name: 'Entry types' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Save entry types' }));
    await waitFor(() => expect(screen.getByLabelText('Type 2 name').getAttribute('aria-invalid')).toBe('true'));
    fireEvent.click(screen.getByRole('button', { name: 'Remove type 1' }));
    expect((screen.getByLabelText('Type 1 code') as HTMLInputElement).value).toBe('fault');
    expect(screen.getByLabelText('Type 1 name').getAttribute('aria-invalid')).toBe('true');
  });
});

describe('energy tariff bands', () => {
  it('keeps a refusal on the band it was sent for when a band above it is removed', async () => {
    const bad = 'A band ends after it starts';
    const bands = [
      { name: 'Night', from: 0, to: 6, price: 0.1 },
      { name: 'Peak', from: 18, to: 9, price: 0.4 },
    ];
    renderScreen(
      <Energy />,
      {
        'GET /energy/tariffs': () => ({ status: 200, body: [{ utility: 'electricity', price: 0.2, bands }] }),
        'GET /energy/settings': () => ({ status: 200, body: { alertEmails: [], systemRules: false, currency: 'EUR' } }),
        'GET /energy/summary': () => ({ status: 200, body: { currency: 'EUR', meters: [], utilities: [] } }),
        'PUT /energy/tariffs/electricity': () => envelope(422, 'VALIDATION_FAILED', bad, 'bands[1].to'),
      },
      { me: meOf({ role: 'admin' }) },
    );
    fireEvent.click(await screen.findByRole('tab', { name: 'Tariffs' }));
    // The card starts from the stored tariff, not from an empty one shown before it arrived.
    expect(((await screen.findByLabelText(/Electricity: price per unit/)) as HTMLInputElement).value).toBe('0.2');
    fireEvent.click(screen.getByRole('button', { name: 'Save electricity tariff' }));
    await waitFor(() => expect(screen.getByLabelText('Band 2 to hour').getAttribute('aria-invalid')).toBe('true'));
    fireEvent.click(screen.getByRole('button', { name: 'Remove band 1' }));
    expect((screen.getByLabelText('Band 1 name') as HTMLInputElement).value).toBe('Peak');
    expect(screen.getByLabelText('Band 1 to hour').getAttribute('aria-invalid')).toBe('true');
    expect(screen.queryByLabelText('Band 2 to hour')).toBeNull();
  });
});

describe('energy consumption', () => {
  it('rounds the top card as the table under it does', async () => {
    const meter = { id: 3, name: 'Main feed', tagId: 7, utility: 'electricity', unit: 'kWh', method: 'counter', factor: 1, area: '', alert: false, description: '', sortOrder: 0, consumption: 11.3649, cost: 2.27, over: false, overDays: 0, series: [] };
    renderScreen(
      <Energy />,
      {
        'GET /energy/summary': () => ({
          status: 200,
          body: { period: 'today', label: 'Today', from: '2026-12-30T00:00:00Z', to: '2026-12-30T12:00:00Z', bucket: 'hour', cost: 2.27, currency: 'EUR', utilities: [{ utility: 'electricity', name: 'Electricity', unit: 'kWh', consumption: 11.3649, cost: 2.27, meters: 1 }], meters: [meter] },
        }),
        'GET /energy/events': () => ({ status: 200, body: [] }),
      },
      { me: meOf({ role: 'supervisor' }) },
    );
    const card = await screen.findByRole('group', { name: 'Electricity (kWh)' });
    await screen.findByText('11.36 kWh');
    expect(card.querySelector('.pstat__value')?.textContent).toBe('11.36');
  });
});
