import { cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { useShell } from '../screens/context';
import { envelope } from '../test/fakes';
import { meOf, renderScreen } from '../test/screen';
import { Maintenance } from './Maintenance';
import { RecordTableView } from './RecordData';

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
  it("shows the server's refusal while the work-order routes are missing, and the plans beside it", async () => {
    renderScreen(<Maintenance />, {
      'GET /maintenance/overview': () => ({ status: 200, body: { open: 0, inProgress: 0, overdue: 0, mine: 0, dueSoon: 1, canManage: true, canWork: true } }),
      'GET /maintenance/work-orders': () => envelope(404, 'NOT_FOUND', 'No such API endpoint'),
    });
    expect(await screen.findByText('No such API endpoint')).toBeTruthy();
    expect(screen.getByRole('group', { name: 'Due soon (plans)' }).textContent).toContain('1');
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
