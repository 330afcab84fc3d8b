// Administrators: find devices on a plant subnet. The server asks every address on the
// usual port of each protocol one read-only question (at most two minutes); each answer
// can become a new machine with its address and protocol filled in.
import { useMutation, useQuery } from '@tanstack/react-query';
import { useEffect, useState, type FormEvent } from 'react';
import { Link } from 'react-router';
import { ApiError, fieldErrors } from '../api/client';
import { machinesApi } from '../api/machines';
import { commissionApi, DISCOVER_LIMIT_S, subnetSize, type Device } from './commission';
import type { MachineForm } from './tree';
import { Field, Notice, PageHead } from '../ui/controls';
import { ListTable } from '../ui/list';
import { useProtocols } from './hooks';
import { useShell } from '../shell/context';
import { MachineDialog } from './MachineForm';

// A machine form filled from a finding.
export function formOfDevice(d: Device, taken: readonly string[]): Partial<MachineForm> {
  const base = `${d.protocol}_${d.ip.split('.').pop() ?? ''}`.replace(/[^A-Za-z0-9_-]/g, '_');
  let name = base;
  for (let i = 2; taken.includes(name); i++) name = `${base}_${i}`;
  return { name, protocol: d.protocol, ip: d.ip, port: String(d.port), description: d.detail ?? '' };
}

export function Discover() {
  const { api } = useShell();
  const [subnet, setSubnet] = useState('');
  const [adding, setAdding] = useState<Device | null>(null);
  const [elapsed, setElapsed] = useState(0);
  const protocols = useProtocols(api);
  const machines = useQuery({ queryKey: ['machines'], queryFn: () => machinesApi.list(api) });
  const scan = useMutation({ mutationFn: (s: string) => commissionApi.discover(api, s) });

  useEffect(() => {
    if (!scan.isPending) return;
    const start = Date.now();
    setElapsed(0);
    const t = setInterval(() => setElapsed(Math.round((Date.now() - start) / 1000)), 1000);
    return () => clearInterval(t);
  }, [scan.isPending]);

  const fe = fieldErrors(scan.error);
  const general = scan.error && !fe.subnet ? (scan.error as ApiError).message : null;
  const size = subnetSize(subnet);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    scan.mutate(subnet.trim());
  };
  const name = (id: string) => protocols.data?.find((p) => p.id === id)?.name ?? id;
  const known = new Set((machines.data ?? []).map((m) => `${m.ip}:${m.port}`));
  const devices = scan.data?.devices ?? [];
  return (
    <div className="page page--narrow">
      <PageHead title="Find devices" meta={<Link to="/admin/machines">All machines</Link>} />
      <form className="card" onSubmit={submit} noValidate aria-label="Network scan">
        <p className="muted small">Each address is asked one harmless read-only question on the usual port of every protocol. Nothing is written to any device.</p>
        {general ? <Notice kind="error">{general}</Notice> : null}
        <div className="row">
          <Field
            label="Subnet"
            placeholder="192.168.1.0/24"
            value={subnet}
            onChange={(e) => setSubnet(e.target.value)}
            error={fe.subnet}
            hint={size ? `${size} addresses` : 'At most /22 (1,022 addresses)'}
          />
          <button type="submit" className="btn btn--primary" disabled={scan.isPending || subnet.trim() === ''}>
            {scan.isPending ? 'Scanning…' : 'Scan'}
          </button>
        </div>
        {scan.isPending ? (
          <div className="progress" role="progressbar" aria-label="Scan progress" aria-valuemin={0} aria-valuemax={DISCOVER_LIMIT_S} aria-valuenow={Math.min(elapsed, DISCOVER_LIMIT_S)}>
            <div className="progress__bar" style={{ width: `${Math.min(100, (elapsed / DISCOVER_LIMIT_S) * 100)}%` }} />
            <span className="muted small">
              Scanning{size ? ` ${size} addresses` : ''}… {elapsed} s (stops after {DISCOVER_LIMIT_S} s)
            </span>
          </div>
        ) : null}
      </form>
      {scan.data ? (
        <section className="card" aria-label="Devices found">
          <h3 className="card__title">
            {devices.length} {devices.length === 1 ? 'device' : 'devices'} found among {scan.data.scanned} addresses
          </h3>
          {devices.length ? (
            <ListTable
              rows={devices}
              rowKey={(d) => `${d.ip}:${d.port}:${d.protocol}`}
              rowData={(d) => ({ 'data-device': `${d.ip}:${d.port}` })}
              columns={[
                { header: 'Address', cell: (d) => `${d.ip}:${d.port}` },
                { header: 'Protocol', cell: (d) => name(d.protocol) },
                { header: 'Device', cell: (d) => d.detail ?? '' },
              ]}
              actions={(d) =>
                known.has(`${d.ip}:${d.port}`) ? (
                  <span className="muted small">Already a machine</span>
                ) : (
                  <button type="button" className="btn btn--small" onClick={() => setAdding(d)}>
                    Add as machine
                  </button>
                )
              }
            />
          ) : (
            <p className="muted">No device answered. Check the subnet and that the devices are switched on.</p>
          )}
        </section>
      ) : null}
      {adding ? <MachineDialog initial={formOfDevice(adding, (machines.data ?? []).map((m) => m.name))} onClose={() => setAdding(null)} /> : null}
    </div>
  );
}
