// Every component type a page may hold, by family, with the size a new one starts at.
export const FAMILIES: { family: string; label: string; types: string[] }[] = [
  { family: 'basic', label: 'Shapes', types: ['rect', 'path', 'ellipse', 'line', 'polyline', 'pipe', 'text', 'image', 'group'] },
  {
    family: 'display',
    label: 'Displays',
    types: [
      'value', 'lamp', 'gauge', 'linearGauge', 'bar', 'tank', 'sparkline', 'datetime', 'machineStatus', 'oeeTile',
      'simpleGauge', 'neonGauge', 'ledStrip', 'valueCard', 'progressBar', 'shapedTank', 'battery', 'signal', 'compass',
      'thermometer', 'lcd', 'analogClock', 'alarmCount', 'machineGrid', 'infoCard', 'timer', 'scene3d',
    ],
  },
  {
    family: 'control',
    label: 'Controls',
    types: ['powerButton', 'stepper', 'knob', 'button', 'toggle', 'checkbox', 'multistate', 'numericEntry', 'slider', 'dropdown', 'textEntry'],
  },
  {
    family: 'data',
    label: 'Data',
    types: [
      'rangeChart', 'compareChart', 'snapshotChart', 'flowChart', 'calendar', 'shiftProduction', 'checklist', 'manualEntry',
      'trend', 'barChart', 'stateTimeline', 'xyChart', 'analysisChart', 'alarmChart', 'table', 'dataFilter', 'recordCard',
      'recordTable', 'alarmTable', 'recipe', 'report', 'logbook', 'liveReports', 'liveTable',
    ],
  },
  {
    family: 'process',
    label: 'Process',
    types: [
      'motor', 'pump', 'fan', 'compressor', 'agitator', 'valve', 'controlValve', 'tank', 'vessel', 'silo', 'conveyor',
      'heater', 'heatExchanger', 'cylinder', 'breaker', 'instrument',
    ],
  },
  { family: 'container', label: 'Containers', types: ['panel', 'web', 'embed', 'tabs'] },
  { family: 'nav', label: 'Navigation', types: ['menuButton', 'pageTitle'] },
  {
    family: 'frame',
    label: 'Frame',
    types: [
      'back', 'menuToggle', 'breadcrumb', 'screenTitle', 'favourite', 'logo', 'siteName', 'alarmCounts', 'alarmBanner',
      'sound', 'logbook', 'search', 'split', 'print', 'fullScreen', 'settings', 'help', 'connection', 'machineStatus',
      'userMenu', 'navMenu', 'update', 'admin',
    ],
  },
];

export const ALL_TYPES: string[] = FAMILIES.flatMap((f) => f.types.map((t) => `${f.family}.${t}`));

// Names a person knows a component by, where the type's own words do not read well.
const NAMES: Record<string, string> = {
  'basic.rect': 'Rectangle',
  'basic.path': 'Vector shape',
  'display.tank': 'Tank level',
  'display.datetime': 'Date and time',
  'display.oeeTile': 'OEE tile',
  'display.ledStrip': 'LED status strip',
  'display.battery': 'Battery level',
  'display.signal': 'Signal strength',
  'display.lcd': 'LCD display',
  'display.machineGrid': 'Machine heartbeat grid',
  'display.scene3d': '3D scene',
  'control.stepper': 'Value stepper',
  'control.knob': 'Knob / setpoint dial',
  'data.compareChart': 'Period comparison',
  'data.checklist': 'Inspection checklist',
  'data.manualEntry': 'Manual readings',
  'data.xyChart': 'XY chart',
  'data.table': 'Data table',
  'data.recordCard': 'Record details',
  'data.recipe': 'Recipe navigator',
  'data.report': 'Reports',
  'container.web': 'Web page',
  'container.embed': 'Embedded page',
  'frame.menuToggle': 'Side menu toggle',
  'frame.machineStatus': 'All machines status',
  'frame.logbook': 'Logbook button',
  'frame.favourite': 'Favourite star',
  'frame.logo': 'Plant logo',
  'frame.sound': 'Alarm sound',
  'frame.split': 'Split screen',
  'frame.settings': 'Look and language',
  'frame.connection': 'Live status',
  'frame.navMenu': 'Navigation menu',
  'frame.admin': 'Administration',
};

// "display.linearGauge" reads "Linear gauge"; "display.oeeTile" reads "OEE tile".
export function typeLabel(type: string): string {
  const named = NAMES[type];
  if (named) return named;
  const short = type.slice(type.indexOf('.') + 1);
  const words = short.replace(/([a-z0-9])([A-Z])/g, '$1 $2').toLowerCase();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

const SIZES: Record<string, [number, number]> = {
  'basic.text': [200, 40],
  'basic.line': [200, 8],
  'basic.pipe': [200, 16],
  'display.value': [200, 48],
  'display.lamp': [48, 48],
  'display.gauge': [180, 180],
  'display.tank': [120, 200],
  'process.tank': [120, 200],
  'control.button': [160, 48],
  'control.toggle': [120, 48],
  'control.checkbox': [160, 48],
  'control.numericEntry': [160, 48],
  'control.textEntry': [200, 48],
  'control.slider': [240, 48],
  'control.stepper': [160, 48],
  'control.dropdown': [200, 48],
  'control.multistate': [240, 48],
  'control.powerButton': [80, 80],
  'control.knob': [120, 120],
  'data.trend': [480, 240],
  'data.table': [480, 240],
};

// The sizes above suit a canvas 1280 px wide; a wider canvas, drawn smaller on the same
// screen, gets them in proportion so that a new component reads as well there.
export function defaultSize(type: string, canvasWidth = 1280): [number, number] {
  const k = Math.min(3, Math.max(1, canvasWidth / 1280));
  const [w, h] = baseSize(type);
  return [Math.round((w * k) / 4) * 4, Math.round((h * k) / 4) * 4];
}

function baseSize(type: string): [number, number] {
  if (SIZES[type]) return SIZES[type];
  if (type.startsWith('data.')) return [400, 240];
  if (type.startsWith('frame.') || type.startsWith('nav.')) return [160, 40];
  if (type.startsWith('container.')) return [320, 240];
  return [96, 96];
}

// What a new component carries so that it shows something before it is set up.
export function defaultProps(type: string): Record<string, unknown> | undefined {
  switch (type) {
    case 'basic.text':
      return { text: 'Text' };
    case 'control.button':
      return { label: 'Button' };
    case 'display.tank':
    case 'display.gauge':
    case 'display.bar':
      return { min: 0, max: 100 };
    default:
      return undefined;
  }
}

export function searchTypes(query: string): string[] {
  const q = query.trim().toLowerCase();
  if (!q) return ALL_TYPES;
  return ALL_TYPES.filter((t) => t.toLowerCase().includes(q) || typeLabel(t).toLowerCase().includes(q));
}
