import { describe, expect, it } from 'vitest';
import { reasonHere } from './Assistant';
import { actionWords, subjectName, subjectRoute } from './words';

describe('approval words', () => {
  it.each([
    ['POST', '/api/v1/admin/pages/5/publish', 'Line 1 overview', '', 'Publish the screen Line 1 overview'],
    ['POST', '/admin/pages/5/unpublish', 'Line 1 overview', '', 'Unpublish the screen Line 1 overview: operators no longer see it'],
    ['PUT', '/admin/pages/5/grants', '', '', 'Change who may open screen #5'],
    ['DELETE', '/admin/pages/5', 'Old', '', 'Delete the screen Old'],
    ['POST', '/admin/machines/4/disable', 'Press', '', 'Stop polling the machine Press'],
    ['PUT', '/admin/machines/4', 'Press', '{"name":"Press 2"}', 'Change the machine Press'],
    ['POST', '/admin/machines', '', '{"name":"chiller_01"}', 'Add the machine chiller_01'],
    ['POST', '/admin/data-tables/2/clear', 'plant_log', '', 'Delete every row of the data table plant_log'],
    ['POST', '/app/recipes/9/load', 'Batch A', '', 'Load the recipe Batch A into its machine'],
    ['POST', '/admin/test-write', '', '', 'Write a value to a machine tag'],
    ['PUT', '/admin/settings/site', '', '', 'Change the server settings'],
    // Nothing the card knows: the assistant's words stand alone.
    ['POST', '/admin/pages/5/duplicate', '', '', ''],
    ['POST', '/sql/connections/2/write', '', '', ''],
  ])('%s %s', (method, path, name, body, want) => expect(actionWords(method, path, name, body)).toBe(want));

  it('reads the name of the subject of a request, not of a collection', () => {
    expect(subjectRoute('POST', '/api/v1/admin/pages/5/publish')).toBe('/admin/pages/5');
    expect(subjectRoute('POST', '/admin/machines')).toBe('');
    expect(subjectRoute('POST', '/admin/test-write')).toBe('');
    expect(subjectName({ id: 4, name: 'Press' })).toBe('Press');
    expect(subjectName({ username: 'anna' })).toBe('anna');
    expect(subjectName(null)).toBe('');
  });

  it('names the menu the settings are in', () => {
    expect(reasonHere('An administrator needs to enter your AI key in Settings > Kelvanor AI.')).toBe('An administrator needs to enter your AI key in Administer › Kelvanor AI.');
    expect(reasonHere('Your role cannot use Kelvanor AI. An administrator can change this in Settings.')).toBe('Your role cannot use Kelvanor AI. An administrator can change this in Administer › Kelvanor AI.');
  });
});
