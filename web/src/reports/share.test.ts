import { describe, expect, it } from 'vitest';
import { shareText } from './DesignShare';

describe('shareText', () => {
  it.each([
    [undefined, 'Administrators and supervisors only'],
    [{}, 'Administrators and supervisors only'],
    [{ roles: ['user'] }, 'Shared with operators'],
    [{ roles: ['viewer', 'user'], users: ['ann'] }, 'Shared with operators, viewers, ann'],
    [{ users: ['ann', 'Bob'] }, 'Shared with ann, Bob'],
  ])('%j reads %s', (share, text) => {
    expect(shareText(share)).toBe(text);
  });
});
