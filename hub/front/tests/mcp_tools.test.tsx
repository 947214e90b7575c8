// The Agent tools page: the paste tokenizer and what a paste into Command
// becomes, the form's checks in order, the configuration built over the
// stored one, the import's result texts; the catalog's table, its
// catalogConfig, the "already added" rule, names and the search; the form
// and the catalog against a recorded engine.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  alreadyAdded,
  catalogCommandLine,
  catalogConfig,
  collapsed,
  filterCatalog,
  freeName,
  letterOf,
  mcpCatalog,
  type McpCatalogEntry,
  withoutVersion,
} from "@/features/tools/catalog";
import { catalogMarks } from "@/features/tools/catalog_marks";
import {
  checkForm,
  commandLine,
  configOf,
  formChecks,
  formFor,
  importResultText,
  type McpServer,
  pastedCommand,
  previewLine,
  type ServerForm,
  statusLook,
  tokenize,
  toolNamesOf,
  typedCommand,
} from "@/features/tools/mcp_model";
import { ToolsPage } from "@/features/tools/tools_page";
import { json, recordingFetch } from "./engine_fetch";
import { engineValue, withEngine } from "./engine_value";

const settle = () => act(() => new Promise((done) => setTimeout(done, 0)));

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const server = (name: string, config: Record<string, unknown>, status = "stopped"): McpServer => ({ name, status, toolCount: 0, error: null, config });
const entry = (id: string): McpCatalogEntry => {
  const found = mcpCatalog.find((e) => e.id === id);
  if (!found) throw new Error(id);
  return found;
};

describe("the server form", () => {
  it("splits a pasted command line into the command and its arguments", () => {
    expect(tokenize(`"C:\\Program Files\\node\\node.exe" 'a b' c "d`)).toEqual(["C:\\Program Files\\node\\node.exe", "a b", "c", '"d']);
    const split = pastedCommand("  npx -y @modelcontextprotocol/server-github ", []);
    expect(split?.command).toBe("npx");
    expect(split?.args.map((r) => r.value)).toEqual(["-y", "@modelcontextprotocol/server-github"]);
    const quoted = pastedCommand('"C:\\Program Files\\Tools\\server.exe" --stdio', [{ id: 1, value: "" }]);
    expect(quoted?.command).toBe("C:\\Program Files\\Tools\\server.exe");
    expect(quoted?.args.map((r) => r.value)).toEqual(["--stdio"]);
    // one token, no white space, or an argument row already filled: the paste goes in unchanged
    expect(pastedCommand("npx", [])).toBeNull();
    expect(pastedCommand('"only one"', [])).toBeNull();
    expect(pastedCommand("npx -y pkg", [{ id: 2, value: "kept" }])).toBeNull();
  });

  it("splits a command typed whole on save, only while no argument is filled", () => {
    const form = (command: string, args: string[] = []): ServerForm => ({
      ...formFor(null),
      name: "s",
      command,
      args: args.map((value, i) => ({ id: 100 + i, value })),
    });
    const split = typedCommand(form(' node "/my tools/index.js" stdio ', [""]));
    expect([split.command, ...split.args.map((r) => r.value)]).toEqual(["node", "/my tools/index.js", "stdio"]);
    for (const kept of [form("npx"), form("node index.js", ["--kept"]), form('"/opt/My Tools/server"')]) expect(typedCommand(kept)).toBe(kept);
  });

  it("takes one server's tool names from the engine's tool list", () => {
    const reply = { tools: [{ name: "echo", server: "a" }, { name: "add", server: "b" }, { name: "time", server: "a" }, { server: "a" }, null] };
    expect(toolNamesOf(reply, "a")).toEqual(["echo", "time"]);
    expect(toolNamesOf(reply, "c")).toEqual([]);
    expect(toolNamesOf({ tools: "x" }, "a")).toEqual([]);
  });

  it("gives row ids from one counter that never repeats", () => {
    const a = formFor(server("a", { args: ["1", "2"], env: { K: "v" } }));
    const b = formFor(server("b", { args: ["3"] }));
    const ids = [...a.args, ...a.env, ...b.args].map((row) => row.id);
    expect(new Set(ids).size).toBe(ids.length);
    expect(a.env[0].shown).toBe(false);
  });

  it("previews the command line with spaced tokens quoted and empty arguments left out", () => {
    expect(previewLine({ command: " node ", args: [{ id: 1, value: "C:\\My Files\\s.js" }, { id: 2, value: "" }, { id: 3, value: "-v" }] })).toBe(
      'node "C:\\My Files\\s.js" -v',
    );
  });

  it("checks name, then command, then unique variable names, letter case counting", () => {
    const form = (change: Partial<ServerForm>): ServerForm => ({ ...formFor(null), name: "ok", command: "npx", ...change });
    expect(checkForm(form({ name: "bad name", command: "" }))).toBe(formChecks.name);
    expect(checkForm(form({ name: "x".repeat(65) }))).toBe(formChecks.name);
    expect(checkForm(form({ name: " a.b_c-1 ", command: "  " }))).toBe(formChecks.command);
    const env = (...keys: string[]) => keys.map((key, id) => ({ id, key, value: "v", shown: false }));
    expect(checkForm(form({ env: env("KEY", " KEY") }))).toBe(formChecks.env);
    expect(checkForm(form({ env: env("KEY", "key", "", "") }))).toBeNull();
  });

  it("builds the configuration over the stored one, keeping url, disabled and unknown keys", () => {
    const stored = { url: "https://example.test/mcp", disabled: true, extra: { a: 1 }, cwd: "/old", env: { OLD: "x" } };
    const form: ServerForm = {
      ...formFor(server("remote", stored)),
      command: " npx ",
      args: [{ id: 1, value: " -y " }, { id: 2, value: "" }],
      env: [
        { id: 3, key: " KEY ", value: " v ", shown: true },
        { id: 4, key: "key", value: "w", shown: false },
        { id: 5, key: "  ", value: "dropped", shown: false },
      ],
      cwd: "  ",
      projectFolder: " /p ",
    };
    expect(formFor(server("remote", stored)).command).toBe("");
    expect(configOf(form, stored)).toEqual({
      url: "https://example.test/mcp",
      disabled: true,
      extra: { a: 1 },
      command: "npx",
      args: [" -y "],
      env: { KEY: " v ", key: "w" },
      projectFolder: "/p",
    });
  });

  it("writes the paste's result and the row's texts", () => {
    expect(importResultText({ added: ["time", "git"], skipped: [] })).toBe("Added time, git.");
    expect(importResultText({ added: [], skipped: ["github"] })).toBe("Nothing new to add. Skipped github (name taken or invalid).");
    expect(importResultText({ added: ["a"], skipped: ["b", "c"] })).toBe("Added a. Skipped b, c (name taken or invalid).");
    expect(statusLook("stopped")).toEqual({ label: "Starts on first use", tone: "neutral" });
    expect(statusLook("whatever").label).toBe("Starts on first use");
    expect(statusLook("disabled").label).toBe("Off");
    expect(commandLine({ command: "npx", args: ["", "-y", "x"] })).toBe("npx -y x");
    expect(commandLine({ command: "", url: "https://h/mcp" })).toBe("https://h/mcp");
    expect(commandLine({ url: 5 })).toBe("");
  });
});

