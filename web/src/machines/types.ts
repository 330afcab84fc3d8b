// Data type names as each protocol names them, one vocabulary per protocol on every
// screen. A Modbus TCP machine stores the IEC 61131-3 names (the server renames the plain
// ones on save); a Logix machine stores the plain names, which are shown as the
// controller names them (DINT, REAL); every other protocol shows the plain names.
import { DATA_TYPES } from './config';

const IEC_OF: Record<string, string> = {
  INT16: 'INT',
  UINT16: 'UINT',
  INT32: 'DINT',
  UINT32: 'UDINT',
  INT64: 'LINT',
  UINT64: 'ULINT',
  FLOAT32: 'REAL',
  FLOAT64: 'LREAL',
};

// The types a Logix controller's tags have; the driver writes no BCD.
const LOGIX_TYPES = ['BOOL', 'INT16', 'INT32', 'INT64', 'UINT16', 'UINT32', 'UINT64', 'FLOAT32', 'FLOAT64', 'STRING'];

export interface TypeMachine {
  protocol: string;
  internal?: boolean;
}

// Which vocabulary a machine's tags use: "iec" (stored so), "logix" (shown so) or "plain".
function vocabulary(m: TypeMachine | undefined): 'iec' | 'logix' | 'plain' {
  if (!m || m.internal) return 'plain';
  if (m.protocol === 'modbus_tcp') return 'iec';
  return m.protocol === 'logix' ? 'logix' : 'plain';
}

// A stored type as the machine's protocol names it; unknown machines show it as stored.
export function typeShown(m: TypeMachine | undefined, dataType: string): string {
  return vocabulary(m) === 'plain' ? dataType : (IEC_OF[dataType] ?? dataType);
}

// The choices of a tag's type: [stored value, shown name]. The tag's own type is always
// among them, so the list never shows another type than the one kept.
export function typeChoices(m: TypeMachine | undefined, current: string): [string, string][] {
  const v = vocabulary(m);
  const list: [string, string][] =
    v === 'iec' ? DATA_TYPES.map((d) => [IEC_OF[d] ?? d, IEC_OF[d] ?? d]) : v === 'logix' ? LOGIX_TYPES.map((d) => [d, IEC_OF[d] ?? d]) : DATA_TYPES.map((d) => [d, d]);
  // A Modbus tag not saved yet still holds its plain name until the server renames it.
  const value = v === 'iec' ? (IEC_OF[current] ?? current) : current;
  return current && !list.some(([x]) => x === value) ? [...list, [value, typeShown(m, current)]] : list;
}

// The value a Modbus TCP select holds for a tag not saved yet (still a plain name).
export function typeValue(m: TypeMachine | undefined, dataType: string): string {
  return vocabulary(m) === 'iec' ? (IEC_OF[dataType] ?? dataType) : dataType;
}
