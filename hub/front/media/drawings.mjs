// The drawings behind the page's mascot media: Tovin as one SVG posed by a
// small motion script per state (a pose for every frame time), and the
// five sivars' portraits. Plain SVG text; make-media.mjs renders it.

export const clip = { width: 448, height: 560, fps: 30, seconds: 5 };

const mint = "#3ee6a8";
const mintDeep = "#1fb985";
const ink = "#141413";

const tau = Math.PI * 2;
// Frequencies are whole cycles per 5 s, so every looping clip joins up.
const wave = (t, cycles, phase = 0) => Math.sin(tau * ((cycles * t) / clip.seconds + phase));
const clamp01 = (x) => Math.min(1, Math.max(0, x));
const ease = (x) => {
  const c = clamp01(x);
  return c * c * (3 - 2 * c);
};
// 0 → 1 over [a, b], held, then 1 → 0 over [c, d].
const envelope = (t, a, b, c, d) => ease((t - a) / (b - a)) * (1 - ease((t - c) / (d - c)));

function blink(t) {
  for (const at of [1.6, 4.1]) {
    const d = Math.abs(t - at);
    if (d < 0.09) return 0.12 + (d / 0.09) * 0.88;
  }
  return 1;
}

// The pose of each state at time t (seconds): body offset and lean, arm
// angles (degrees from hanging down, positive outward), eye direction,
// mouth opening, brows and extras.
const poses = {
  idle: (t) => ({ bob: 5 * wave(t, 2), blink: blink(t) }),
  talk: (t) => ({
    bob: 5 * wave(t, 2),
    blink: blink(t),
    mouth: 0.25 + 0.75 * Math.abs(wave(t, 11)) * (0.6 + 0.4 * Math.abs(wave(t, 3, 0.2))),
  }),
  wave: (t) => {
    const up = envelope(t, 0.2, 0.7, 3.6, 4.3);
    return {
      bob: 4 * wave(t, 2),
      blink: blink(t),
      right: up * (150 + 22 * wave(t, 9)),
      smile: 1,
      lean: 3 * up,
    };
  },
  celebrate: (t) => {
    const hops = t < 3 ? Math.abs(Math.sin((Math.PI * t) / 0.75)) : 0;
    const up = envelope(t, 0, 0.3, 3.3, 3.9);
    return {
      bob: -70 * hops,
      squash: t < 3 ? 0.06 * (1 - hops) : 0,
      blink: 1,
      left: up * 155,
      right: up * 155,
      smile: 1.4,
      confetti: t,
    };
  },
  point: (t) => ({
    bob: 4 * wave(t, 2),
    blink: blink(t),
    right: 100 + 4 * wave(t, 4),
    shake: -34,
    look: { x: 7, y: 0 },
  }),
  think: (t) => ({
    bob: 3 * wave(t, 1),
    blink: blink(t),
    left: 120,
    look: { x: -6, y: -7 },
    dots: t,
  }),
  work: (t) => ({
    bob: 2 * wave(t, 10),
    blink: blink(t),
    left: 40 + 18 * Math.max(0, wave(t, 10)),
    right: 40 + 18 * Math.max(0, -wave(t, 10)),
    look: { x: 0, y: 6 },
    gear: t,
  }),
  worried: (t) => ({
    bob: 2 * wave(t, 2),
    shake: 3 * wave(t, 15),
    blink: blink(t),
    left: 18,
    right: 18,
    brows: 1,
    mouth: -0.4,
    sweat: (t % 2.5) / 2.5,
  }),
};

export const states = Object.keys(poses);
// The frame of each state that stands for it as a still picture.
export const stillTimes = { idle: 0, talk: 0, wave: 1.2, celebrate: 0.4, point: 0, think: 2.4, work: 0, worried: 0 };

function arm(side, angle) {
  const x = side < 0 ? 106 : 342;
  return `<g transform="translate(${x} 330) rotate(${-side * angle})">
    <rect x="-15" y="-6" width="30" height="104" rx="15" fill="${mintDeep}"/>
    <circle cx="0" cy="96" r="19" fill="${mint}"/>
  </g>`;
}

