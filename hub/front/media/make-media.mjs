#!/usr/bin/env node
// Makes the page's committed media under public/: Tovin's voice lines
// (setup/voice/{en,tr}/{key}.ogg), his clips and stills
// (setup/tovin/{state}.webm and .webp) and the mascot pictures
// (sivars/{id}.png). The outputs are committed and nothing in the build or
// the tests runs this; run it again after changing a text or a drawing.
// Needs `scripts/setup --media-tools` (espeak-ng, sox, opusenc,
// rsvg-convert, ffmpeg, cwebp).
//
//   node media/make-media.mjs [voice] [tovin] [sivars]   (all without one)
import { execFileSync, execFile } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { clip, sivarPortrait, states, stillTimes, tovinFrame } from "./drawings.mjs";

const run = promisify(execFile);
const front = join(dirname(fileURLToPath(import.meta.url)), "..");
const pub = join(front, "public");
const tool = (program, args) => execFileSync(program, args, { stdio: ["ignore", "pipe", "inherit"] }).toString();

// The recordings that no line of the setup says have their texts here; every
// other text is the page's own table.
const unsaid = [
  {
    key: "models-soon",
    en: "More models are coming soon. For now, this one is a great start.",
    tr: "Yakında daha fazla model geliyor. Şimdilik bu harika bir başlangıç.",
  },
  {
    key: "wait-signin",
    en: "Take your time. I'll be right here when you're signed in.",
    tr: "Acele etme. Giriş yapınca ben burada olacağım.",
  },
];
const voices = { en: "en-us", tr: "tr" };

// Speech is fitted to the table's length: sox changes the tempo (not the
// pitch) and pads or trims the end; opusenc writes mono Ogg Opus at 48 kHz.
function makeVoice(work) {
  const lines = [...JSON.parse(readFileSync(join(front, "setup", "voice_lines.json"), "utf8")), ...unsaid];
  let serial = 1;
  for (const language of ["en", "tr"]) {
    const folder = join(pub, "setup", "voice", language);
    mkdirSync(folder, { recursive: true });
    for (const line of lines) {
      const raw = join(work, "raw.wav");
      const fit = join(work, "fit.wav");
      tool("espeak-ng", ["-v", voices[language], "-s", "165", "-w", raw, line[language]]);
      const natural = Number.parseFloat(tool("soxi", ["-D", raw]));
      const target = line.ms ? line.ms[language] / 1000 : natural + 0.3;
      const tempo = Math.min(2, Math.max(0.5, natural / target));
      const fitted = join(work, "tempo.wav");
      tool("sox", [raw, "-r", "48000", "-c", "1", "-b", "16", fitted, "tempo", "-s", tempo.toFixed(4)]);
      const got = Number.parseFloat(tool("soxi", ["-D", fitted]));
      const end = got < target ? ["pad", "0", (target - got).toFixed(4)] : ["trim", "0", target.toFixed(4)];
      tool("sox", [fitted, fit, ...end]);
      tool("opusenc", ["--quiet", "--bitrate", "14", "--serial", String(serial++), fit, join(folder, `${line.key}.ogg`)]);
    }
  }
}

// Runs `jobs` at most `width` at a time.
async function pool(jobs, width) {
  let next = 0;
  await Promise.all(
    Array.from({ length: width }, async () => {
      while (next < jobs.length) await jobs[next++]();
    }),
  );
}

async function render(svg, png, work, name) {
  const file = join(work, `${name}.svg`);
  writeFileSync(file, svg);
  await run("rsvg-convert", [file, "-o", png]);
}

// 150 frames a state rendered from the drawing, then VP9 with alpha; the
// still (also the clip's poster) is one frame as WebP with alpha.
async function makeTovin(work) {
  const folder = join(pub, "setup", "tovin");
  mkdirSync(folder, { recursive: true });
  const frames = clip.fps * clip.seconds;
  for (const state of states) {
    const dir = join(work, state);
    mkdirSync(dir, { recursive: true });
    const jobs = Array.from({ length: frames }, (_, i) => () => {
      const name = String(i).padStart(3, "0");
      return render(tovinFrame(state, i / clip.fps), join(dir, `${name}.png`), dir, name);
    });
    await pool(jobs, 4);
    tool("ffmpeg", [
      "-y", "-loglevel", "error", "-framerate", String(clip.fps), "-i", join(dir, "%03d.png"),
      "-c:v", "libvpx-vp9", "-pix_fmt", "yuva420p", "-b:v", "0", "-crf", "40", "-row-mt", "1",
      "-deadline", "good", "-cpu-used", "2", "-an", "-fflags", "+bitexact", "-flags", "+bitexact",
      join(folder, `${state}.webm`),
    ]);
    const still = join(dir, "still.png");
    await render(tovinFrame(state, stillTimes[state]), still, dir, "still");
    tool("cwebp", ["-quiet", "-q", "82", "-alpha_q", "90", "-m", "6", still, "-o", join(folder, `${state}.webp`)]);
  }
}

// The sivars' colours as the page's table gives them.
function sivarColours() {
  const text = readFileSync(join(front, "setup", "sivars.ts"), "utf8");
  const found = [...text.matchAll(/\{ id: "(\w+)", name: "\w+", color: "(#[0-9a-f]{6})" \}/g)].map((m) => [m[1], m[2]]);
  if (found.length !== 5) throw new Error(`setup/sivars.ts: found ${found.length} sivars, not 5`);
  return found;
}

async function makeSivars(work) {
  const folder = join(pub, "sivars");
  mkdirSync(folder, { recursive: true });
  for (const [id, colour] of sivarColours()) await render(sivarPortrait(id, colour), join(folder, `${id}.png`), work, id);
}

const steps = { voice: makeVoice, tovin: makeTovin, sivars: makeSivars };
const wanted = process.argv.slice(2);
for (const name of wanted) if (!steps[name]) throw new Error(`unknown step ${name}; known: ${Object.keys(steps).join(", ")}`);
const work = mkdtempSync(join(tmpdir(), "tessivar-media-"));
try {
  for (const name of wanted.length ? wanted : Object.keys(steps)) await steps[name](work);
} finally {
  rmSync(work, { recursive: true, force: true });
}
