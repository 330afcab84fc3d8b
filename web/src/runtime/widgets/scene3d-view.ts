// The three.js side of the 3D scene, loaded with the first scene a page shows. It builds
// the objects once, then applies the live states it is handed and draws only while
// something moves or changed.
import * as THREE from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';
import { MAX_MODEL_BYTES, modelFormat } from './model-format';
import type { ObjectState, SceneObject, SceneSpec } from './scene3d';

export interface SceneHandle {
  update(states: ObjectState[]): void;
  dispose(): void;
}

// A material a live rule can paint (the standard ones and those the loaders make).
type Paintable = THREE.Material & { color: THREE.Color; emissive?: THREE.Color };

interface Built {
  o: SceneObject;
  group: THREE.Group;
  // The part that turns when the object spins.
  rotor: THREE.Object3D;
  materials: Paintable[];
  liquid?: THREE.Mesh;
  label?: HTMLDivElement;
  state?: ObjectState;
}

const ASSET_PATH = /^\/api\/v1\/app\/assets\/as_[A-Za-z0-9]{2,32}$/;
const BLANK = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';

// What a model file may pull in: its own embedded parts and the site's assets, nothing
// from elsewhere.
export function allowedResource(url: string): boolean {
  return url.startsWith('data:') || url.startsWith('blob:') || ASSET_PATH.test(url);
}

function material(o: SceneObject, color = o.color): THREE.MeshStandardMaterial {
  return new THREE.MeshStandardMaterial({ color, metalness: o.metal, roughness: 0.55, transparent: o.opacity < 1, opacity: o.opacity });
}

function mesh(g: THREE.BufferGeometry, m: THREE.Material, y = 0): THREE.Mesh {
  const x = new THREE.Mesh(g, m);
  x.position.y = y;
  return x;
}