function eyes(pose) {
  const look = pose.look ?? { x: 0, y: 0 };
  const open = pose.blink ?? 1;
  const eye = (cx) => `<g transform="translate(${cx} 250) scale(1 ${open})">
      <ellipse cx="0" cy="0" rx="27" ry="32" fill="#fff"/>
      <circle cx="${look.x}" cy="${look.y}" r="16" fill="${ink}"/>
      <circle cx="${look.x + 6}" cy="${look.y - 7}" r="5" fill="#fff"/>
    </g>`;
  const brows = pose.brows
    ? `<path d="M164 208 L206 192" stroke="${ink}" stroke-width="9" stroke-linecap="round"/>
       <path d="M284 208 L242 192" stroke="${ink}" stroke-width="9" stroke-linecap="round"/>`
    : "";
  return eye(186) + eye(262) + brows;
}

function mouth(pose) {
  const open = pose.mouth ?? 0;
  if (open > 0.05) {
    const h = 6 + 24 * open;
    return `<ellipse cx="224" cy="322" rx="22" ry="${h / 2}" fill="${ink}"/>
      <ellipse cx="224" cy="${322 + h / 4}" rx="12" ry="${h / 5}" fill="#ff6b81"/>`;
  }
  if (open < 0) return `<path d="M198 330 Q224 314 250 330" fill="none" stroke="${ink}" stroke-width="8" stroke-linecap="round"/>`;
  const smile = pose.smile ?? 0.6;
  return `<path d="M196 314 Q224 ${314 + 22 * smile} 252 314" fill="none" stroke="${ink}" stroke-width="8" stroke-linecap="round"/>`;
}

function extras(pose) {
  let out = "";
  if (pose.confetti !== undefined) {
    const colours = ["#ffb547", "#ff6b81", "#4d7cff", "#ffe14d", "#3ee6a8"];
    for (let i = 0; i < 18; ++i) {
      const start = (i % 6) * 0.35;
      const life = pose.confetti - start;
      if (life < 0 || life > 2.6) continue;
      const x = 40 + ((i * 97) % 368) + 14 * Math.sin(life * 4 + i);
      const y = -20 + life * 190;
      out += `<rect x="${x}" y="${y}" width="12" height="18" rx="3" fill="${colours[i % 5]}"
        transform="rotate(${(life * 240 + i * 40) % 360} ${x + 6} ${y + 9})" opacity="${clamp01(2.6 - life)}"/>`;
    }
  }
  if (pose.dots !== undefined) {
    [0, 1, 2].forEach((i) => {
      const shown = clamp01(((pose.dots % 2.5) - i * 0.5) / 0.3);
      out += `<circle cx="${318 + i * 30}" cy="${118 - i * 26}" r="${9 + i * 4}" fill="#fff" opacity="${0.9 * shown}"/>`;
    });
  }
  if (pose.gear !== undefined) {
    const teeth = Array.from({ length: 8 }, (_, i) => `<rect x="-7" y="-36" width="14" height="16" rx="3" transform="rotate(${i * 45})"/>`).join("");
    out += `<g transform="translate(372 120) rotate(${(pose.gear * 72) % 360})" fill="#ffb547">${teeth}
      <circle r="26"/><circle r="10" fill="${ink}" opacity="0.35"/></g>`;
  }
  if (pose.sweat !== undefined) {
    const y = 190 + pose.sweat * 60;
    out += `<path d="M330 ${y} q-12 20 0 28 q12 -8 0 -28z" fill="#8fd3ff" opacity="${1 - pose.sweat * 0.8}"/>`;
  }
  return out;
}

