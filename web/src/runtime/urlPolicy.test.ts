import { describe, expect, it } from 'vitest';
import cases from './testdata/url_policy_cases.json';
import { cleanPath, urlAllowed, urlUnder } from './urlPolicy';

describe('allowed outside addresses', () => {
  it.each(cases as { entry: string; url: string; allowed: boolean }[])('$entry ← $url: $allowed', (c) => {
    expect(urlUnder(c.url, c.entry)).toBe(c.allowed);
  });
  it('cleans paths like the server', () => {
    expect(cleanPath('//a//b/')).toBe('/a/b/');
    expect(cleanPath('/a/../..')).toBe('/');
  });
  it('tries every entry of the list', () => {
    expect(urlAllowed('https://b.example/x', ['https://a.example', 'https://b.example'])).toBe(true);
    expect(urlAllowed('https://b.example/x', null)).toBe(false);
  });
});