// Clean pictograms of the equipment kinds; the origin lies at the floor for equipment and
// at the centre for plain solids, as the scene's positions expect.
function build(o: SceneObject): Built {
  const group = new THREE.Group();
  const m = material(o);
  const materials: Paintable[] = [m];
  const h = o.size.h ?? 1;
  const w = o.size.w ?? h;
  let rotor: THREE.Object3D = group;
  let liquid: THREE.Mesh | undefined;
  switch (o.kind) {
    case 'tank': {
      const r = 0.35 * h;
      const shell = material(o);
      shell.transparent = true;
      shell.opacity = Math.min(o.opacity, 0.45);
      materials.push(shell);
      group.add(mesh(new THREE.CylinderGeometry(r, r, h, 32, 1, true), shell, h / 2));
      group.add(mesh(new THREE.SphereGeometry(r, 32, 12, 0, Math.PI * 2, 0, Math.PI / 2), m, h));
      const lm = new THREE.MeshStandardMaterial({ color: '#2d9cdb', roughness: 0.3 });
      liquid = mesh(new THREE.CylinderGeometry(r * 0.96, r * 0.96, 1, 32), lm, 0);
      liquid.scale.y = 0.0001;
      group.add(liquid);
      break;
    }
    case 'hTank': {
      const body = mesh(new THREE.CylinderGeometry(h / 2, h / 2, w, 32), m, h / 2);
      body.rotation.z = Math.PI / 2;
      group.add(body);
      break;
    }
    case 'chiller':
      group.add(mesh(new THREE.BoxGeometry(w, h, h * 0.8), m, h / 2));
      break;
    case 'gauge':
      group.add(mesh(new THREE.CylinderGeometry(0.04 * h, 0.04 * h, h * 0.7, 8), m, h * 0.35));
      group.add(mesh(new THREE.CylinderGeometry(h * 0.25, h * 0.25, h * 0.08, 24), m, h * 0.8).rotateX(Math.PI / 2));
      break;
    case 'pump':
    case 'motor': {
      group.add(mesh(new THREE.BoxGeometry(h * 1.4, h * 0.12, h * 0.7), m, h * 0.06));
      const body = new THREE.Group();
      body.position.y = h * 0.45;
      const can = mesh(new THREE.CylinderGeometry(h * 0.3, h * 0.3, h * 1.1, 24), m);
      can.rotation.z = Math.PI / 2;
      body.add(can);
      if (o.kind === 'pump') body.add(mesh(new THREE.CylinderGeometry(h * 0.1, h * 0.1, h * 0.5, 12), m, h * 0.3));
      group.add(body);
      rotor = body;
      break;
    }
    case 'valve': {
      const a = mesh(new THREE.ConeGeometry(h * 0.3, h * 0.5, 16), m, h * 0.3);
      a.rotation.z = Math.PI / 2;
      a.position.x = -h * 0.25;
      const b = a.clone();
      b.rotation.z = -Math.PI / 2;
      b.position.x = h * 0.25;
      group.add(a, b, mesh(new THREE.CylinderGeometry(h * 0.04, h * 0.04, h * 0.5, 8), m, h * 0.65));
      group.add(mesh(new THREE.CylinderGeometry(h * 0.2, h * 0.2, h * 0.05, 16), m, h * 0.9));
      break;
    }
    case 'fan': {
      group.add(mesh(new THREE.CylinderGeometry(h * 0.05, h * 0.05, h * 0.5, 8), m, h * 0.25));
      const blades = new THREE.Group();
      blades.position.y = h * 0.5;
      for (let i = 0; i < 4; i++) {
        const blade = mesh(new THREE.BoxGeometry(h * 0.45, h * 0.02, h * 0.12), m);
        blade.position.x = h * 0.24;
        const arm = new THREE.Group();
        arm.rotation.y = (i * Math.PI) / 2;
        arm.add(blade);
        blades.add(arm);
      }
      group.add(blades);
      rotor = blades;
      break;
    }
    case 'conveyor':
      group.add(mesh(new THREE.BoxGeometry(w, h * 0.15, Math.max(0.4, h * 0.8)), m, h * 0.6));
      for (const x of [-w / 2 + 0.1, w / 2 - 0.1]) {
        const leg = mesh(new THREE.BoxGeometry(0.08, h * 0.55, 0.08), m, h * 0.27);
        leg.position.x = x;
        group.add(leg);
      }
      break;
    case 'cylinder':
      group.add(mesh(new THREE.CylinderGeometry(o.size.r ?? 0.4, o.size.r ?? 0.4, h, 24), m));
      break;
    case 'sphere':
      group.add(mesh(new THREE.SphereGeometry(o.size.r ?? 0.5, 24, 16), m));
      break;
    case 'cone':
      group.add(mesh(new THREE.ConeGeometry(o.size.r ?? 0.4, h, 24), m));
      break;
    case 'pipe': {
      const pts = o.points.map((p) => new THREE.Vector3(p[0], p[1], p[2]));
      if (pts.length >= 2) {
        const path = new THREE.CurvePath<THREE.Vector3>();
        for (let i = 1; i < pts.length; i++) path.add(new THREE.LineCurve3(pts[i - 1], pts[i]));
        group.add(new THREE.Mesh(new THREE.TubeGeometry(path, Math.min(256, pts.length * 8), o.size.r ?? 0.08, 10, false), m));
      }
      break;
    }
    case 'model':
      break;
    default:
      group.add(mesh(new THREE.BoxGeometry(w, h, o.size.d ?? w), m));
  }
  group.position.set(...o.position);
  group.rotation.set(...(o.rotation.map((d) => (d * Math.PI) / 180) as [number, number, number]));
  group.scale.set(...o.scale);
  group.name = o.name;
  return { o, group, rotor, materials, liquid };
}

async function loadModel(id: string, manager: THREE.LoadingManager, signal: AbortSignal): Promise<THREE.Object3D> {
  const res = await fetch(`/api/v1/app/assets/${id}`, { credentials: 'same-origin', signal });
  if (!res.ok) throw new Error(res.status === 404 ? 'The 3D model is not available to you.' : `The 3D model could not be loaded (${res.status}).`);
  const buf = await res.arrayBuffer();
  if (buf.byteLength > MAX_MODEL_BYTES) throw new Error('The 3D model is larger than 25 MB.');
  const bytes = new Uint8Array(buf);
  const fmt = modelFormat(bytes);
  const textOf = () => new TextDecoder().decode(bytes);
  switch (fmt) {
    case 'glb': {
      const { GLTFLoader } = await import('three/addons/loaders/GLTFLoader.js');
      return new Promise((ok, fail) => new GLTFLoader(manager).parse(buf, '', (g) => ok(g.scene), (e) => fail(e)));
    }
    case 'obj': {
      const { OBJLoader } = await import('three/addons/loaders/OBJLoader.js');
      return new OBJLoader(manager).parse(textOf());
    }
    case 'stl': {
      const { STLLoader } = await import('three/addons/loaders/STLLoader.js');
      const g = new STLLoader(manager).parse(buf);
      g.computeVertexNormals();
      return new THREE.Mesh(g, new THREE.MeshStandardMaterial({ color: '#9aa5b1', roughness: 0.5 }));
    }
    case 'dae': {
      const { ColladaLoader } = await import('three/addons/loaders/ColladaLoader.js');
      const r = new ColladaLoader(manager).parse(textOf(), '');
      if (!r?.scene) throw new Error('The COLLADA model holds no scene.');
      return r.scene;
    }
    case 'fbx': {
      const { FBXLoader } = await import('three/addons/loaders/FBXLoader.js');
      return new FBXLoader(manager).parse(buf, '');
    }
    case '3ds': {
      const { TDSLoader } = await import('three/addons/loaders/TDSLoader.js');
      return new TDSLoader(manager).parse(buf, '');
    }
    default:
      throw new Error('The 3D model is in a format this view cannot read.');
  }
}

