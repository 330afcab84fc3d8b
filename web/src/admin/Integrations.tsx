// The server's own publishing, as it runs now: the Sparkplug B edge node on the embedded
// MQTT broker and the OPC UA server. Both are switched on and named in the server's
// config.yaml (read at start-up), so this screen shows their state and where to change it.
import { useQuery } from '@tanstack/react-query';
import { integrationsApi, sparkplugIds } from '../api/integrations';
import { ErrorNotice, PageHead, Spinner } from '../ui/controls';
import { useShell } from '../shell/context';

function State({ on, text }: { on: boolean; text: string }) {
  return <span className={on ? 'pill pill--ok' : 'pill'}>{text}</span>;
}

export function Integrations() {
  const { api } = useShell();
  const mqtt = useQuery({ queryKey: ['integrations', 'mqtt'], queryFn: () => integrationsApi.mqtt(api), refetchInterval: 5000 });
  const ua = useQuery({ queryKey: ['integrations', 'opcua'], queryFn: () => integrationsApi.opcua(api), refetchInterval: 5000 });
  const ids = mqtt.data ? sparkplugIds(mqtt.data.sparkplugTopic) : null;
  const nodeOnline = !!(mqtt.data?.running && ids);
  return (
    <div className="page">
      <PageHead title="Publishing" meta="What the server itself offers to other systems: MQTT with Sparkplug B, and OPC UA" />
      <section className="card" aria-labelledby="spark-title">
        <h3 className="card__title" id="spark-title">
          Sparkplug B edge node{' '}
          {mqtt.data ? <State on={nodeOnline} text={nodeOnline ? 'Online' : ids ? 'Broker stopped' : 'Off'} /> : null}
        </h3>
        <ErrorNotice error={mqtt.error} prefix="The broker's state could not be read." />
        {mqtt.isPending ? <Spinner label="Reading…" /> : null}
        {mqtt.data ? (
          <dl className="facts">
            <dt>Embedded MQTT broker</dt>
            <dd>
              {mqtt.data.running ? `Running on ${mqtt.data.tcpListen}` : 'Not running'} · {mqtt.data.clients} client{mqtt.data.clients === 1 ? '' : 's'} connected
            </dd>
            <dt>Group ID</dt>
            <dd data-testid="sparkplug-group">{ids?.group ?? '—'}</dd>
            <dt>Edge node ID</dt>
            <dd data-testid="sparkplug-node">{ids?.node ?? '—'}</dd>
            <dt>Topics</dt>
            <dd className="mono">{mqtt.data.sparkplugTopic || '—'}</dd>
            <dt>Machines</dt>
            <dd>{ids ? 'Every machine is a Sparkplug device and each of its tags a metric; births carry names, aliases and types, then only changes.' : '—'}</dd>
            <dt>Plain MQTT topics</dt>
            <dd className="mono">
              {mqtt.data.tagTopic}
              <br />
              {mqtt.data.statusTopic}
            </dd>
          </dl>
        ) : null}
        <p className="muted small">
          The edge node is set in config.yaml under <code>sparkplug</code>: <code>enabled</code>, <code>groupId</code> (empty: Kelvanor) and <code>nodeId</code> (empty: the site
          name), or with TOLVANE_SPARKPLUG_ENABLED. The server reads them when it starts.
        </p>
      </section>
      <section className="card" aria-labelledby="ua-title">
        <h3 className="card__title" id="ua-title">
          OPC UA server {ua.data ? <State on={ua.data.running} text={ua.data.running ? 'Running' : 'Off'} /> : null}
        </h3>
        <ErrorNotice error={ua.error} prefix="The OPC UA server's state could not be read." />
        {ua.isPending ? <Spinner label="Reading…" /> : null}
        {ua.data ? (
          <dl className="facts">
            <dt>Endpoint</dt>
            <dd className="mono" data-testid="opcua-endpoint">
              {ua.data.endpoint || '—'}
            </dd>
            <dt>Security</dt>
            <dd>
              {ua.data.security === 'encrypted'
                ? 'Encrypted: Basic256Sha256 with Sign and encrypt; clients connect anonymously, and from another computer only once their certificate is trusted'
                : ua.data.security === 'none'
                  ? 'None: no encryption, so clients on this computer only'
                  : ua.data.security || '—'}
            </dd>
            <dt>Tags served</dt>
            <dd>{ua.data.tags.toLocaleString()}</dd>
          </dl>
        ) : null}
        <p className="muted small">
          The server is set in config.yaml under <code>opcuaServer</code>: <code>enabled</code>, <code>host</code>, <code>port</code> and <code>security</code> (encrypted or none), or
          with TOLVANE_OPCUASERVER_ENABLED. Its certificate is opcua-server.crt in the data folder: a client connecting with encryption must trust it, and compares its fingerprint when asked.
        </p>
      </section>
    </div>
  );
}
