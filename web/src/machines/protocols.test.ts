import { describe, expect, it } from 'vitest';
import { initialSettings, settingErrors, settingShown, spacedThumbprint, testFieldOf, untrustedServer } from './protocols';

// The settings each protocol's row of the server's list names.
const KEYS: Record<string, string[]> = {
  logix: ['path'],
  opcua: ['endpoint', 'securityPolicy', 'securityMode', 'username', 'password', 'subscribe', 'serverThumbprint'],
  mqtt: ['endpoint', 'username', 'password', 'clientId', 'sparkplug'],
  mtconnect: ['endpoint'],
  rest: ['endpoint', 'authType', 'username', 'password', 'token', 'apiKeyHeader', 'apiKey', 'headers'],
  snmp: ['version', 'community', 'username', 'authProtocol', 'authPassword', 'privProtocol', 'privPassword'],
};

const THUMB = '3F2A9C0011223344556677889900AABBCCDDEEFF';

// protocol, settings as typed, the fields shown, the problems found.
const CASES: [string, Record<string, string>, string[], Record<string, string>][] = [
  ['logix', { path: '' }, ['path'], {}],
  ['logix', { path: '1,0,2,192.168.1.5' }, ['path'], {}],
  ['opcua', { endpoint: '', securityPolicy: 'None', securityMode: 'None' }, ['endpoint', 'securityPolicy', 'securityMode', 'username', 'subscribe'], { 'settings.endpoint': 'Enter the address, e.g. opc.tcp://192.168.1.20:4840' }],
  ['opcua', { endpoint: 'http://plc:4840' }, ['endpoint', 'securityPolicy', 'securityMode', 'username', 'subscribe'], { 'settings.endpoint': 'Start with opc.tcp://, e.g. opc.tcp://192.168.1.20:4840' }],
  ['opcua', { endpoint: 'opc.tcp://plc:4840', securityPolicy: 'None', securityMode: 'Sign' }, ['endpoint', 'securityPolicy', 'securityMode', 'username', 'subscribe', 'serverThumbprint'], { 'settings.securityMode': 'Without a security policy the mode is None' }],
  ['opcua', { endpoint: 'opc.tcp://plc:4840', securityPolicy: 'Basic256Sha256', securityMode: 'None' }, ['endpoint', 'securityPolicy', 'securityMode', 'username', 'subscribe', 'serverThumbprint'], { 'settings.securityMode': 'Choose Sign or Sign and encrypt for this policy' }],
  [
    'opcua',
    { endpoint: 'opc.tcp://plc:4840', securityPolicy: 'Basic256Sha256', securityMode: 'SignAndEncrypt', username: 'op', serverThumbprint: spacedThumbprint(THUMB) },
    ['endpoint', 'securityPolicy', 'securityMode', 'username', 'password', 'subscribe', 'serverThumbprint'],
    {},
  ],
  ['opcua', { endpoint: 'opc.tcp://plc:4840', securityPolicy: 'Basic256Sha256', securityMode: 'Sign', serverThumbprint: 'abc' }, ['endpoint', 'securityPolicy', 'securityMode', 'username', 'subscribe', 'serverThumbprint'], { 'settings.serverThumbprint': 'A thumbprint is 40 hexadecimal digits' }],
  ['mqtt', { endpoint: 'mqtt://127.0.0.1:1883', sparkplug: 'true' }, ['endpoint', 'username', 'clientId', 'sparkplug'], {}],
  ['mqtt', { endpoint: 'mqtts://broker:8883', username: 'edge' }, ['endpoint', 'username', 'password', 'clientId', 'sparkplug'], {}],
  ['mqtt', { endpoint: 'tcp://broker:1883' }, ['endpoint', 'username', 'clientId', 'sparkplug'], { 'settings.endpoint': 'Start with mqtt:// or mqtts://, e.g. mqtt://127.0.0.1:1883' }],
  ['mtconnect', { endpoint: 'http://agent:5000' }, ['endpoint'], {}],
  ['rest', { endpoint: 'https://gw/api', authType: 'none' }, ['endpoint', 'authType', 'headers'], {}],
  ['rest', { endpoint: 'https://gw/api', authType: 'basic' }, ['endpoint', 'authType', 'username', 'password', 'headers'], {}],
  ['rest', { endpoint: 'https://gw/api', authType: 'bearer' }, ['endpoint', 'authType', 'token', 'headers'], {}],
  ['rest', { endpoint: 'https://gw/api', authType: 'apiKey', apiKeyHeader: 'X Key' }, ['endpoint', 'authType', 'apiKeyHeader', 'apiKey', 'headers'], { 'settings.apiKeyHeader': 'A header name has letters, digits and - only' }],
  ['rest', { endpoint: 'https://gw/api', headers: 'X-Site: north\nbroken' }, ['endpoint', 'authType', 'headers'], { 'settings.headers': 'Use Name: value, one per line or separated by ;' }],
  ['snmp', { version: '2c' }, ['version', 'community'], {}],
  ['snmp', { version: '1' }, ['version', 'community'], {}],
  ['snmp', { version: '3', username: '' }, ['version', 'username', 'authProtocol', 'privProtocol'], { 'settings.username': 'SNMP v3 needs a user name' }],
  ['snmp', { version: '3', username: 'mon', authProtocol: 'SHA256', privProtocol: 'AES' }, ['version', 'username', 'authProtocol', 'authPassword', 'privProtocol', 'privPassword'], {}],
  ['snmp', { version: '3', username: 'mon', authProtocol: 'none', privProtocol: 'AES' }, ['version', 'username', 'authProtocol', 'privProtocol', 'privPassword'], { 'settings.privProtocol': 'SNMP v3 privacy needs authentication too' }],
];

