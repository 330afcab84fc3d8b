// JSON shapes of the /api/v1 routes the client uses. Keys are the server's own.

export type Role = 'viewer' | 'user' | 'supervisor' | 'admin';

export interface User {
  id: number;
  username: string;
  displayName?: string;
  email?: string;
  role: Role | string;
  isKiosk?: boolean;
  hideNavigation?: boolean;
  mustChangePassword?: boolean;
  twoFactor?: boolean;
  authSource?: 'local' | 'directory' | string;
  disabled?: boolean;
  homePageId?: number | string | null;
  lockedUntil?: string | null;
  createdAt?: string;
  lastLogin?: string | null;
  accessUntil?: string | null;
  idleEnabled?: boolean | null;
  idleMinutes?: number | null;
  oneTimeUntil?: string | null;
  phone?: string;
}

export interface SetupStatus {
  needsAdmin: boolean;
  mode: string;
}

export interface Credentials {
  username: string;
  password: string;
  code?: string;
}

export interface UserAnswer {
  user: User;
}

export interface IdleInfo {
  enabled: boolean;
  minutes: number;
  own: boolean;
  siteEnabled: boolean;
  siteMinutes: number;
  kiosk: boolean;
}

export interface MeResponse {
  user: User;
  site: string;
  runtime: Record<string, unknown>;
  writesEnabled: boolean;
  kioskRotation?: unknown[];
  idle: IdleInfo;
  passwordHint?: string;
}

export interface PasswordChange {
  currentPassword: string;
  newPassword: string;
}

export type Quality = 'good' | 'bad' | 'stale';

export type MachineState = 'unknown' | 'online' | 'offline' | 'disabled';

export type ScalarValue = number | boolean | string | null;

// One tag's latest value as the live cache holds it.
export interface LiveValue {
  tagId: number;
  machine: string;
  tag: string;
  ts: number;
  v: ScalarValue;
  q: Quality;
  u?: string;
}

// A machine's polling status.
export interface MachineStatus {
  machineId: number;
  machine: string;
  lineId?: number | null;
  ts?: number;
  status: MachineState | string;
  lastSeen: number;
  latencyMs?: number;
  errorCode?: string;
  errorMessage?: string;
  overruns?: number;
  errorCount?: number;
  retryAt?: number;
}

export interface LiveSnapshot {
  machines: MachineStatus[];
  values: LiveValue[];
}
