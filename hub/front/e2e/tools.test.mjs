// Agent tools in Chromium against the real engine: pastes refused and
// taken as the engine answers them; a server added from a pasted command
// line of the fake MCP server, edited and renamed, started, restarted,
// switched off and removed; catalog entries added with a folder from the
// recorded pick_folder and as a remote bridge; mcp.json holding what the
// page saved; web access changed and read back; hostile commands and env
// values as text; the keyboard alone through the form and the Add dialog;
// a real MCP server's command line typed whole, split on save, started and
// its tools' names opened from the count; screenshots of the list, the form
// and the catalog in both themes.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { bridgeCalls, launchBrowser, openScreen, screenshotNotBlank, startAssets, startEngine, startTogether, switchTheme, waitFor } from "./harness.mjs";

let browser, assets, engine;

before(async () => {
  [browser, assets, engine] = await startTogether([launchBrowser(), startAssets(), startEngine()]);
});

after(async () => {
  await Promise.allSettled([browser?.close(), assets?.stop(), engine?.stop()]);
});

const fakeMcp = () => {
  const path = process.env.TESSIVAR_FAKE_MCP_BIN;
  if (!path) throw new Error("TESSIVAR_FAKE_MCP_BIN is set by CTest");
  return path;
};
// The real "everything" server that scripts/setup installs for the tests.
const everything = fileURLToPath(new URL("../../../tests/doubles/mcp/node_modules/@modelcontextprotocol/server-everything/dist/index.js", import.meta.url));
const hostile = '<img src=x onerror="window.__xss=1">';
const echoPages = JSON.stringify([{ tools: [{ name: "echo", description: "Echo", inputSchema: { type: "object" } }] }]);

async function openTools(options = {}) {
  const opened = await openScreen({ browser, assets, engine }, { screen: "settings:tools", ...options });
  // live: the first listing has been read
  await opened.page.getByText("on this computer.", { exact: false }).first().waitFor();
  await opened.page.locator(".mcp-intro code").waitFor();
  return opened;
}

async function registry() {
  const listing = await engine.request("GET", "/engine/v1/mcp/servers?peek=1");
  return JSON.parse(readFileSync(listing.body.path, "utf8"));
}

const row = (page, name) => page.locator(".mcp-row").filter({ has: page.locator(".mcp-name", { hasText: new RegExp(`^${name}$`) }) });

// A paste into the focused field, as the clipboard brings it.
const paste = (page, text) =>
  page.evaluate((value) => {
    const data = new DataTransfer();
    data.setData("text/plain", value);
    document.activeElement.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  }, text);

async function noMarkupRan(page) {
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length), 0);
}

