// The connection test of the machine dialog: one read of one address (or one tag by its
// address) with the settings as typed, saved or not.
import { useMutation } from '@tanstack/react-query';
import { useState } from 'react';
import { ApiError, fieldErrors } from '../api/client';
import type { Protocol } from '../api/machines';
import { REGISTER_TYPES } from '../machines/config';
import { commissionApi, type ConnRequest } from '../machines/commission';
import { Field, Notice, SelectField } from '../ui/controls';
import { useShell } from './context';

const OWN = ['registerType', 'address', 'item'];

interface Props {
  protocol: Protocol | undefined;
  // The connection as typed, or the form's own problems.
  conn: () => { conn?: ConnRequest; errors: Record<string, string> };
  // Problems of the connection fields go to the dialog's own fields.
  onFieldErrors: (errors: Record<string, string>) => void;
}

export function ConnectionTest({ protocol, conn, onFieldErrors }: Props) {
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
  });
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
  return (
    <fieldset className="fieldset" aria-label="Connection test">
      <legend>Test the connection</legend>
      {r ? (
        <Notice kind={!r.ok ? 'error' : r.errorCode ? 'warning' : 'info'}>
          {r.message}
          {r.value !== undefined ? <span data-testid="test-value">{`. Read: ${r.value === true ? 'on' : r.value === false ? 'off' : r.value.toLocaleString()}`}</span> : null}
        </Notice>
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
