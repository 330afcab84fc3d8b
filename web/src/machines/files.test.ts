import { describe, expect, it } from 'vitest';
import { ApiClient } from '../api/client';
import type { Group } from '../api/machines';
import { envelope, fakeFetch } from '../test/fakes';
import { newTag } from './config';
import { csvName, csvProblems, importedTags, mergeCSV, tagFilesApi, toBase64 } from './files';

const group = (): Group => ({ id: 4, name: 'Values', registerType: 'holding_register', startAddress: 0, endAddress: 99, sortOrder: 0, tags: [] });

describe('tag list files', () => {
  it('checks an upload in the machine numbering and gives the tags back from 0', async () => {
    const f = fakeFetch({
      'POST /admin/tags/csv/import': () => ({ status: 200, body: { tags: [{ ...newTag('speed', 1), dataType: 'FLOAT32' }] } }),
    });
    const tags = await tagFilesApi.importCSV(new ApiClient({ fetch: f.fetch }), group(), 1, 'address,tag_name,data_type\n1,speed,FLOAT32\n');
    expect(f.sent[0].body).toEqual({ csv: 'address,tag_name,data_type\n1,speed,FLOAT32\n', registerType: 'holding_register', startAddress: 1, endAddress: 100, addressBase: 1 });
    expect(tags.map((t) => t.address)).toEqual([0]);
  });

  it('keeps the identity and write settings of a tag the file names again', () => {
    const old = { ...newTag('Speed', 0), id: 11, writable: true, writeMax: 100, deadband: 0.5 };
    const gone = { ...newTag('gone', 2), id: 12 };
    const merged = mergeCSV([old, gone], [{ ...newTag('speed', 4), dataType: 'FLOAT32', unit: 'rpm' }, newTag('new_one', 6)]);
    expect(merged).toHaveLength(2);
    expect(merged[0]).toMatchObject({ id: 11, name: 'speed', address: 4, dataType: 'FLOAT32', unit: 'rpm', writable: true, writeMax: 100, deadband: 0.5 });
    expect(merged[1].id).toBeUndefined();
  });

  it('lists the problems of a refused upload by row', async () => {
    const f = fakeFetch({
      'POST /admin/tags/csv/import': () => ({
        ...envelope(422, 'VALIDATION_FAILED', 'Row 3: Unknown data type "FLOAT". Nothing was imported (2 problem(s)).'),
        body: {
          error: {
            code: 'VALIDATION_FAILED',
            message: 'Row 3: Unknown data type "FLOAT". Nothing was imported (2 problem(s)).',
            details: [
              { row: 3, field: 'data_type', message: 'Unknown data type "FLOAT". Use one of BOOL, INT16' },
              { row: 5, field: '', message: 'Not a valid CSV row: bare quote' },
            ],
          },
        },
      }),
    });
    const err = await tagFilesApi.importCSV(new ApiClient({ fetch: f.fetch }), group(), 0, 'x').catch((e: unknown) => e);
    expect(csvProblems(err)).toEqual([
      { row: 3, field: 'data_type', message: 'Unknown data type "FLOAT". Use one of BOOL, INT16' },
      { row: 5, field: '', message: 'Not a valid CSV row: bare quote' },
    ]);
  });

  it('turns an engineering-tool list into item tags without doubling names', () => {
    const { tags, duplicates } = importedTags(
      { format: 'TIA Portal', tags: [{ name: 'Motor 1 Start', address: 'M0.0', dataType: 'BOOL' }, { name: 'motor 1 start', address: 'M0.1', dataType: 'BOOL' }, { name: 'Label', address: 'DB1.DBB0', dataType: 'STRING', stringLength: 32, description: 'Batch' }] },
      [],
    );
    expect(duplicates).toBe(1);
    expect(tags.map((t) => [t.name, t.item, t.dataType, t.stringLength, t.description])).toEqual([
      ['Motor 1 Start', 'M0.0', 'BOOL', null, ''],
      ['Label', 'DB1.DBB0', 'STRING', 32, 'Batch'],
    ]);
  });

  it('names the file as the group download does and encodes large files', () => {
    expect(csvName('Press 1', group(), 1)).toBe('Press_1_holding_register_1-100');
    const bytes = new Uint8Array(100_000).map((_, i) => i % 256);
    expect(atob(toBase64(bytes)).length).toBe(100_000);
    expect(atob(toBase64(bytes)).charCodeAt(99_999)).toBe(99_999 % 256);
  });
});