// A model stands on the floor at its position, scaled to the object's height.
function placeModel(b: Built, model: THREE.Object3D) {
  const box = new THREE.Box3().setFromObject(model);
  const size = box.getSize(new THREE.Vector3());
  const want = b.o.size.h;
  const k = want && size.y > 0 ? want / size.y : 1;
  model.scale.multiplyScalar(k);
  const c = box.getCenter(new THREE.Vector3());
  model.position.set(-c.x * k, -box.min.y * k, -c.z * k);
  model.traverse((x) => {
    const m = (x as THREE.Mesh).material;
    for (const mat of Array.isArray(m) ? m : m ? [m] : []) {
      if (!((mat as Partial<Paintable>).color instanceof THREE.Color)) continue;
      const paint = mat as Paintable;
      // A model keeps its own colours until a live rule paints it.
      paint.userData.base = `#${paint.color.getHexString()}`;
      if (b.state?.color) paint.color.set(b.state.color);
      b.materials.push(paint);
    }
  });
  b.group.add(model);
}

export function mountScene(el: HTMLDivElement, spec: SceneSpec, opts: { onError(message: string): void }): SceneHandle {
  let renderer: THREE.WebGLRenderer;
  try {
    renderer = new THREE.WebGLRenderer({ antialias: true, alpha: !spec.background });
  } catch {
    opts.onError('3D views need WebGL, which this browser does not offer.');
    return { update() {}, dispose() {} };
  }
  renderer.setPixelRatio(Math.min(2, window.devicePixelRatio || 1));
  el.prepend(renderer.domElement);
  const scene = new THREE.Scene();
  if (spec.background) scene.background = new THREE.Color(spec.background);
  scene.add(new THREE.HemisphereLight('#ffffff', '#444444', 1.6));
  const sun = new THREE.DirectionalLight('#ffffff', 1.6);
  sun.position.set(10, 20, 12);
  scene.add(sun);

  const built = spec.objects.map(build);
  const root = new THREE.Group();
  for (const b of built) root.add(b.group);
  scene.add(root);

  const bounds = new THREE.Box3().setFromObject(root);
  // Models arrive later: their place and height count from the start.
  for (const b of built) {
    bounds.expandByPoint(b.group.position);
    bounds.expandByPoint(b.group.position.clone().add(new THREE.Vector3(0, b.o.size.h ?? 1, 0)));
  }
  if (bounds.isEmpty()) bounds.set(new THREE.Vector3(-2, 0, -2), new THREE.Vector3(2, 2, 2));
  const centre = bounds.getCenter(new THREE.Vector3());
  const span = Math.max(2, bounds.getSize(new THREE.Vector3()).length());
  if (spec.floor) {
    const grid = new THREE.GridHelper(Math.ceil(span * 1.5), Math.ceil(span * 1.5), '#5c6b7a', '#39424d');
    grid.position.set(centre.x, 0, centre.z);
    scene.add(grid);
  } else if (spec.floorColor) {
    const floor = new THREE.Mesh(new THREE.PlaneGeometry(span * 1.5, span * 1.5), new THREE.MeshStandardMaterial({ color: spec.floorColor, roughness: 0.9 }));
    floor.rotation.x = -Math.PI / 2;
    floor.position.set(centre.x, -0.001, centre.z);
    scene.add(floor);
  }

  const camera = new THREE.PerspectiveCamera(45, 1, 0.05, span * 20);
  camera.position.set(centre.x + span * 0.45, centre.y + span * 0.45, centre.z + span * 0.85);
  camera.lookAt(centre);
  let dirty = true;
  let controls: OrbitControls | null = null;
  if (spec.controls || spec.autoRotate) {
    controls = new OrbitControls(camera, renderer.domElement);
    controls.target.copy(centre);
    controls.enabled = spec.controls;
    controls.autoRotate = spec.autoRotate;
    controls.enableDamping = false;
    controls.addEventListener('change', () => (dirty = true));
    controls.update();
  }

  const labels = document.createElement('div');
  labels.className = 'rt-scene__labels';
  el.appendChild(labels);
  if (spec.labels) {
    for (const b of built) {
      if (!b.o.label && b.o.rows.length === 0 && !b.o.value) continue;
      b.label = document.createElement('div');
      b.label.className = 'rt-scene__label';
      labels.appendChild(b.label);
    }
  }

  const manager = new THREE.LoadingManager();
  manager.setURLModifier((url) => (allowedResource(url) ? url : BLANK));
  const abort = new AbortController();
  for (const b of built) {
    if (b.o.kind !== 'model' || !b.o.asset) continue;
    loadModel(b.o.asset, manager, abort.signal)
      .then((model) => {
        if (abort.signal.aborted) return;
        placeModel(b, model);
        dirty = true;
      })
      .catch((e: unknown) => {
        if (!abort.signal.aborted) opts.onError(`${b.o.name || b.o.asset}: ${e instanceof Error ? e.message : String(e)}`);
      });
  }

  const resize = () => {
    const w = Math.max(1, el.clientWidth);
    const h = Math.max(1, el.clientHeight);
    renderer.setSize(w, h, false);
    camera.aspect = w / h;
    camera.updateProjectionMatrix();
    dirty = true;
  };
  resize();
  const ro = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(resize) : null;
  ro?.observe(el);

  const top = new THREE.Vector3();
  const placeLabels = () => {
    const w = el.clientWidth;
    const h = el.clientHeight;
    for (const b of built) {
      if (!b.label) continue;
      const box = new THREE.Box3().setFromObject(b.group);
      if (box.isEmpty()) top.copy(b.group.position);
      else top.set((box.min.x + box.max.x) / 2, box.max.y, (box.min.z + box.max.z) / 2);
      top.project(camera);
      const shown = top.z < 1;
      b.label.style.display = shown ? '' : 'none';
      b.label.style.left = `${((top.x + 1) / 2) * w}px`;
      b.label.style.top = `${((1 - top.y) / 2) * h - 4}px`;
    }
  };

  let last = performance.now();
  let frame = 0;
  const tick = (now: number) => {
    frame = requestAnimationFrame(tick);
    const dt = Math.min(0.1, (now - last) / 1000);
    last = now;
    let moving = spec.autoRotate;
    for (const b of built) {
      const st = b.state;
      if (!st) continue;
      if (st.rpm > 0) {
        b.rotor.rotation.x += (st.rpm / 60) * Math.PI * 2 * dt * (b.o.kind === 'fan' ? 0 : 1);
        if (b.o.kind === 'fan') b.rotor.rotation.y += (st.rpm / 60) * Math.PI * 2 * dt;
        moving = true;
      }
      if (st.blink) {
        const on = Math.floor(now / 500) % 2 === 0;
        for (const m of b.materials) m.emissive?.set(on ? '#e03131' : '#000000');
        moving = true;
      }
    }
    if (controls?.autoRotate) controls.update();
    if (!moving && !dirty) return;
    if (document.hidden) return;
    dirty = false;
    renderer.render(scene, camera);
    placeLabels();
  };
  frame = requestAnimationFrame(tick);

  return {
    update(states) {
      built.forEach((b, i) => {
        const st = states[i];
        if (!st) return;
        const prev = b.state;
        b.state = st;
        if (prev && prev.color === st.color && prev.level === st.level && prev.blink === st.blink && prev.callout === st.callout && prev.lines.join('\n') === st.lines.join('\n')) return;
        for (const m of b.materials) {
          if (st.color !== prev?.color) m.color.set(st.color ?? (m.userData.base as string | undefined) ?? b.o.color);
          if (!st.blink) m.emissive?.set('#000000');
        }
        if (b.liquid) {
          const h = b.o.size.h ?? 1;
          const f = Math.max(0.0001, st.level ?? 0);
          b.liquid.scale.y = f * h;
          b.liquid.position.y = (f * h) / 2;
        }
        if (b.label) {
          b.label.textContent = [b.o.label, ...st.lines].filter(Boolean).join('\n');
          b.label.style.whiteSpace = 'pre';
          b.label.style.background = st.callout ?? '';
          b.label.style.color = st.callout ? '#111' : '';
        }
        dirty = true;
      });
    },
    dispose() {
      abort.abort();
      cancelAnimationFrame(frame);
      ro?.disconnect();
      controls?.dispose();
      scene.traverse((x) => {
        const m = x as THREE.Mesh;
        m.geometry?.dispose();
        const mat = m.material;
        for (const one of Array.isArray(mat) ? mat : mat ? [mat] : []) one.dispose();
      });
      renderer.dispose();
      renderer.domElement.remove();
      labels.remove();
    },
  };
}
