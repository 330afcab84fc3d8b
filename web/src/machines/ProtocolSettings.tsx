// One protocol's own settings in the machine dialog, each shown as its rule says (a
// choice, a switch, a secret) and only while it applies. Secrets show only whether they
// are set; an empty one keeps the stored value.
import type { Protocol } from '../api/machines';
import { settingLabel, settingRule, settingShown } from './protocols';
import { CheckField, Field, SelectField, TextAreaField } from '../ui/controls';

interface Props {
  protocol: Protocol;
  settings: Record<string, string>;
  secretsSet: readonly string[];
  errors: Record<string, string>;
  onChange: (key: string, value: string) => void;
}

export function ProtocolSettings({ protocol, settings, secretsSet, errors, onChange }: Props) {
  const keys = (protocol.settings ?? []).filter((k) => settingShown(protocol.id, k, settings));
  const checks = keys.filter((k) => settingRule(protocol.id, k).kind === 'check');
  const rest = keys.filter((k) => settingRule(protocol.id, k).kind !== 'check');
  return (
    <fieldset className="fieldset" aria-label={`${protocol.name} settings`}>
      <legend>{protocol.name} settings</legend>
      <div className="row row--wrap">
        {rest.map((k) => {
          const r = settingRule(protocol.id, k);
          const label = settingLabel(protocol.id, k);
          const error = errors[`settings.${k}`];
          const value = settings[k] ?? '';
          if (r.kind === 'select') {
            const opts = r.options ?? [];
            // A stored value the list does not know stays choosable rather than vanishing.
            const all = value && !opts.some(([o]) => o === value) ? [...opts, [value, value] as const] : opts;
            return <SelectField key={k} label={label} value={value || r.initial || ''} options={all} onChange={(e) => onChange(k, e.target.value)} error={error} />;
          }
          if (r.kind === 'lines') {
            const stored = secretsSet.includes(k);
            return (
              <div key={k} className="field--wide">
                <TextAreaField
                  label={label}
                  rows={3}
                  value={value}
                  placeholder={stored ? 'Set — leave empty to keep' : r.placeholder}
                  onChange={(e) => onChange(k, e.target.value)}
                  error={error}
                />
                {!error && r.hint ? <div className="field__hint">{r.hint}</div> : null}
              </div>
            );
          }
          const secret = r.kind === 'secret';
          const stored = secretsSet.includes(k);
          return (
            <Field
              key={k}
              label={label}
              type={secret ? 'password' : 'text'}
              autoComplete={secret ? 'new-password' : 'off'}
              value={value}
              placeholder={secret ? (stored ? 'Set — leave empty to keep' : 'Not set') : r.placeholder}
              hint={r.hint}
              onChange={(e) => onChange(k, e.target.value)}
              error={error}
            />
          );
        })}
      </div>
      {checks.map((k) => (
        <CheckField
          key={k}
          label={settingLabel(protocol.id, k)}
          checked={(settings[k] ?? settingRule(protocol.id, k).initial) === 'true'}
          onChange={(e) => onChange(k, e.target.checked ? 'true' : 'false')}
          error={errors[`settings.${k}`]}
        />
      ))}
    </fieldset>
  );
}
