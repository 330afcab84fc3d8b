// The property each type shows its reading through: the panel offers it first, and the
// server's check warns while it is unbound. Kept equal to the server's table.
const GROUPS: [string, string[]][] = [
  [
    'value',
    [
      'display.value', 'display.lamp', 'display.gauge', 'display.bar', 'display.linearGauge', 'display.simpleGauge',
      'display.neonGauge', 'display.valueCard', 'display.progressBar', 'display.shapedTank', 'display.battery',
      'display.signal', 'display.compass', 'display.thermometer', 'display.lcd', 'display.sparkline', 'data.rangeChart',
      'data.compareChart', 'process.instrument', 'control.toggle', 'control.checkbox', 'control.multistate',
      'control.numericEntry', 'control.slider', 'control.dropdown', 'control.textEntry', 'control.powerButton',
      'control.stepper', 'control.knob',
    ],
  ],
  ['level', ['display.tank', 'process.tank', 'process.vessel', 'process.silo']],
  [
    'state',
    [
      'process.valve', 'process.conveyor', 'process.cylinder', 'process.breaker', 'process.motor', 'process.pump',
      'process.fan', 'process.compressor', 'process.agitator', 'process.heater', 'process.heatExchanger',
    ],
  ],
  ['position', ['process.controlValve']],
];

export const MAIN_BINDINGS: ReadonlyMap<string, string> = new Map(GROUPS.flatMap(([name, types]) => types.map((t) => [t, name] as const)));

// The binding a type is read through, or undefined where the type has none.
export function mainBinding(type: string): string | undefined {
  return MAIN_BINDINGS.get(type);
}

// The binding names the panel lists: the type's main binding (value where it has none)
// first, then the others the component has.
export function bindingNames(type: string, bound: Iterable<string>): string[] {
  const first = mainBinding(type) ?? 'value';
  return [first, ...[...bound].filter((k) => k !== first)];
}
