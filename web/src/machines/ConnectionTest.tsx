// The connection test of the machine dialog: one read of one address (or one tag by its
// address) with the settings as typed, saved or not.
import { useMutation } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { ApiError, fieldErrors } from '../api/client';
import type { Protocol } from '../api/machines';
import { REGISTER_TYPES } from './config';
import { commissionApi, type ConnRequest } from './commission';
import { spacedThumbprint, testFieldOf, untrustedServer } from './protocols';
import { Field, Notice, SelectField } from '../ui/controls';
import { useShell } from '../shell/context';

const OWN = ['registerType', 'address', 'item'];

interface Props {
  protocol: Protocol | undefined;
  // The connection as typed, or the form's own problems.
  conn: () => { conn?: ConnRequest; errors: Record<string, string> };
  // Problems of the connection fields go to the dialog's own fields.
  onFieldErrors: (errors: Record<string, string>) => void;
  // The protocol settings as typed: a failed test's sentence goes to the setting it names.
  settings?: Record<string, string>;
  // The person trusts the OPC UA server's certificate shown after a failed test.
  onTrust?: (thumbprint: string) => void;
}

export function ConnectionTest({ protocol, conn, onFieldErrors, settings = {}, onTrust }: Props) {
  const { api } = useShell();
  const [registerType, setRegisterType] = useState('holding_register');
  const [address, setAddress] = useState('');
  const [item, setItem] = useState('');
  const [local, setLocal] = useState<Record<string, string>>({});
  const test = useMutation({
    mutationFn: (c: ConnRequest) => {
      if (protocol?.items) return commissionApi.test(api, c, { item: item.trim() });
      return commissionApi.test(api, c, { registerType, ...(address.trim() === '' ? {} : { address: Number(address) }) });
    },
    onError: (err) => onFieldErrors(Object.fromEntries(Object.entries(fieldErrors(err)).filter(([k]) => !OWN.includes(k)))),
    onSuccess: (r) => {
      const at = !r.ok && protocol ? testFieldOf(protocol.id, r.message, settings) : null;
      if (at && protocol?.settings?.includes(at)) onFieldErrors({ [`settings.${at}`]: r.message });
    },
  });
  // Trusting changes the settings; the test runs again once the dialog holds them.
  const [retest, setRetest] = useState(0);
  useEffect(() => {
    if (retest) run();
  }, [retest]);
  const fe = { ...local, ...fieldErrors(test.error) };
  const general = test.error && !Object.keys(fe).length ? (test.error as ApiError).message : null;
  const run = () => {
    const errors: Record<string, string> = {};
    if (!protocol?.items && address.trim() !== '' && !Number.isInteger(Number(address))) errors.address = 'Enter a whole number';
    setLocal(errors);
    const c = conn();
    onFieldErrors(c.errors);
    if (Object.keys(errors).length || !c.conn) return;
    test.mutate(c.conn);
  };
  const r = test.data;
  const untrusted = r && !r.ok && protocol?.id === 'opcua' ? untrustedServer(r.message) : null;
  return (
    <fieldset className="fieldset" aria-label="Connection test">
      <legend>Test the connection</legend>
      {r ? (
        <Notice kind={!r.ok ? 'error' : r.errorCode ? 'warning' : 'info'}>
          {r.message}
          {r.value !== undefined ? <span data-testid="test-value">{`. Read: ${r.value === true ? 'on' : r.value === false ? 'off' : r.value.toLocaleString()}`}</span> : null}
        </Notice>
      ) : null}
      {untrusted && onTrust ? (
        <div className="trust" role="group" aria-label="Server certificate">
          <p>
            <strong>{untrusted.changed ? 'The server shows a different certificate than the one trusted.' : 'The server’s certificate is not trusted yet.'}</strong> Compare its fingerprint with
            the one the server’s own settings show before you trust it.
          </p>
          <dl className="trust__facts">
            <dt>Fingerprint (SHA-1)</dt>
            <dd className="mono" data-testid="server-thumbprint">
              {spacedThumbprint(untrusted.thumbprint)}
            </dd>
            {untrusted.validUntil ? (
              <>
                <dt>Valid until</dt>
                <dd data-testid="server-valid-until">{untrusted.validUntil}</dd>
              </>
            ) : null}
          </dl>
          <button
            type="button"
            className="btn btn--primary"
            onClick={() => {
              onTrust(untrusted.thumbprint);
              setRetest((n) => n + 1);
            }}
          >
            Trust this server
          </button>
        </div>
      ) : null}
      {general ? <Notice kind="error">{general}</Notice> : null}
      {Object.keys(fe).some((k) => !OWN.includes(k)) ? <Notice kind="error">Correct the marked fields first.</Notice> : null}
      <div className="row">
        {protocol?.items ? (
          <Field label="Tag address to read (optional)" placeholder={protocol.itemHint} value={item} onChange={(e) => setItem(e.target.value)} error={fe.item} />
        ) : (
          <>
            <SelectField label="Read from" value={registerType} onChange={(e) => setRegisterType(e.target.value)} options={REGISTER_TYPES} error={fe.registerType} />
            <Field label="Address (optional)" inputMode="numeric" value={address} onChange={(e) => setAddress(e.target.value)} error={fe.address} />
          </>
        )}
        <button type="button" className="btn" disabled={test.isPending || !protocol} onClick={run}>
          {test.isPending ? 'Testing…' : 'Test connection'}
        </button>
      </div>
    </fieldset>
  );
}
