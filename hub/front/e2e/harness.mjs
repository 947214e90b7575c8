// The browser harness every page suite uses: the real engine on a free
// port and a temp home, the embedded page served by tessivar-asset-serve,
// Debian's Chromium driven through playwright-core, and a test bridge that
// stands in for the hub inside the page (its chat commands answered by the
// hub's own, through tessivar-hub-commands).
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { once } from "node:events";
import { accessSync, constants, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { delimiter, dirname, join } from "node:path";
import { chromium } from "playwright-core";

const need = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is set by CTest`);
  return value;
};

// A loopback port claimed for this process, as tests/support's
// claim_free_port claims one: an abstract Unix socket named after the port
// (the name is machine-wide, shared with the native tests, and gone when
// the process ends however it ends), and never from the kernel's range for
// port 0, so no other test's listener or client takes it before the engine
// or a double binds it.
const portRange = (() => {
  try {
    const [low, high] = readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/).map(Number);
    if (low > 0 && high >= low) return { low, high };
  } catch {
    // the kernel's usual range
  }
  return { low: 32768, high: 60999 };
})();

const listening = (server, where) =>
  new Promise((resolve) => {
    server.once("error", () => resolve(false));
    server.listen(where, () => resolve(true));
  });

export async function freePort() {
  for (let attempt = 0; attempt < 500; attempt += 1) {
    const port = 10000 + Math.floor(Math.random() * (65536 - 10000));
    if (port >= portRange.low && port <= portRange.high) continue;
    const claim = createServer();
    if (!(await listening(claim, { path: `\0tessivar-test-port-${port}` }))) continue;
    const probe = createServer();
    const free = await listening(probe, { port, host: "127.0.0.1" });
    if (free) await new Promise((done) => probe.close(done));
    if (!free) {
      claim.close();
      continue;
    }
    claim.unref(); // held until the process ends
    return port;
  }
  throw new Error("no free port could be claimed");
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// The engine as tests/support starts it: offline, its sign-in and backend
// addresses where nothing listens, no session bus, the hub registered.
// `runtime` (from startRuntime) is the local runtime it reaches; `env` adds
// to its environment or replaces a part of it.
export async function startEngine({ runtime, env: extra = {} } = {}) {
  const home = mkdtempSync(join(tmpdir(), "tessivar-front-"));
  const port = await freePort();
  const env = { ...process.env };
  delete env.USERPROFILE;
  Object.assign(env, {
    HOME: home,
    TESSIVAR_TEST_OFFLINE: "1",
    TESSIVAR_AUTH0_DOMAIN: "127.0.0.1:9",
    TESSIVAR_BACKEND_URL: "http://127.0.0.1:9",
    TESSIVAR_PORTAL_URL: "http://127.0.0.1:9",
    TESSIVAR_TEST_PORT_RUNTIME: String(runtime?.port ?? 9),
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(home, "no-session-bus")}`,
    TESSIVAR_ENGINE_PORT: String(port),
    ...extra,
  });
  // The local runtime's double installed in this home, where the engine
  // looks for its runtime (tessivar-runtime-double beside the asset server).
  const installRuntimeDouble = () =>
    execFileSync(join(dirname(need("TESSIVAR_ASSET_SERVE_BIN")), "tessivar-runtime-double"), [], { env });
  if (runtime) {
    // The one answering is the test's own, on its port.
    installRuntimeDouble();
    env.TESSIVAR_FAKE_RUNTIME_SCENARIO = runtime.scenarioPath;
  }
  const program = need("TESSIVAR_ENGINE_BIN");
  const record = execFileSync(program, ["register-client", "hub"], { env, encoding: "utf8" }).trim();
  const secret = JSON.parse(readFileSync(record, "utf8")).secret;
  let child;
  let errors = "";
  const baseUrl = `http://127.0.0.1:${port}`;
  const exited = () => child.exitCode !== null || child.signalCode !== null;
  const log = () => {
    try {
      return readFileSync(join(home, ".tessivar", "engine", "logs", "engine.log"), "utf8");
    } catch {
      return "";
    }
  };
  const engine = {
    baseUrl,
    secret,
    home,
    headers: { "x-engine-api": "1", authorization: `Bearer ${secret}` },
    // Another app's client record, as `register-client` writes it; its secret.
    registerClient(app) {
      const path = execFileSync(program, ["register-client", app], { env, encoding: "utf8" }).trim();
      return JSON.parse(readFileSync(path, "utf8")).secret;
    },
    installRuntimeDouble,
    async request(method, path, body) {
      const reply = await fetch(baseUrl + path, {
        method,
        headers: body === undefined ? engine.headers : { ...engine.headers, "content-type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return { status: reply.status, body: await reply.json().catch(() => null) };
    },
    // Serving again on the same port and home, as the hub starts it.
    async serve() {
      child = spawn(program, ["serve"], { env, stdio: ["ignore", "ignore", "pipe"] });
      child.stderr.on("data", (chunk) => (errors += chunk));
      // Until it answers or exits; the deadline only guards against a hang,
      // since a sanitizer engine on a loaded machine takes tens of seconds.
      const deadline = Date.now() + 120_000;
      while (Date.now() < deadline) {
        if (exited()) break;
        try {
          if ((await engine.request("GET", "/engine/v1/appearance")).status === 200) return;
        } catch {
          // not listening yet
        }
        await sleep(100);
      }
      const end = exited() ? `ended with ${child.exitCode ?? child.signalCode}` : "no answer in 120 s";
      throw new Error(`the engine did not start (${end}): ${errors}\n${log().split("\n").slice(-20).join("\n")}`);
    },
    // Resolves once the engine has exited, by itself or by `signal`. The
    // kill of last resort is for this process only and goes with it: an
    // engine served again meanwhile is another.
    async exit(signal) {
      if (exited()) return;
      const current = child;
      const gone = once(current, "exit");
      if (signal) current.kill(signal);
      let timer;
      const late = new Promise((done) => (timer = setTimeout(() => done(current.kill("SIGKILL")), 10_000)));
      await Promise.race([gone, late]);
      clearTimeout(timer);
    },
    async stop() {
      await engine.exit("SIGTERM");
      rmSync(home, { recursive: true, force: true });
    },
  };
  try {
    await engine.serve();
  } catch (error) {
    await engine.stop();
    throw error;
  }
  return engine;
}

// What a suite needs (a browser, servers, an engine) started side by side:
// the values in order, as Promise.all gives them. When one fails, those
// that started are ended before the failure is thrown: the suite's `after`
// never learns of them, and their processes would keep the suite running
// until its time limit instead of failing it.
export async function startTogether(starts) {
  const settled = await Promise.allSettled(starts);
  const failed = settled.find((s) => s.status === "rejected");
  if (!failed) return settled.map((s) => s.value);
  await Promise.allSettled(settled.filter((s) => s.status === "fulfilled").map(({ value }) => value?.close?.() ?? value?.stop?.()));
  throw failed.reason;
}

// The fake local runtime (tests/doubles/fake_runtime) on a free port with
// `scenario`; write() replaces the scenario, requests() reads what it got.
export async function startRuntime(scenario) {
  const dir = mkdtempSync(join(tmpdir(), "tessivar-runtime-"));
  const scenarioPath = join(dir, "runtime-scenario.json");
  const port = await freePort();
  const write = (value) => {
    writeFileSync(`${scenarioPath}.tmp`, JSON.stringify(value));
    renameSync(`${scenarioPath}.tmp`, scenarioPath);
  };
  write(scenario);
  const child = spawn(need("TESSIVAR_FAKE_RUNTIME_BIN"), ["serve"], {
    env: { ...process.env, OLLAMA_HOST: `127.0.0.1:${port}`, TESSIVAR_FAKE_RUNTIME_SCENARIO: scenarioPath },
    stdio: ["ignore", "ignore", "ignore"],
  });
  await waitFor(async () => {
    if (child.exitCode !== null) throw new Error("the fake runtime exited");
    return fetch(`http://127.0.0.1:${port}/api/version`).then((r) => r.ok, () => false);
  }, 10_000, "the fake runtime");
  return {
    port,
    scenarioPath,
    write,
    requests() {
      let text = "";
      try {
        text = readFileSync(`${scenarioPath}.requests`, "utf8");
      } catch {
        return [];
      }
      return text.split("\n").filter(Boolean).map((line) => JSON.parse(line));
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const gone = once(child, "exit");
        child.kill("SIGTERM");
        await Promise.race([gone, sleep(5_000).then(() => child.kill("SIGKILL"))]);
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The engine's event stream as the test's own client: `records` fills as
// they come ({kind, data} of each); close() ends it.
export async function openEvents(engine) {
  const controller = new AbortController();
  const reply = await fetch(engine.baseUrl + "/engine/v1/events", { headers: engine.headers, signal: controller.signal });
  if (!reply.ok) throw new Error(`the event stream answered ${reply.status}`);
  const records = [];
  const read = (async () => {
    const decoder = new TextDecoder();
    let buffer = "";
    for await (const chunk of reply.body) {
      buffer += decoder.decode(chunk, { stream: true });
      for (let end = buffer.indexOf("\n\n"); end >= 0; end = buffer.indexOf("\n\n")) {
        const lines = buffer.slice(0, end).split("\n");
        buffer = buffer.slice(end + 2);
        const kind = lines.find((l) => l.startsWith("event:"))?.slice(6).trim();
        const data = lines.filter((l) => l.startsWith("data:")).map((l) => l.slice(5).trim()).join("");
        if (data) records.push({ kind, data: JSON.parse(data) });
      }
    }
  })().catch(() => {});
  return {
    records,
    of: (kind) => records.filter((r) => r.kind === kind || r.data?.kind === kind),
    async close() {
      controller.abort();
      await read;
    },
  };
}

// Polls `check` every 100 ms until it answers a true value or `ms` pass.
export async function waitFor(check, ms = 10_000, what = "the condition") {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// A test program that prints its first line once it serves and serves
// until its standard input closes: that line, and its stop.
// Its output stays open: nextLine() answers each further line in turn.
async function startServing(variable) {
  const child = spawn(need(variable), [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = [];
  const waiting = [];
  let rest = "";
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (chunk) => {
    rest += chunk;
    for (let at = rest.indexOf("\n"); at >= 0; at = rest.indexOf("\n")) {
      const line = rest.slice(0, at);
      rest = rest.slice(at + 1);
      const waiter = waiting.shift();
      if (waiter) waiter(line);
      else lines.push(line);
    }
  });
  const nextLine = () =>
    lines.length > 0
      ? Promise.resolve(lines.shift())
      : new Promise((resolve, reject) => {
          waiting.push(resolve);
          child.once("exit", () => reject(new Error(`${variable} exited`)));
        });
  const line = await nextLine();
  const stop = async () => {
    child.stdin.end();
    if (child.exitCode === null) await Promise.race([once(child, "exit"), sleep(5_000).then(() => child.kill())]);
  };
  return { line, stop, child, nextLine };
}

// The compiled asset table over loopback HTTP.
export async function startAssets() {
  const { line, stop } = await startServing("TESSIVAR_ASSET_SERVE_BIN");
  const port = Number.parseInt(line, 10);
  if (!port) throw new Error(`tessivar-asset-serve printed ${JSON.stringify(line)}`);
  return { url: `http://127.0.0.1:${port}`, stop };
}

// The identity service and the maker's backend as doubles
// (tessivar-identity-serve); `engineEnv` points an engine's sign-in there.
// `endpoint` is an OpenAI-style custom endpoint on `endpointHost` under the
// same test CA, reached once that host is in TESSIVAR_TEST_PUBLIC_HOSTS.
export async function startIdentity() {
  const { line, stop, child, nextLine } = await startServing("TESSIVAR_IDENTITY_SERVE_BIN");
  const served = JSON.parse(line);
  return {
    domain: served.domain,
    backendUrl: served.backendUrl,
    // The backend's answer to `method` `path` from now on.
    async script(method, path, status, body) {
      child.stdin.write(JSON.stringify({ method, path, status, body }) + "\n");
      assert.equal(await nextLine(), "ok");
    },
    endpoint: served.endpoint,
    endpointHost: served.endpointHost,
    engineEnv: {
      TESSIVAR_AUTH0_DOMAIN: served.domain,
      TESSIVAR_AUTH0_CLIENT_ID: served.clientId,
      TESSIVAR_BACKEND_URL: served.backendUrl,
      CURL_CA_BUNDLE: served.caFile,
      SSL_CERT_FILE: served.caFile,
    },
    stop,
  };
}

// The hub's page commands, answered by tessivar-hub-commands over its own
// temp data folder: `grant` folders are granted to the chat, `drop` files
// count as dropped on the window. call(cmd, args) answers the page's reply
// form, {ok, value} or {ok: false, error}.
export async function startHubCommands({ grant = [], drop = [] } = {}) {
  const args = [...grant.flatMap((f) => ["--grant", f]), ...drop.flatMap((f) => ["--drop", f])];
  const child = spawn(need("TESSIVAR_HUB_COMMANDS_BIN"), args, { stdio: ["pipe", "pipe", "inherit"] });
  const waiting = new Map();
  let nextId = 1;
  let buffer = "";
  let dataDir;
  let readyLine;
  const ready = new Promise((resolve, reject) => {
    readyLine = resolve;
    child.once("exit", (code) => reject(new Error(`tessivar-hub-commands ended with ${code} before it was ready`)));
  });
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (chunk) => {
    buffer += chunk;
    for (let end = buffer.indexOf("\n"); end >= 0; end = buffer.indexOf("\n")) {
      const line = buffer.slice(0, end);
      buffer = buffer.slice(end + 1);
      if (dataDir === undefined && line.startsWith("ready ")) {
        dataDir = line.slice(6);
        readyLine();
        continue;
      }
      const space = line.indexOf(" ");
      const id = Number(line.slice(0, space));
      waiting.get(id)?.(JSON.parse(line.slice(space + 1)));
      waiting.delete(id);
    }
  });
  await ready;
  return {
    dataDir,
    call(cmd, args = {}) {
      const id = nextId++;
      return new Promise((resolve) => {
        waiting.set(id, resolve);
        child.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
      });
    },
    async stop() {
      child.stdin.end();
      if (child.exitCode === null) await Promise.race([once(child, "exit"), sleep(70_000).then(() => child.kill())]);
    },
  };
}

// Chromium from PATH (Debian's /usr/bin/chromium), never a downloaded one;
// TESSIVAR_CHROMIUM names another.
export function chromiumPath() {
  if (process.env.TESSIVAR_CHROMIUM) return process.env.TESSIVAR_CHROMIUM;
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      try {
        accessSync(join(dir, name), constants.X_OK);
        return join(dir, name);
      } catch {
        // not here
      }
    }
  }
  return "/usr/bin/chromium";
}

// Headless on a fresh profile, with background networking, updates and sync
// off: this machine reaches nothing beyond loopback. Playwright passes
// --no-sandbox itself. Chromium keeps crash reports and settings under its
// HOME, so it gets a temp one, removed when the browser closes.
export async function launchBrowser() {
  const home = mkdtempSync(join(tmpdir(), "tessivar-chromium-"));
  const env = { ...process.env, HOME: home };
  for (const name of ["XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"]) delete env[name];
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    env,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  browser.on("disconnected", () => rmSync(home, { recursive: true, force: true }));
  return browser;
}

// The hub inside the page: engine_connection answers the engine's address
// and secret, or "ENGINE_STOPPED" once stopped (engine_set_stopped sets it); plugin:app|version the
// hub's version; every other call its fixture, else, with `commands` (from
// startHubCommands), a chat_* call that program's answer, else null. Calls
// are recorded in window.__TESSIVAR_TEST__.calls, and emit(name, payload)
// sends a hub event. Unless `firstRun`, the page finds its setup done and
// this version's "What's new" seen (each written when absent), as a page
// past its first run: neither dialog covers the screen under test.
export async function installTestBridge(context, { engine, stopped = false, fixtures = {}, commands, firstRun = false }) {
  const hubCommands = Boolean(commands);
  if (commands) await context.exposeFunction("__tessivarHubCommand", (cmd, args) => commands.call(cmd, args));
  await context.addInitScript(
    ({ connection, stopped, fixtures, hubCommands, firstRun }) => {
      try {
        const past = { "hub.onboarding.v1": "done", "hub.whatsNew.seen": "0.1.45" };
        for (const [key, value] of Object.entries(firstRun ? {} : past))
          if (window.localStorage.getItem(key) === null) window.localStorage.setItem(key, value);
      } catch {
        // a page without storage
      }
      const calls = [];
      const listeners = new Map();
      let nextId = 1;
      const state = { stopped };
      const hub = {
        invoke(cmd, args) {
          calls.push({ cmd, args: args ?? {} });
          if (cmd === "engine_connection")
            return state.stopped || !connection ? Promise.reject("ENGINE_STOPPED") : Promise.resolve(connection);
          if (cmd === "plugin:app|version") return Promise.resolve("0.1.45");
          // As the hub keeps its stopped marker.
          if (cmd === "engine_set_stopped") state.stopped = args?.stopped === true;
          if (Object.prototype.hasOwnProperty.call(fixtures, cmd)) {
            const f = fixtures[cmd];
            return f && f.reject !== undefined ? Promise.reject(f.reject) : Promise.resolve(f);
          }
          if (hubCommands && cmd.startsWith("chat_"))
            return window.__tessivarHubCommand(cmd, args ?? {}).then((reply) => (reply.ok ? reply.value : Promise.reject(reply.error)));
          return Promise.resolve(null);
        },
        listen(event, handler) {
          const id = nextId++;
          listeners.set(id, { event, handler });
          return id;
        },
        unlisten(id) {
          listeners.delete(id);
        },
      };
      Object.defineProperty(window, "__TESSIVAR_HUB__", { value: Object.freeze(hub) });
      window.__TESSIVAR_TEST__ = {
        calls,
        setStopped(value) {
          state.stopped = value;
        },
        emit(event, payload) {
          for (const entry of [...listeners.values()]) if (entry.event === event) entry.handler({ event, payload });
        },
      };
    },
    {
      connection: engine ? { baseUrl: engine.baseUrl, secret: engine.secret, app: "hub" } : null,
      stopped,
      fixtures,
      hubCommands,
      firstRun,
    },
  );
}

// The calls the page made through the test bridge so far.
export function bridgeCalls(page) {
  return page.evaluate(() => window.__TESSIVAR_TEST__.calls);
}

// A hub event sent to the page through the test bridge.
export function emitHubEvent(page, event, payload) {
  return page.evaluate(([e, p]) => window.__TESSIVAR_TEST__.emit(e, p), [event, payload]);
}

// Local storage keys the page finds at its first load only, so a reload
// shows what the page stored.
export async function storeKeysBeforeFirstLoad(context, keys) {
  await context.addInitScript((keys) => {
    if (sessionStorage.getItem("keys set")) return;
    sessionStorage.setItem("keys set", "1");
    for (const [key, value] of Object.entries(keys)) window.localStorage.setItem(key, value);
  }, keys);
}

// A screenshot kept in the build tree; its distinct colours counted in
// the browser, so a blank or one-colour picture fails the test.
export async function keepScreenshot(page, name) {
  const folder = need("TESSIVAR_FRONT_SHOTS");
  mkdirSync(folder, { recursive: true });
  const path = join(folder, `${name}.png`);
  const png = await page.screenshot({ path });
  const counter = await page.context().newPage();
  try {
    const colours = await counter.evaluate(async (data) => {
      const image = new Image();
      image.src = `data:image/png;base64,${data}`;
      await image.decode();
      const canvas = document.createElement("canvas");
      canvas.width = image.width;
      canvas.height = image.height;
      const context = canvas.getContext("2d");
      context.drawImage(image, 0, 0);
      const pixels = context.getImageData(0, 0, image.width, image.height).data;
      const seen = new Set();
      for (let i = 0; i < pixels.length; i += 4) seen.add((pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2]);
      return seen.size;
    }, png.toString("base64"));
    return { path, colours };
  } finally {
    await counter.close();
  }
}

// An engine answer the real engine cannot give in a test (signed in, a
// pending consent, a busy GPU), by request interception: `method` and
// `path` of the engine's address are answered with `body` as JSON.
export async function engineFixture(context, engine, method, path, body, status = 200) {
  await context.route(
    (url) => url.origin === engine.baseUrl && url.pathname === path,
    (route) => {
      const request = route.request();
      const cors = { "access-control-allow-origin": "*", "access-control-allow-headers": "*", "access-control-allow-methods": "*" };
      if (request.method() === "OPTIONS") return route.fulfill({ status: 204, headers: cors });
      if (request.method() !== method) return route.fallback();
      return route.fulfill({ status, headers: cors, contentType: "application/json", body: JSON.stringify(body) });
    },
  );
}

// A screenshot as keepScreenshot keeps it once every movement that ends has
// ended (a dialog's or menu's rise), failing when it is blank.
export async function screenshotNotBlank(page, name) {
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.effect?.getTiming().iterations === Infinity || a.playState === "finished"),
  );
  const kept = await keepScreenshot(page, name);
  assert.ok(kept.colours > 40, `${kept.colours} colours in ${kept.path}`);
  return kept;
}

// The served page on `screen` in `scheme` (the engine keeps the appearance
// the page follows), past the setup and "What's new", once it is live:
// hydrated, connected, in its theme. `fixtures` answer engine routes in
// the engine's place ([method, path, body, status] each, status 200 when
// left out); `hub` answers hub commands by name as installTestBridge's
// fixtures and `keys` adds to the stored keys.
export async function openScreen({ browser, assets, engine }, { screen, scheme = "dark", fixtures = [], hub = {}, keys = {} }) {
  const saved = await engine.request("PUT", "/engine/v1/appearance", { theme: scheme, font: "manrope", weight: "regular" });
  assert.equal(saved.status, 200);
  const context = await browser.newContext({ colorScheme: scheme, viewport: { width: 1180, height: 800 } });
  await storeKeysBeforeFirstLoad(context, {
    "hub.view": screen,
    "hub.onboarding.v1": "done",
    "hub.whatsNew.seen": "0.1.45",
    "tessivar.theme": scheme,
    ...keys,
  });
  for (const [method, path, body, status] of fixtures) await engineFixture(context, engine, method, path, body, status);
  await installTestBridge(context, { engine, fixtures: hub });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  await page.goto(assets.url + "/", { waitUntil: "load" });
  await page.waitForFunction(() => window.__TESSIVAR_TEST__.calls.some((c) => c.cmd === "plugin:window|is_maximized"));
  await page.waitForFunction((s) => document.documentElement.dataset.theme === s, scheme);
  return { context, page, errors };
}

// The open page moved to `scheme`, as a change of the appearance the
// engine keeps reaches it, once it is drawn in that theme.
export async function switchTheme(page, engine, scheme) {
  const saved = await engine.request("PUT", "/engine/v1/appearance", { theme: scheme, font: "manrope", weight: "regular" });
  assert.equal(saved.status, 200);
  await page.emulateMedia({ colorScheme: scheme });
  await page.waitForFunction((s) => document.documentElement.dataset.theme === s, scheme);
}
