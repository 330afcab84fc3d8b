import { describe, expect, it } from 'vitest';
import { ApiError, fieldErrors } from '../api/client';
import type { DataTable } from '../api/datatables';
import { columnErrors, emptyTableForm, formToRequest, isFormField, requestPositions, suggestColumnName, tableToForm } from './form';

const stored: DataTable = {
  id: 4,
  name: 'press_log',
  description: 'Press values',
  logMode: 'trigger',
  intervalMs: 1000,
  retentionDays: 30,
  rollupRetentionDays: 0,
  options: { triggerTagId: 9, triggerOp: 'range', triggerValue: '1', triggerValue2: '5', scheduleDays: [5, 1], scheduleFrom: '07:00' },
  enabled: false,
  createdAt: '2026-12-01T00:00:00Z',
  updatedAt: '2026-12-01T00:00:00Z',
  columns: [
    { id: 11, tagId: 3, columnName: 'speed', columnType: 'double precision', active: true, sortOrder: 2, tagName: 'Speed', machineName: 'press' },
    { id: 10, tagId: null, columnName: 'old_temp', columnType: 'real', active: false, sortOrder: 1 },
  ],
};

describe('data table form', () => {
  it('sends a stored table back as it was, columns by id in their order', () => {
    const r = formToRequest(tableToForm(stored));
    expect(r.errors).toEqual({});
    expect(r.request).toEqual({
      name: 'press_log',
      description: 'Press values',
      logMode: 'trigger',
      intervalMs: 1000,
      retentionDays: 30,
      rollupRetentionDays: 0,
      enabled: false,
      options: { triggerTagId: 9, triggerOp: 'range', triggerValue: '1', triggerValue2: '5', scheduleDays: [1, 5], scheduleFrom: '07:00' },
      columns: [{ id: 11, columnName: 'speed' }],
    });
  });

  it('numbers the problems of columns by their place in the request', () => {
    const f = tableToForm(stored);
    // The stopped column comes first in the form but is not sent.
    expect(f.columns.map((c) => [c.columnName, c.include])).toEqual([
      ['old_temp', false],
      ['speed', true],
    ]);
    expect(requestPositions([...f.columns, { ...f.columns[1], id: 0, tagId: 8, columnName: 'new', include: true }])).toEqual([-1, 0, 1]);
  });

  it('sends new columns by tag and leaves out the options of other modes', () => {
    const f = { ...emptyTableForm(), name: 'x_log', triggerTagId: '9', deadbandAbs: '0.5', heartbeatMs: '60000' };
    f.columns = [{ id: 0, tagId: 7, columnName: ' temp ', intervalMs: '500', label: '', columnType: '', active: true, include: true }];
    const r = formToRequest(f);
    expect(r.request?.options).toEqual({ deadbandAbs: 0.5, heartbeatMs: 60000 });
    expect(r.request?.columns).toEqual([{ tagId: 7, columnName: 'temp', intervalMs: 500 }]);
  });

  it('refuses unreadable numbers at their field, the server path form', () => {
    const f = { ...emptyTableForm(), intervalMs: '1.5', retentionDays: 'ninety', deadbandPct: 'abc' };
    f.columns = [{ id: 0, tagId: 7, columnName: 'a', intervalMs: '2s', label: '', columnType: '', active: true, include: true }];
    const r = formToRequest(f);
    expect(r.request).toBeUndefined();
    expect(Object.keys(r.errors).sort()).toEqual(['columns[0].intervalMs', 'intervalMs', 'options.deadbandPct', 'retentionDays']);
  });

  it('places the server field list at the form fields and column rows', () => {
    const err = new ApiError(422, 'VALIDATION_FAILED', 'Table name is required', {
      field: 'name',
      details: [
        { field: 'name', message: 'Table name is required' },
        { field: 'columns[1].columnName', message: 'Used twice' },
        { field: 'columns[1].columnName', message: 'second message for the same field' },
        { field: 'options', message: 'A tag chosen in the logging options no longer exists' },
      ],
    });
    const fe = fieldErrors(err);
    expect(fe).toEqual({
      name: 'Table name is required',
      'columns[1].columnName': 'Used twice',
      options: 'A tag chosen in the logging options no longer exists',
    });
    expect(columnErrors(fe, 1)).toEqual({ columnName: 'Used twice' });
    expect(columnErrors(fe, 0)).toEqual({});
    expect(['name', 'columns[3].tagId', 'options.triggerTagId', 'columns', 'something.else', 'ts'].map(isFormField)).toEqual([
      true,
      true,
      true,
      true,
      false,
      false,
    ]);
  });

  it('suggests column names the server takes', () => {
    const cases: [string, string, string][] = [
      ['press-01', 'Zone 1 temp', 'press_01_zone_1_temp'],
      ['Öfen', 'Tür offen', 'ofen_tur_offen'],
      ['1st', 'x', 'c_1st_x'],
      ['m', 'a'.repeat(80), ('m_' + 'a'.repeat(80)).slice(0, 63)],
    ];
    for (const [m, t, want] of cases) expect(suggestColumnName(m, t)).toBe(want);
  });
});