describe("agent tools in Chromium", () => {
  test("pastes: a single server refused with the engine's text, mcpServers added once, then skipped", async () => {
    const { context, page, errors } = await openTools();
    try {
      await page.getByRole("button", { name: "Paste JSON" }).click();
      const box = page.getByRole("textbox", { name: "Pasted config" });
      await box.fill('{ "command": "uvx", "args": ["mcp-server-time"] }');
      await page.getByRole("button", { name: "Add servers" }).click();
      await page.getByText("This looks like a single server. Wrap it with a name", { exact: false }).waitFor();
      const timeJson = '{ "mcpServers": { "time": { "command": "uvx", "args": ["mcp-server-time"] } } }';
      await box.fill(timeJson);
      await page.getByRole("button", { name: "Add servers" }).click();
      await page.getByText("Added time.", { exact: true }).waitFor();
      assert.equal(await box.inputValue(), "");
      await row(page, "time").getByText("Starts on first use").waitFor();
      assert.ok(await page.getByText("uvx mcp-server-time", { exact: true }).isVisible());
      await box.fill(timeJson);
      await page.getByRole("button", { name: "Add servers" }).click();
      await page.getByText("Nothing new to add. Skipped time (name taken or invalid).").waitFor();
      assert.equal(await box.inputValue(), timeJson);
      assert.deepEqual((await registry()).mcpServers.time, { command: "uvx", args: ["mcp-server-time"], env: {} });
      await page.getByRole("button", { name: "Close JSON" }).click();
      await row(page, "time").getByRole("button", { name: "Remove" }).click();
      await row(page, "time").getByRole("button", { name: "Remove" }).click();
      await waitFor(async () => (await row(page, "time").count()) === 0, 10_000, "time removed");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("a pasted command line added, renamed, started, restarted, switched off and removed", async () => {
    const { context, page, errors } = await openTools();
    try {
      await page.getByRole("button", { name: "Add server" }).click();
      const form = page.locator("form.mcp-form");
      await form.getByRole("textbox", { name: "Name", exact: true }).fill("fake");
      await form.getByRole("textbox", { name: "Command" }).focus();
      await paste(page, `"${fakeMcp()}" --stdio`);
      assert.equal(await form.getByRole("textbox", { name: "Command" }).inputValue(), fakeMcp());
      assert.equal(await form.getByRole("textbox", { name: "Argument 1" }).inputValue(), "--stdio");
      for (const [key, value] of [["FAKE_MCP_PROTOCOL", "1"], ["FAKE_MCP_PAGES", echoPages]]) {
        await form.getByRole("button", { name: "+ Add variable" }).click();
        await page.keyboard.type(key);
        await form.getByLabel(`Value of ${key}`).fill(value);
      }
      await form.getByText(`${fakeMcp()} --stdio`).waitFor();
      await form.getByRole("button", { name: "Add server" }).click();
      await row(page, "fake").getByText("Starts on first use").waitFor();
      assert.equal(await row(page, "fake").getByRole("button", { name: "Restart" }).count(), 0);

      await row(page, "fake").getByRole("button", { name: "Edit" }).click();
      await form.getByRole("textbox", { name: "Name", exact: true }).fill("fake2");
      assert.equal(await form.getByLabel("Value of FAKE_MCP_PROTOCOL").getAttribute("type"), "password");
      await form.getByRole("button", { name: "Save" }).click();
      await row(page, "fake2").waitFor();
      await waitFor(async () => (await row(page, "fake").count()) === 0, 10_000, "the old name gone");
      const saved = (await registry()).mcpServers;
      assert.equal(saved.fake, undefined);
      assert.deepEqual(saved.fake2, { command: fakeMcp(), args: ["--stdio"], env: { FAKE_MCP_PROTOCOL: "1", FAKE_MCP_PAGES: echoPages } });

      // an app asking for the tools starts it
      assert.equal((await engine.request("GET", "/engine/v1/mcp/servers")).status, 200);
      await row(page, "fake2").getByText("Running").waitFor();
      assert.ok(await row(page, "fake2").getByText("1 tool", { exact: true }).isVisible());
      const restarted = page.waitForResponse((r) => r.url().endsWith("/engine/v1/mcp/servers/fake2/restart"));
      await row(page, "fake2").getByRole("button", { name: "Restart" }).click();
      assert.equal((await restarted).status(), 200);
      await row(page, "fake2").getByText("Running").waitFor();
      assert.equal(await page.locator(".mcp-card-line.mcp-error").count(), 0);

      await page.getByRole("switch", { name: "Turn fake2 off" }).click();
      await row(page, "fake2").getByText("Off", { exact: true }).waitFor();
      await page.getByRole("switch", { name: "Turn fake2 on" }).waitFor();
      assert.equal(await row(page, "fake2").getByRole("button", { name: "Restart" }).count(), 0);
      assert.equal((await registry()).mcpServers.fake2.disabled, true);

      await row(page, "fake2").getByRole("button", { name: "Remove" }).click();
      await row(page, "fake2").getByRole("button", { name: "Keep" }).click();
      await row(page, "fake2").getByRole("button", { name: "Remove" }).click();
      await row(page, "fake2").getByRole("button", { name: "Remove" }).click();
      await waitFor(async () => (await row(page, "fake2").count()) === 0, 10_000, "fake2 removed");
      assert.equal((await registry()).mcpServers.fake2, undefined);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("a real server's command line typed whole is split on save; its tool count opens the tools' names", async () => {
    assert.ok(existsSync(everything), "run scripts/setup to install the MCP test servers");
    const { context, page, errors } = await openTools();
    try {
      await page.getByRole("button", { name: "Add server" }).click();
      const form = page.locator("form.mcp-form");
      await form.getByRole("textbox", { name: "Name", exact: true }).fill("everything");
      // Typed, not pasted: the field holds the whole line until the save.
      await form.getByRole("textbox", { name: "Command" }).pressSequentially(`node "${everything}" stdio`);
      assert.equal(await form.getByRole("textbox", { name: "Argument 1" }).count(), 0);
      await form.getByRole("button", { name: "Add server" }).click();
      await row(page, "everything").waitFor();
      assert.deepEqual((await registry()).mcpServers.everything, { command: "node", args: [everything, "stdio"], env: {} });

      // an app asking for the tools starts it; its tools are listed once it runs
      assert.equal((await engine.request("GET", "/engine/v1/mcp/servers")).status, 200);
      await row(page, "everything").getByText("Running").waitFor({ timeout: 30_000 });
      let names = [];
      await waitFor(
        async () => {
          const listed = await engine.request("GET", "/engine/v1/mcp/tools");
          names = listed.body.tools.filter((t) => t.server === "everything").map((t) => t.name);
          return names.includes("echo");
        },
        30_000,
        "the server's tools",
      );
      const count = row(page, "everything").getByRole("button", { name: `${names.length} tools` });
      assert.equal(await count.getAttribute("aria-expanded"), "false");
      await count.click();
      const shown = row(page, "everything").getByRole("list", { name: "Tools" });
      await shown.waitFor();
      assert.deepEqual(await shown.getByRole("listitem").allTextContents(), names);
      assert.equal(await count.getAttribute("aria-expanded"), "true");
      for (const scheme of ["light", "dark"]) {
        await switchTheme(page, engine, scheme);
        await screenshotNotBlank(page, `tools-names-${scheme}`);
      }
      await count.click();
      await shown.waitFor({ state: "detached" });
      assert.equal((await engine.request("DELETE", "/engine/v1/mcp/servers/everything")).status, 200);
      await waitFor(async () => (await row(page, "everything").count()) === 0, 10_000, "everything removed");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("Filesystem with a picked folder and a remote entry from the catalog", async () => {
    const { context, page, errors } = await openTools({ hub: { pick_folder: "/home/me/projects/shared files" } });
    try {
      await page.getByRole("textbox", { name: "Search servers" }).fill("filesystem");
      await page.getByRole("button", { name: "Add Filesystem" }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByText("npx -y @modelcontextprotocol/server-filesystem {folder}").waitFor();
      assert.ok(await dialog.getByRole("button", { name: "Add server" }).isDisabled());
      await dialog.getByRole("button", { name: "Choose" }).click();
      await waitFor(async () => (await dialog.getByLabel("Allowed folder").inputValue()) === "/home/me/projects/shared files");
      const pick = (await bridgeCalls(page)).find((c) => c.cmd === "pick_folder");
      assert.deepEqual(pick.args, { title: null });
      await dialog.getByRole("button", { name: "Add server" }).click();
      await page.getByRole("dialog").waitFor({ state: "detached" });
      await row(page, "filesystem").waitFor();
      await page.locator(".mcp-entry").filter({ hasText: "Filesystem" }).getByText("Added").waitFor();

      await page.getByRole("textbox", { name: "Search servers" }).fill("notion");
      await page.getByRole("button", { name: "Add Notion" }).click();
      await dialog.getByText("This server runs on Notion’s side. The first time an agent uses it, your browser opens so you can sign in.").waitFor();
      await dialog.getByRole("button", { name: "Add server" }).click();
      await row(page, "notion").waitFor();
      const saved = (await registry()).mcpServers;
      assert.deepEqual(saved.filesystem, { command: "npx", args: ["-y", "@modelcontextprotocol/server-filesystem", "/home/me/projects/shared files"], env: {} });
      assert.deepEqual(saved.notion, { command: "npx", args: ["-y", "mcp-remote", "https://mcp.notion.com/mcp"], env: {} });
      for (const name of ["filesystem", "notion"]) assert.equal((await engine.request("DELETE", `/engine/v1/mcp/servers/${name}`)).status, 200);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("web access changed and read back", async () => {
    const first = await openTools();
    try {
      await first.page.getByRole("radio", { name: "Off" }).click();
      await first.page.getByText("Agents never read web pages.", { exact: false }).waitFor();
      await waitFor(async () => (await engine.request("GET", "/engine/v1/web/settings")).body.access === "off");
    } finally {
      await first.context.close();
    }
    const second = await openTools();
    try {
      await waitFor(async () => (await second.page.getByRole("radio", { name: "Off" }).getAttribute("aria-checked")) === "true");
      await second.page.getByRole("radio", { name: "Ask" }).click();
      await waitFor(async () => (await engine.request("GET", "/engine/v1/web/settings")).body.access === "ask");
    } finally {
      await second.context.close();
    }
  });

  test("hostile commands and env values as text; the keyboard alone through the form and the dialog", async () => {
    const imported = await engine.request("POST", "/engine/v1/mcp/import", {
      json: JSON.stringify({ mcpServers: { evil: { command: hostile, args: [hostile], env: { KEY: hostile } } } }),
    });
    assert.deepEqual(imported.body.added, ["evil"]);
    const { context, page, errors } = await openTools();
    try {
      await row(page, "evil").getByText(`${hostile} ${hostile}`).waitFor();
      await row(page, "evil").getByRole("button", { name: "Edit" }).click();
      const form = page.locator("form.mcp-form");
      await form.getByRole("button", { name: "Show value" }).click();
      assert.equal(await form.getByLabel("Value of KEY").inputValue(), hostile);
      await noMarkupRan(page);
      await form.getByRole("button", { name: "Close" }).click();

      // the form by keys: Add server, the name focused, Tab to Command, Enter saves
      await page.getByRole("button", { name: "Add server" }).focus();
      await page.keyboard.press("Enter");
      await page.keyboard.type("typed");
      await page.keyboard.press("Tab");
      await page.keyboard.type("npx");
      await page.keyboard.press("Enter");
      await row(page, "typed").waitFor();
      assert.deepEqual((await registry()).mcpServers.typed, { command: "npx", args: [], env: {} });

      // the dialog by keys: its first field focused, Tab to Add server, Enter; Escape closes another
      await page.getByRole("textbox", { name: "Search servers" }).fill("Context7");
      await page.getByRole("button", { name: "Add Context7" }).focus();
      await page.keyboard.press("Enter");
      await page.keyboard.type("ctx-key");
      for (let i = 0; i < 6 && (await page.evaluate(() => document.activeElement?.textContent)) !== "Add server"; ++i) await page.keyboard.press("Tab");
      await page.keyboard.press("Enter");
      await row(page, "context7").waitFor();
      assert.deepEqual((await registry()).mcpServers.context7.env, { CONTEXT7_API_KEY: "ctx-key" });
      await page.getByRole("textbox", { name: "Search servers" }).fill("Git");
      await page.getByRole("button", { name: "Add Git", exact: true }).focus();
      await page.keyboard.press("Enter");
      await page.getByRole("dialog").waitFor();
      await page.keyboard.press("Escape");
      await page.getByRole("dialog").waitFor({ state: "detached" });
      for (const name of ["evil", "typed", "context7"]) assert.equal((await engine.request("DELETE", `/engine/v1/mcp/servers/${name}`)).status, 200);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  for (const scheme of ["dark", "light"]) {
    test(`screenshots of the list, the form and the catalog in ${scheme}`, async () => {
      const added = await engine.request("POST", "/engine/v1/mcp/import", {
        json: JSON.stringify({ mcpServers: { github: { command: "npx", args: ["-y", "@modelcontextprotocol/server-github"] }, broken: { command: "" } } }),
      });
      assert.equal(added.status, 200);
      const { context, page } = await openTools({ scheme });
      try {
        await row(page, "github").waitFor();
        await screenshotNotBlank(page, `tools-list-${scheme}`);
        await row(page, "github").getByRole("button", { name: "Edit" }).click();
        await page.locator("form.mcp-form").getByText("Starts with").waitFor();
        await screenshotNotBlank(page, `tools-form-${scheme}`);
        await page.locator("form.mcp-form").getByRole("button", { name: "Cancel" }).click();
        await page.getByRole("button", { name: "Show all 53" }).click();
        await page.getByRole("button", { name: "Add Redis" }).click();
        await page.getByRole("dialog").getByText("Needs uv (it brings uvx).", { exact: false }).waitFor();
        await screenshotNotBlank(page, `tools-catalog-${scheme}`);
      } finally {
        await context.close();
        for (const name of ["github", "broken"]) await engine.request("DELETE", `/engine/v1/mcp/servers/${name}`);
      }
    });
  }
});
