import { describe, expect, it } from 'vitest';
import { formOf, move, settingsBody, splitAddresses, testFieldErrors } from './form';

describe('notification form', () => {
  it.each([
    ['a@x.com\nb@x.com', ['a@x.com', 'b@x.com']],
    ['a@x.com, b@x.com; c@x.com', ['a@x.com', 'b@x.com', 'c@x.com']],
    ['"Shift, night" <n@x.com>, d@x.com', ['"Shift, night" <n@x.com>', 'd@x.com']],
    ['Plant, Lead <lead@x.com>', ['Plant', 'Lead <lead@x.com>']],
    ['  \n , ', []],
  ])('splits %j', (text, list) => expect(splitAddresses(text)).toEqual(list));

  it('sends the password only when typed and the addresses only for e-mail rules', () => {
    const f = formOf({
      via: 'smtp',
      smtp: { host: 'mail.plant', port: 587, security: 'starttls', username: 'scada', from: 'scada@plant' },
      passwordSet: true,
      rules: [
        { name: 'Shift', enabled: true, channel: 'email', to: ['a@x.com'], admins: false, url: '', header: '', body: '', maxPriority: 2, events: ['active'], comm: false },
        { name: 'Hook', enabled: true, channel: 'webhook', to: [], admins: false, url: 'https://h', header: 'Authorization: ********', body: '', maxPriority: 4, events: ['active'], comm: true },
      ],
    });
    expect(f.rules[0].toText).toBe('a@x.com');
    const kept = settingsBody(f);
    expect('password' in kept.smtp).toBe(false);
    // The masked header goes back as shown: the server takes the stored value over.
    expect(kept.rules[1]).toMatchObject({ to: [], header: 'Authorization: ********' });
    expect(settingsBody({ ...f, password: 'n3w' }).smtp.password).toBe('n3w');
    f.rules[1].channel = 'webhook';
    f.rules[1].toText = 'stale@x.com';
    expect(settingsBody(f).rules[1].to).toEqual([]);
  });

  it('places a test refusal at the tested rule and moves rules within bounds', () => {
    expect(testFieldErrors({ 'rule.url': 'Enter an http:// or https:// address', 'smtp.host': 'Enter the mail server and port' }, 2)).toEqual({
      'rules[2].url': 'Enter an http:// or https:// address',
      'smtp.host': 'Enter the mail server and port',
    });
    expect(move(['a', 'b', 'c'], 0, -1)).toEqual(['a', 'b', 'c']);
    expect(move(['a', 'b', 'c'], 1, 1)).toEqual(['a', 'c', 'b']);
  });
});
