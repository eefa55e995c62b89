// The dashboard's 3-D view, drawn with three.js: the arm as cylinders between its link frames with
// a sphere at each joint, the target and the measured tool frame as axes, the scene's boxes and
// the contact force as an arrow at the tool. Fed by the dashboard (window.view3d); orbit by drag.
import * as THREE from "three";
import { OrbitControls } from "three/addons/controls/OrbitControls.js";

const STATE_PERIOD_MS = 50;     // the view's own get_state poll: 20 Hz, smoother than the page's
const FORCE_SCALE = 0.01;       // m of arrow per N: the 16 N of a press 16 cm long
const MAX_ARROW = 0.5;          // m: a large force is drawn at this length, its label tells the size
const LINK_RADIUS = 0.035;
const ARROW_RADIUS = 0.01;
const JOINT_RADIUS = 0.05;
const BACKGROUND = 0xf4f6f8;

const container = document.getElementById("view3d-box");

// The row-major 4x4 of the host's JSON as a three.js matrix.
function matrixOf(rows) {
  const m = new THREE.Matrix4();
  m.set(...rows[0], ...rows[1], ...rows[2], ...rows[3]);
  return m;
}

function positionOf(rows) {
  return new THREE.Vector3(rows[0][3], rows[1][3], rows[2][3]);
}

function webglAvailable() {
  try {
    const canvas = document.createElement("canvas");
    return Boolean(canvas.getContext("webgl2") || canvas.getContext("webgl"));
  } catch {
    return false;
  }
}

// Frames (axes) whose pose is set from a 4x4 each time.
function axes(size) {
  const helper = new THREE.AxesHelper(size);
  helper.matrixAutoUpdate = false;
  return helper;
}

class View3d {
  constructor(element) {
    this.element = element;
    this.renderer = new THREE.WebGLRenderer({ antialias: true });
    this.renderer.setPixelRatio(1);
    this.renderer.setClearColor(BACKGROUND);
    element.appendChild(this.renderer.domElement);

    const scene = new THREE.Scene();
    this.scene = scene;
    scene.add(new THREE.HemisphereLight(0xffffff, 0x667788, 2.0));
    const sun = new THREE.DirectionalLight(0xffffff, 1.5);
    sun.position.set(2, -3, 4);
    scene.add(sun);
    // The base frame's z points up.
    const grid = new THREE.GridHelper(2, 20, 0x999999, 0xcccccc);
    grid.rotation.x = Math.PI / 2;
    scene.add(grid);
    scene.add(new THREE.AxesHelper(0.25));

    this.camera = new THREE.PerspectiveCamera(40, 1, 0.01, 20);
    this.camera.up.set(0, 0, 1);
    // From the front left, on the arm's side of the wall behind the table: the arm, the table and
    // the tool's contact in view without looking through the wall.
    this.camera.position.set(0.25, -1.7, 0.95);
    this.controls = new OrbitControls(this.camera, this.renderer.domElement);
    this.controls.target.set(0.45, 0, 0.3);
    this.controls.update();
    this.controls.addEventListener("change", () => this.render());

    const linkMaterial = new THREE.MeshStandardMaterial({ color: 0x8a9bb0, metalness: 0.1, roughness: 0.6 });
    const jointMaterial = new THREE.MeshStandardMaterial({ color: 0xf29e1b, roughness: 0.5 });
    const unitCylinder = new THREE.CylinderGeometry(LINK_RADIUS, LINK_RADIUS, 1, 20);
    const sphere = new THREE.SphereGeometry(JOINT_RADIUS, 20, 14);
    this.links = [];
    this.joints = [];
    this.arm = new THREE.Group();
    this.arm.visible = false;  // until the first state places it
    scene.add(this.arm);
    // 9 frames: base, 7 links, tool. A cylinder between each consecutive pair, a sphere at each
    // joint (the frames before the tool), a small box for the tool.
    for (let i = 0; i < 8; i++) {
      const link = new THREE.Mesh(unitCylinder, linkMaterial);
      this.links.push(link);
      this.arm.add(link);
    }
    for (let i = 0; i < 8; i++) {
      const joint = new THREE.Mesh(sphere, jointMaterial);
      this.joints.push(joint);
      this.arm.add(joint);
    }
    this.tool = new THREE.Mesh(new THREE.BoxGeometry(0.05, 0.05, 0.03),
                               new THREE.MeshStandardMaterial({ color: 0x444444 }));
    this.tool.matrixAutoUpdate = false;
    this.arm.add(this.tool);
    this.measured = axes(0.15);
    this.desired = axes(0.22);
    this.desired.material.depthTest = false;  // the target stays visible inside the arm
    this.desired.renderOrder = 1;
    // A ring at the target's origin tells it apart from the tool's axes when they meet.
    this.desiredMark = new THREE.Mesh(new THREE.TorusGeometry(0.035, 0.006, 8, 32),
                                      new THREE.MeshBasicMaterial({ color: 0xc03cc0, depthTest: false }));
    this.desiredMark.matrixAutoUpdate = false;
    this.desiredMark.renderOrder = 1;
    this.frames = new THREE.Group();
    this.frames.visible = false;
    this.frames.add(this.measured, this.desired, this.desiredMark);
    scene.add(this.frames);

    // The force arrow: a shaft and a head along the group's y axis, scaled to the force.
    // Drawn over the tool and the table that would hide its foot.
    const red = new THREE.MeshStandardMaterial({ color: 0xd62728, roughness: 0.5, depthTest: false });
    this.arrow = new THREE.Group();
    this.arrowShaft = new THREE.Mesh(new THREE.CylinderGeometry(ARROW_RADIUS, ARROW_RADIUS, 1, 12), red);
    this.arrowHead = new THREE.Mesh(new THREE.ConeGeometry(2.5 * ARROW_RADIUS, 1, 16), red);
    this.arrow.add(this.arrowShaft, this.arrowHead);
    this.arrowShaft.renderOrder = 2;
    this.arrowHead.renderOrder = 2;
    this.arrow.visible = false;
    scene.add(this.arrow);
    this.label = document.createElement("div");
    this.label.className = "force-label";
    this.label.hidden = true;
    element.appendChild(this.label);

    this.boxes = new THREE.Group();
    scene.add(this.boxes);

    this.resize();
    new ResizeObserver(() => this.resize()).observe(element);
  }