// Tovin in `state` at time t.
export function tovinFrame(state, t) {
  const pose = poses[state](t);
  const squash = pose.squash ?? 0;
  const body = `translate(${pose.shake ?? 0} ${pose.bob ?? 0}) rotate(${pose.lean ?? 0} 224 470)
    translate(224 470) scale(${1 + squash} ${1 - squash}) translate(-224 -470)`;
  const shadowScale = 1 - Math.min(0.5, Math.max(0, -(pose.bob ?? 0)) / 140);
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${clip.width}" height="${clip.height}" viewBox="0 0 ${clip.width} ${clip.height}">
  <ellipse cx="224" cy="528" rx="${110 * shadowScale}" ry="${16 * shadowScale}" fill="#000" opacity="0.22"/>
  ${extras(pose)}
  <g transform="${body}">
    ${arm(-1, pose.left ?? 8)}
    ${arm(1, pose.right ?? 8)}
    <rect x="166" y="440" width="40" height="70" rx="20" fill="${mintDeep}"/>
    <rect x="242" y="440" width="40" height="70" rx="20" fill="${mintDeep}"/>
    <path d="M224 120 C 330 120 356 200 356 300 C 356 420 310 478 224 478 C 138 478 92 420 92 300 C 92 200 118 120 224 120 Z" fill="${mint}"/>
    <path d="M150 170 C 170 140 200 132 224 132" fill="none" stroke="#fff" stroke-opacity="0.45" stroke-width="12" stroke-linecap="round"/>
    <path d="M224 120 L224 78" stroke="${mintDeep}" stroke-width="8" stroke-linecap="round"/>
    <circle cx="224" cy="70" r="15" fill="#ffe14d"/>
    ${eyes(pose)}
    <circle cx="150" cy="300" r="14" fill="#ff6b81" opacity="0.35"/>
    <circle cx="298" cy="300" r="14" fill="#ff6b81" opacity="0.35"/>
    ${mouth(pose)}
    <rect x="174" y="372" width="100" height="56" rx="16" fill="#fff" opacity="0.3"/>
    <path d="M200 400 l16 14 l30 -30" fill="none" stroke="${ink}" stroke-width="8" stroke-linecap="round" stroke-linejoin="round" opacity="0.7"/>
  </g>
</svg>`;
}

// The five portraits, 640 × 640: one body shape each, in its colour.
const portraitBodies = {
  tovin: `<path d="M320 150 C 470 150 505 260 505 380 C 505 520 440 590 320 590 C 200 590 135 520 135 380 C 135 260 170 150 320 150 Z"/>
    <path d="M320 150 L320 96" stroke="#1fb985" stroke-width="12" stroke-linecap="round"/><circle cx="320" cy="86" r="20" fill="#ffe14d"/>`,
  wembo: `<circle cx="190" cy="190" r="62"/><circle cx="450" cy="190" r="62"/>
    <ellipse cx="320" cy="380" rx="210" ry="210"/>`,
  dessil: `<path d="M320 70 C 420 220 520 320 520 420 C 520 530 430 600 320 600 C 210 600 120 530 120 420 C 120 320 220 220 320 70 Z"/>`,
  zirra: `<path d="M320 90 L520 205 L520 435 L320 560 L120 435 L120 205 Z" stroke-linejoin="round" stroke-width="40"/>`,
  zeph: `<path d="M320 80 L372 230 L530 236 L404 334 L450 488 L320 400 L190 488 L236 334 L110 236 L268 230 Z" stroke-linejoin="round" stroke-width="44"/>`,
};

export function sivarPortrait(id, color) {
  const face = `<g transform="translate(0 ${{ dessil: 40, zeph: -34 }[id] ?? 0})">
      <ellipse cx="268" cy="350" rx="36" ry="42" fill="#fff"/><circle cx="272" cy="356" r="21" fill="${ink}"/><circle cx="280" cy="346" r="7" fill="#fff"/>
      <ellipse cx="372" cy="350" rx="36" ry="42" fill="#fff"/><circle cx="376" cy="356" r="21" fill="${ink}"/><circle cx="384" cy="346" r="7" fill="#fff"/>
      <path d="M286 436 Q320 466 354 436" fill="none" stroke="${ink}" stroke-width="11" stroke-linecap="round"/>
    </g>`;
  return `<svg xmlns="http://www.w3.org/2000/svg" width="640" height="640" viewBox="0 0 640 640">
  <g fill="${color}" stroke="${color}">${portraitBodies[id]}</g>
  ${face}
</svg>`;
}