describe("the catalog", () => {
  it("holds the 53 entries with unique ids, 44 marks and the requirement of how each starts", () => {
    expect(mcpCatalog).toHaveLength(53);
    expect(new Set(mcpCatalog.map((e) => e.id)).size).toBe(53);
    expect(Object.keys(catalogMarks)).toHaveLength(44);
    const unmarked = mcpCatalog.filter((e) => !catalogMarks[e.id]).map((e) => e.id);
    expect(unmarked).toEqual(["playwright", "microsoft-learn", "azure-devops", "pinecone", "monday", "heroku", "azure", "aws-api", "aws-docs"]);
    for (const e of mcpCatalog) {
      const command = e.command ?? "npx";
      expect(e.requires, e.id).toBe(command === "npx" ? "node" : "python-uv");
      if (e.transport === "remote") expect(e.url, e.id).toMatch(/^https:\/\//);
    }
    expect(mcpCatalog.filter((e) => !e.official).map((e) => e.id)).toEqual(["figma", "blender", "godot"]);
    expect(letterOf("The Things")).toBe("T");
    expect(letterOf("the apps")).toBe("A");
  });

  it("builds time with and without a zone, github, redis and gitlab", () => {
    expect(catalogConfig(entry("time"), { tz: "  " })).toEqual({ command: "uvx", args: ["mcp-server-time"], env: {} });
    expect(catalogConfig(entry("time"), { tz: " Europe/Istanbul " }).args).toEqual(["mcp-server-time", "--local-timezone=Europe/Istanbul"]);
    const github = catalogConfig(entry("github"), { GITHUB_PAT: " ghp_1 " });
    expect(github).toEqual({
      command: "npx",
      args: ["-y", "mcp-remote", "https://api.githubcopilot.com/mcp/", "--header", "Authorization:${AUTH_HEADER}"],
      env: { AUTH_HEADER: "Bearer ghp_1" },
    });
    expect(catalogConfig(entry("redis"), { REDIS_HOST: "127.0.0.1", REDIS_PORT: "6379" }).env).toEqual({
      REDIS_SSL: "false",
      REDIS_HOST: "127.0.0.1",
      REDIS_PORT: "6379",
    });
    expect(catalogConfig(entry("gitlab"), {})).toEqual({ command: "npx", args: ["-y", "mcp-remote", "https://gitlab.com/api/v4/mcp"], env: {} });
    expect(catalogCommandLine(entry("filesystem"))).toBe("npx -y @modelcontextprotocol/server-filesystem {folder}");
    // a fixed variable using an empty optional input is left out
    const optional: McpCatalogEntry = { ...entry("memory"), env: { FILE: "{MEMORY_FILE_PATH}" } };
    expect(catalogConfig(optional, {}).env).toEqual({});
  });

  it("counts an entry added by name, by a pinned version of its package, or by its match", () => {
    expect(alreadyAdded(entry("github"), [server("github", { command: "x" })])).toBe(true);
    expect(alreadyAdded(entry("git"), [server("git", { command: "python", args: ["other"] })])).toBe(true);
    expect(alreadyAdded(entry("playwright"), [server("browser", { command: "npx", args: ["-y", "@playwright/mcp@0.0.41"] })])).toBe(true);
    expect(alreadyAdded(entry("playwright"), [server("browser", { command: "npx", args: ["-y", "@playwright/mcp-extra"] })])).toBe(false);
    expect(alreadyAdded(entry("clickhouse"), [server("ch", { command: "uv", args: ["run", "mcp-clickhouse"] })])).toBe(true);
    expect(alreadyAdded(entry("gitlab"), [server("gl", { args: ["-y", "mcp-remote", "https://gitlab.com/api/v4/mcp"] })])).toBe(true);
    expect(withoutVersion("@scope/pkg")).toBe("@scope/pkg");
    expect(withoutVersion("pkg@1.2")).toBe("pkg");
    expect(withoutVersion("@a/b@latest")).toBe("@a/b");
    expect(freeName("time", [server("time", {}), server("time-2", {})])).toBe("time-3");
    expect(freeName("git", [server("github", {})])).toBe("git");
  });

  it("searches names, publishers and descriptions; spaces alone show every entry without Show all", () => {
    expect(filterCatalog(mcpCatalog, "all", "steering").map((e) => e.id)).toEqual(["git", "filesystem", "memory", "sequential-thinking", "time", "fetch"]);
    expect(filterCatalog(mcpCatalog, "all", "   ")).toHaveLength(53);
    expect(collapsed("all", "   ", false)).toBe(false);
    expect(collapsed("all", "", false)).toBe(true);
    expect(filterCatalog(mcpCatalog, "payments", "").map((e) => e.id)).toEqual(["stripe", "square"]);
  });
});

describe("the Agent tools page against a recorded engine", () => {
  const listing = (servers: unknown[] = []) => json({ servers, error: null, path: "/home/me/.tessivar/mcp.json" });

  it("saves an edited address-only server with its url and the old name, and shows a refusal in the form", async () => {
    const { sent, answers, client } = recordingFetch();
    answers.push(json({ access: "ask" }), listing([{ name: "remote", status: "error", error: "Remote (URL) MCP servers are not supported yet.", config: { url: "https://h/mcp" } }]));
    render(withEngine(engineValue({ client }), <ToolsPage />));
    await settle();
    expect(screen.getByText("Remote (URL) MCP servers are not supported yet.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Edit" }));
    fireEvent.change(screen.getByRole("textbox", { name: "Name" }), { target: { value: "renamed" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(screen.getByText(formChecks.command)).toBeTruthy();
    fireEvent.change(screen.getByRole("textbox", { name: "Command" }), { target: { value: "npx" } });
    answers.push(json({ error: { code: "exists", message: "A server named 'renamed' already exists." } }, 409));
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await settle();
    const save = sent.find((s) => s.method === "POST");
    expect(JSON.parse(save?.body ?? "{}")).toEqual({ name: "renamed", originalName: "remote", config: { url: "https://h/mcp", command: "npx", args: [], env: {} } });
    expect(screen.getByText("A server named 'renamed' already exists.")).toBeTruthy();
  });

  it("marks time added by its name, and adds fetch from the catalog, reading the list again", async () => {
    const { sent, answers, client } = recordingFetch();
    answers.push(json({ access: "ask" }), listing([{ name: "time", status: "stopped", config: { command: "other" } }]));
    render(withEngine(engineValue({ client }), <ToolsPage />));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Show all 53" }));
    expect(screen.queryByRole("button", { name: "Add Time" })).toBeNull();
    fireEvent.change(screen.getByRole("textbox", { name: "Search servers" }), { target: { value: "mcp-server-time" } });
    expect(screen.getByText("No server matches. Try another word, or add it yourself with Add server below.")).toBeTruthy();
    fireEvent.change(screen.getByRole("textbox", { name: "Search servers" }), { target: { value: "fetch" } });
    fireEvent.click(screen.getByRole("button", { name: "Add Fetch" }));
    expect(screen.getByText("uvx mcp-server-fetch")).toBeTruthy();
    expect(screen.getByText("It can also reach addresses on your local network.")).toBeTruthy();
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Add server" }));
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    const save = sent.filter((s) => s.method === "POST").at(-1);
    expect(JSON.parse(save?.body ?? "{}")).toEqual({ name: "fetch", config: { command: "uvx", args: ["mcp-server-fetch"], env: {} } });
    expect(sent.at(-1)?.path).toBe("/engine/v1/mcp/servers?peek=1");
  });
});