  resize() {
    const width = Math.max(200, this.element.clientWidth);
    const height = Math.round(width * 0.8);
    this.renderer.setSize(width, height);
    this.camera.aspect = width / height;
    this.camera.updateProjectionMatrix();
    this.render();
  }

  setScene(boxes) {
    this.boxes.clear();
    // The boxes in the colours of the video; the wall faint and without depth, so that it never
    // hides the arm, whichever way the camera turns.
    const colours = { floor: 0x8c9199, mount: 0x4d4d54, table: 0x9e734d, wall: 0xb3b8bf };
    for (const box of boxes) {
      const [hx, hy, hz] = box.half_size;
      const wall = box.name === "wall";
      const material = new THREE.MeshStandardMaterial({
        color: colours[box.name] ?? 0xe6991f, transparent: wall, opacity: wall ? 0.25 : 1.0, depthWrite: !wall });
      const mesh = new THREE.Mesh(new THREE.BoxGeometry(2 * hx, 2 * hy, 2 * hz), material);
      mesh.matrixAutoUpdate = false;
      mesh.matrix.copy(matrixOf(box.pose));
      mesh.name = box.name;
      this.boxes.add(mesh);
    }
    this.render();
  }

  showState(state) {
    const points = state.links.map(positionOf);
    this.arm.visible = true;
    this.frames.visible = true;
    const up = new THREE.Vector3(0, 1, 0);
    for (let i = 0; i < 8; i++) {
      const from = points[i];
      const along = new THREE.Vector3().subVectors(points[i + 1], from);
      const length = along.length();
      const link = this.links[i];
      link.visible = length > 1e-6;
      if (!link.visible) continue;
      link.position.copy(from).addScaledVector(along, 0.5);
      link.quaternion.setFromUnitVectors(up, along.divideScalar(length));
      link.scale.set(1, length, 1);
    }
    for (let i = 0; i < 8; i++) this.joints[i].position.copy(points[i]);
    const tool = matrixOf(state.links[8]);
    this.tool.matrix.copy(tool);
    this.measured.matrix.copy(tool);
    this.desired.matrix.copy(matrixOf(state.pose_desired));
    this.desiredMark.matrix.copy(this.desired.matrix);

    const force = new THREE.Vector3(...state.contact.force);
    const magnitude = force.length();
    this.arrow.visible = magnitude > 1e-3;
    this.label.hidden = !this.arrow.visible;
    if (this.arrow.visible) {
      const length = Math.min(MAX_ARROW, FORCE_SCALE * magnitude);
      const head = Math.min(0.06, 0.4 * length);
      this.arrow.position.copy(points[8]);
      this.arrow.quaternion.setFromUnitVectors(up, force.clone().divideScalar(magnitude));
      this.arrowShaft.scale.set(1, length - head, 1);
      this.arrowShaft.position.set(0, 0.5 * (length - head), 0);
      this.arrowHead.scale.set(1, head, 1);
      this.arrowHead.position.set(0, length - 0.5 * head, 0);
      const count = state.contact.count;
      // Up (along the table's normal) and across: the normal and the friction part on the table.
      const parts = `: up ${force.z.toFixed(1)} N, across ${Math.hypot(force.x, force.y).toFixed(1)} N`;
      this.label.textContent = `${magnitude.toFixed(1)} N${parts} (${count} contact${count === 1 ? "" : "s"})`;
      this.forceTip = points[8].clone().addScaledVector(force, length / magnitude);
    }
    this.render();
  }