describe('protocol settings rules', () => {
  it.each(CASES)('%s %j', (protocol, settings, shown, errors) => {
    expect(KEYS[protocol].filter((k) => settingShown(protocol, k, settings))).toEqual(shown);
    expect(settingErrors(protocol, KEYS[protocol], settings)).toEqual(errors);
  });

  it('starts a new machine with the defaults the drivers take for empty', () => {
    expect(initialSettings('opcua', KEYS.opcua)).toEqual({ securityPolicy: 'None', securityMode: 'None', subscribe: 'false' });
    expect(initialSettings('snmp', KEYS.snmp)).toEqual({ version: '2c', authProtocol: 'none', privProtocol: 'none' });
    expect(initialSettings('rest', KEYS.rest)).toEqual({ authType: 'none' });
    // A protocol without rules (or a setting the table does not know) starts empty.
    expect(initialSettings('s7', ['rack', 'slot'])).toEqual({});
  });
});

describe('connection test answers', () => {
  it('reads the untrusted server certificate out of the driver’s sentence', () => {
    expect(
      untrustedServer(`The server's certificate is not trusted yet (thumbprint ${THUMB}, valid until 2046-12-16). Check it, then trust it in the machine's OPC UA settings.`),
    ).toEqual({ thumbprint: THUMB, validUntil: '2046-12-16', changed: false });
    expect(untrustedServer(`The server's certificate changed (thumbprint ${THUMB.toLowerCase()}). Check it, then trust it again in the machine's OPC UA settings.`)).toEqual({
      thumbprint: THUMB,
      validUntil: null,
      changed: true,
    });
    // An expired certificate cannot be trusted from here, nor can any other failure.
    expect(untrustedServer("The server's certificate is not valid now (valid 2020-01-01 to 2021-01-01).")).toBeNull();
    expect(untrustedServer('The server did not answer in time.')).toBeNull();
    expect(spacedThumbprint('3f2a9c')).toBe('3F:2A:9C');
  });

  it.each([
    ['mqtt', 'The MQTT broker refused the user name or password.', {}, 'password'],
    ['opcua', 'The server refused the user name or password.', {}, 'password'],
    ['opcua', 'The server does not offer security Basic256Sha256 / Sign. Choose another security policy or mode.', {}, 'securityMode'],
    ['snmp', 'The SNMP agent refused the v3 user or password.', {}, 'authPassword'],
    ['rest', 'The server refused the login (HTTP 401). Check the authentication settings.', { authType: 'bearer' }, 'token'],
    ['rest', 'The server refused the login (HTTP 401). Check the authentication settings.', { authType: 'apiKey' }, 'apiKey'],
    ['mqtt', 'The MQTT broker refused the connection. Check the port and that the broker is running.', {}, null],
  ])('%s: %s goes to %s', (protocol, message, settings, field) => {
    expect(testFieldOf(protocol, message, settings)).toBe(field);
  });
});
