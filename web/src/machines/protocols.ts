// How the machine form shows each protocol's settings: the kind of field, its choices,
// defaults and hints, when a field applies (an SNMP community only for v1 and v2c), and
// the checks made before the server is asked. The settings themselves (which keys a
// protocol has) come from the server's protocol list; a key this table does not know is
// shown as a plain text field.
import { isSecret, SETTING_LABEL } from './tree';

export type SettingKind = 'text' | 'secret' | 'select' | 'check' | 'lines';

export interface SettingRule {
  kind: SettingKind;
  label?: string;
  options?: readonly (readonly [string, string])[];
  // The value a new machine starts with.
  initial?: string;
  placeholder?: string;
  hint?: string;
  // Whether the field applies, given the settings as typed.
  when?: (s: Readonly<Record<string, string>>) => boolean;
  // A problem with the value as typed, or null.
  check?: (v: string, s: Readonly<Record<string, string>>) => string | null;
}

const v = (s: Readonly<Record<string, string>>, k: string) => (s[k] ?? '').trim();

const url = (schemes: string[], example: string) => (text: string) => {
  const t = text.trim();
  if (t === '') return `Enter the address, e.g. ${example}`;
  const m = /^([a-z][a-z0-9+.-]*):\/\/./i.exec(t);
  if (!m || !schemes.includes(m[1].toLowerCase())) return `Start with ${schemes.map((x) => x + '://').join(' or ')}, e.g. ${example}`;
  return null;
};

export const UA_POLICIES = ['None', 'Basic256Sha256', 'Aes128_Sha256_RsaOaep', 'Aes256_Sha256_RsaPss'] as const;
export const UA_MODES = ['None', 'Sign', 'SignAndEncrypt'] as const;
const uaSecured = (s: Readonly<Record<string, string>>) => (v(s, 'securityPolicy') || 'None') !== 'None' || (v(s, 'securityMode') || 'None') !== 'None';

const snmpV3 = (s: Readonly<Record<string, string>>) => v(s, 'version') === '3';
const noneish = (x: string) => x === '' || x.toLowerCase() === 'none';

export const PROTOCOL_RULES: Record<string, Record<string, SettingRule>> = {
  logix: {
    path: {
      kind: 'text',
      label: 'Route to the CPU',
      placeholder: '1,0',
      hint: 'Backplane port and slot of the processor, e.g. 1,0 (the default), or none for a controller reached directly',
    },
  },
  opcua: {
    endpoint: { kind: 'text', placeholder: 'opc.tcp://192.168.1.20:4840', check: url(['opc.tcp'], 'opc.tcp://192.168.1.20:4840') },
    securityPolicy: { kind: 'select', initial: 'None', options: UA_POLICIES.map((p) => [p, p] as const) },
    securityMode: {
      kind: 'select',
      initial: 'None',
      options: [
        ['None', 'None'],
        ['Sign', 'Sign'],
        ['SignAndEncrypt', 'Sign and encrypt'],
      ],
      check: (m, s) => {
        const policy = v(s, 'securityPolicy') || 'None';
        const mode = m.trim() || 'None';
        if (policy === 'None' && mode !== 'None') return 'Without a security policy the mode is None';
        if (policy !== 'None' && mode === 'None') return 'Choose Sign or Sign and encrypt for this policy';
        return null;
      },
    },
    username: { kind: 'text', hint: 'Empty signs in anonymously' },
    password: { kind: 'secret', when: (s) => v(s, 'username') !== '' },
    subscribe: { kind: 'check', label: 'Subscribe to changes instead of reading each poll', initial: 'false' },
    serverThumbprint: {
      kind: 'text',
      label: 'Trusted server certificate (SHA-1 thumbprint)',
      hint: 'Filled by “Trust this server” after a connection test',
      when: uaSecured,
      check: (t) => (t.trim() === '' || /^[0-9a-f]{40}$/i.test(t.replace(/[\s:]/g, '')) ? null : 'A thumbprint is 40 hexadecimal digits'),
    },
  },
  mqtt: {
    endpoint: { kind: 'text', label: 'Broker URL', placeholder: 'mqtt://127.0.0.1:1883', check: url(['mqtt', 'mqtts'], 'mqtt://127.0.0.1:1883') },
    username: { kind: 'text', hint: 'Empty connects without a login' },
    password: { kind: 'secret', when: (s) => v(s, 'username') !== '' },
    clientId: { kind: 'text', label: 'Client ID', hint: 'Empty lets the server choose one' },
    sparkplug: { kind: 'check', label: 'Sparkplug B: read the births and data of Sparkplug edge nodes', initial: 'false' },
  },
  mtconnect: {
    endpoint: { kind: 'text', label: 'Agent URL', placeholder: 'http://192.168.1.30:5000', check: url(['http', 'https'], 'http://192.168.1.30:5000') },
  },
  rest: {
    endpoint: { kind: 'text', label: 'Base URL', placeholder: 'https://gateway.local/api', check: url(['http', 'https'], 'https://gateway.local/api') },
    authType: {
      kind: 'select',
      label: 'Authentication',
      initial: 'none',
      options: [
        ['none', 'None'],
        ['basic', 'User name and password'],
        ['bearer', 'Bearer token'],
        ['apiKey', 'API key header'],
      ],
    },
    username: { kind: 'text', when: (s) => v(s, 'authType') === 'basic' },
    password: { kind: 'secret', when: (s) => v(s, 'authType') === 'basic' },
    token: { kind: 'secret', when: (s) => v(s, 'authType') === 'bearer' },
    apiKeyHeader: {
      kind: 'text',
      placeholder: 'X-API-Key',
      when: (s) => v(s, 'authType') === 'apiKey',
      check: (t) => (t.trim() === '' || /^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/.test(t.trim()) ? null : 'A header name has letters, digits and - only'),
    },
    apiKey: { kind: 'secret', label: 'API key', when: (s) => v(s, 'authType') === 'apiKey' },
    headers: {
      kind: 'lines',
      label: 'Extra headers (secret)',
      placeholder: 'X-Site: north\nX-Token: …',
      hint: 'Name: value, one per line; kept secret like a password',
      check: (t) => {
        for (const line of t.split(/[\n;]/)) {
          const e = line.trim();
          if (e === '') continue;
          const c = e.indexOf(':');
          if (c <= 0 || !/^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/.test(e.slice(0, c).trim())) return 'Use Name: value, one per line or separated by ;';
        }
        return null;
      },
    },
  },
  snmp: {
    version: {
      kind: 'select',
      initial: '2c',
      options: [
        ['1', 'v1'],
        ['2c', 'v2c'],
        ['3', 'v3 (user and keys)'],
      ],
    },
    community: {
      kind: 'secret',
      hint: 'The agent’s read community, e.g. public',
      when: (s) => !snmpV3(s),
    },
    username: { kind: 'text', label: 'v3 user name', when: snmpV3, check: (t, s) => (snmpV3(s) && t.trim() === '' ? 'SNMP v3 needs a user name' : null) },
    authProtocol: {
      kind: 'select',
      initial: 'none',
      when: snmpV3,
      options: [
        ['none', 'None'],
        ['MD5', 'MD5'],
        ['SHA', 'SHA'],
        ['SHA256', 'SHA-256'],
        ['SHA512', 'SHA-512'],
      ],
    },
    authPassword: { kind: 'secret', when: (s) => snmpV3(s) && !noneish(v(s, 'authProtocol')) },
    privProtocol: {
      kind: 'select',
      initial: 'none',
      when: snmpV3,
      options: [
        ['none', 'None'],
        ['DES', 'DES'],
        ['AES', 'AES'],
        ['AES256', 'AES-256'],
      ],
      check: (p, s) => (snmpV3(s) && !noneish(p.trim()) && noneish(v(s, 'authProtocol')) ? 'SNMP v3 privacy needs authentication too' : null),
    },
    privPassword: { kind: 'secret', when: (s) => snmpV3(s) && !noneish(v(s, 'privProtocol')) },
  },
};