  render() {
    this.renderer.render(this.scene, this.camera);
    this.renders = (this.renders || 0) + 1;
    if (!this.label.hidden && this.forceTip) {
      // The label beside the arrow's tip, in the canvas's pixels.
      const p = this.forceTip.clone().project(this.camera);
      const canvas = this.renderer.domElement;
      // Kept inside the canvas, on one line, where the tip is near an edge.
      const left = ((p.x + 1) / 2) * canvas.clientWidth + 6;
      const top = ((1 - p.y) / 2) * canvas.clientHeight - 8;
      const room = canvas.clientWidth - this.label.offsetWidth;
      this.label.style.left = `${Math.max(0, Math.min(left, room))}px`;
      this.label.style.top = `${Math.max(0, Math.min(top, canvas.clientHeight - this.label.offsetHeight))}px`;
    }
  }

  // Whether the tool and the force arrow's tip lie inside the camera's view (what the browser test
  // reads of the default camera).
  inView() {
    const inside = (point) => {
      const p = point.clone().project(this.camera);
      return Math.abs(p.x) <= 1 && Math.abs(p.y) <= 1 && Math.abs(p.z) <= 1;
    };
    this.scene.updateMatrixWorld();
    const tool = new THREE.Vector3().setFromMatrixPosition(this.tool.matrixWorld);
    return { tool: inside(tool), forceTip: this.arrow.visible && this.forceTip ? inside(this.forceTip) : null };
  }

  // What the browser test reads: the canvas rendered now and read back at a coarse grid (RGB of
  // every `step`-th pixel), straight from the drawing buffer.
  sample(step = 4) {
    this.render();
    const gl = this.renderer.getContext();
    const width = gl.drawingBufferWidth;
    const height = gl.drawingBufferHeight;
    const pixels = new Uint8Array(width * height * 4);
    gl.readPixels(0, 0, width, height, gl.RGBA, gl.UNSIGNED_BYTE, pixels);
    const rgb = [];
    for (let y = 0; y < height; y += step) {
      for (let x = 0; x < width; x += step) {
        const i = 4 * (y * width + x);
        rgb.push(pixels[i], pixels[i + 1], pixels[i + 2]);
      }
    }
    return { width, height, step, rgb };
  }
}

// The part the dashboard talks to: the state after each of its polls and a new connection (the
// scene may differ for a new run). Between the dashboard's polls the view asks for the state
// itself, on the same connection.
const view = {
  webgl: webglAvailable(),
  drawn: null,        // the view, once WebGL gave one
  connection: null,
  sceneStale: true,
  sceneBoxes: null,   // the boxes last received
  lastCycle: null,    // cycle of the state last drawn
  busy: false,
  error: null,

  connected() {
    this.sceneStale = true;
  },

  showState(state, connection) {
    if (connection) this.connection = connection;
    if (!this.drawn || !state || !state.links) return;
    this.drawn.showState(state);
    this.lastCycle = state.cycle;
    if (this.sceneStale) this.loadScene();
  },

  async loadScene() {
    const c = this.connection;
    if (!c || !c.open) return;
    this.sceneStale = false;
    try {
      const scene = await c.call("get_scene");
      this.sceneBoxes = scene.boxes;
      this.drawn.setScene(scene.boxes);
    } catch (error) {
      this.sceneStale = true;
      this.error = `get_scene: ${error.message}`;
    }
  },

  async poll() {
    const c = this.connection;
    if (!this.drawn || !c || !c.open || this.busy) return;
    this.busy = true;
    try {
      this.showState(await c.call("get_state"));
    } catch (error) {
      if (c.open) this.error = `get_state: ${error.message}`;
    } finally {
      this.busy = false;
    }
  },

  stats() {
    return {
      webgl: this.webgl,
      drawing: Boolean(this.drawn),
      renders: this.drawn ? this.drawn.renders : 0,
      lastCycle: this.lastCycle,
      sceneBoxes: this.sceneBoxes ? this.sceneBoxes.length : null,
      inView: this.drawn ? this.drawn.inView() : null,
      error: this.error,
    };
  },

  sample(step) {
    return this.drawn ? this.drawn.sample(step) : null;
  },
};

if (container) {
  container.replaceChildren();  // the page's note for a three.js that did not load
  if (view.webgl) {
    try {
      view.drawn = new View3d(container);
    } catch (error) {
      view.webgl = false;
      view.error = error.message;
    }
  }
  if (!view.drawn) {
    const message = document.createElement("p");
    message.className = "view3d-message";
    message.textContent = "3-D view unavailable: this browser gives the page no WebGL.";
    container.appendChild(message);
  }
  setInterval(() => view.poll(), STATE_PERIOD_MS);
}

window.view3d = view;
