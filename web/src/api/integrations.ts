// What the server says about its own publishing: the embedded MQTT broker with the
// Sparkplug edge node on it, and the OPC UA server.
import type { ApiClient } from './client';

export interface MqttInfo {
  running: boolean;
  tcpListen: string;
  clients: number;
  username: string;
  tagTopic: string;
  statusTopic: string;
  // The edge node's topic filter; empty while the node is off.
  sparkplugTopic: string;
}

export interface OpcuaServerInfo {
  running: boolean;
  endpoint: string;
  security: string;
  tags: number;
}

export const integrationsApi = {
  mqtt: (api: ApiClient) => api.get<MqttInfo>('/admin/integrations/mqtt'),
  opcua: (api: ApiClient) => api.get<OpcuaServerInfo>('/admin/integrations/opcua'),
};

// The group and node ids out of the node's topic filter "spBv1.0/<group>/+/<node>[/#]".
export function sparkplugIds(topic: string): { group: string; node: string } | null {
  const p = topic.split('/');
  if (p.length < 4 || p[0] !== 'spBv1.0') return null;
  return { group: p[1], node: p[3] };
}