export function settingRule(protocol: string, key: string): SettingRule {
  const r = PROTOCOL_RULES[protocol]?.[key];
  if (r) return r;
  return { kind: isSecret(key) ? 'secret' : 'text' };
}

export const settingLabel = (protocol: string, key: string) => settingRule(protocol, key).label ?? SETTING_LABEL[key] ?? key;

// The settings a new machine of the protocol starts with.
export function initialSettings(protocol: string, keys: readonly string[]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const k of keys) {
    const i = settingRule(protocol, k).initial;
    if (i !== undefined) out[k] = i;
  }
  return out;
}

export const settingShown = (protocol: string, key: string, s: Readonly<Record<string, string>>) => settingRule(protocol, key).when?.(s) ?? true;

// The problems of the settings as typed, keyed "settings.<key>" as the server names them.
// A secret left empty keeps the stored one, so it is not checked here: the server says
// when it is missing. Fields that do not apply are not checked either.
export function settingErrors(protocol: string, keys: readonly string[], s: Readonly<Record<string, string>>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const k of keys) {
    const r = settingRule(protocol, k);
    if (r.when && !r.when(s)) continue;
    const e = r.check?.(s[k] ?? '', s);
    if (e) out[`settings.${k}`] = e;
  }
  return out;
}

// The server's answer to a connection test when the OPC UA server's certificate is not
// the trusted one: its thumbprint and how long it is valid, for the person to check.
export interface UntrustedServer {
  thumbprint: string;
  validUntil: string | null;
  changed: boolean;
}

export function untrustedServer(message: string): UntrustedServer | null {
  let m = /certificate is not trusted yet \(thumbprint ([0-9A-Fa-f]{40}), valid until (\d{4}-\d{2}-\d{2})\)/.exec(message);
  if (m) return { thumbprint: m[1].toUpperCase(), validUntil: m[2], changed: false };
  m = /certificate changed \(thumbprint ([0-9A-Fa-f]{40})\)/.exec(message);
  if (m) return { thumbprint: m[1].toUpperCase(), validUntil: null, changed: true };
  return null;
}

// A thumbprint as people compare it: pairs of digits separated by colons.
export const spacedThumbprint = (t: string) => (t.replace(/[\s:]/g, '').toUpperCase().match(/.{1,2}/g) ?? []).join(':');

// The setting a failed connection test is about, where its sentence is shown, or null
// for a sentence about the connection as a whole.
export function testFieldOf(protocol: string, message: string, s: Readonly<Record<string, string>>): string | null {
  if (/refused the user name or password/i.test(message)) return 'password';
  if (protocol === 'snmp' && /refused the v3 user or password/i.test(message)) return 'authPassword';
  if (protocol === 'rest' && /refused the login \(HTTP 401\)/i.test(message)) {
    const t = v(s, 'authType');
    return t === 'bearer' ? 'token' : t === 'apiKey' ? 'apiKey' : t === 'basic' ? 'password' : 'authType';
  }
  if (protocol === 'opcua' && /does not offer security/i.test(message)) return 'securityMode';
  return null;
}
