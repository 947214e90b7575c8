// The Agents page in Chromium against the real engine: an app assigned a
// team; a team built, grown, saved, trimmed and deleted; an agent saved in
// the library with its class colour; the engine's refusals shown as it
// sends them; hostile team and agent names and instructions as text; the
// keyboard alone through the team editor; screenshots of the editor in
// both themes.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openScreen, screenshotNotBlank, startAssets, startEngine, startTogether, waitFor } from "./harness.mjs";

let browser, assets, engine;

before(async () => {
  [browser, assets, engine] = await startTogether([launchBrowser(), startAssets(), startEngine()]);
});

after(async () => {
  await Promise.allSettled([browser?.close(), assets?.stop(), engine?.stop()]);
});

const hostile = '<img src=x onerror="window.__xss=1">';
const overview = async () => (await engine.request("GET", "/engine/v1/teams")).body;

async function openAgents(options = {}) {
  const opened = await openScreen({ browser, assets, engine }, { screen: "settings:teams", ...options });
  await opened.page.getByRole("tab", { name: /^Teams · \d+$/ }).waitFor();
  return opened;
}

const teamButton = (page, name) => page.locator(".teams-list-item", { has: page.locator(".teams-list-name", { hasText: new RegExp(`^${name}$`) }) });
const member = (page, name) => page.locator(".teams-member", { has: page.locator(".teams-member-name", { hasText: new RegExp(`^${name}$`) }) });

describe("the Agents page in Chromium", () => {
  test("assign a team; build, grow, save, trim and delete one; the engine's refusal shown", async () => {
    const { context, page, errors } = await openAgents();
    try {
      await page.getByRole("button", { name: "New team" }).click();
      await teamButton(page, "New team").waitFor();
      const name = page.getByRole("textbox", { name: "Team name" });
      await waitFor(async () => (await name.inputValue()) === "New team", 30_000);
      const created = (await overview()).teams.find((t) => t.name === "New team");
      assert.deepEqual(created.members.map((m) => m.blueprintId), ["orchestrator", "coder"]);
      assert.match(created.id, /^team_[0-9a-z]{8}$/);
      await page.getByRole("combobox", { name: "Team for Shellet" }).click();
      await page.getByRole("option", { name: "New team · 2" }).click();
      await waitFor(async () => (await overview()).assignments.shellet === created.id, 30_000);
      await waitFor(async () => (await page.getByText("2 agents · used by Shellet").count()) === 1, 30_000);
      await name.fill("Backend crew");
      await page.getByRole("button", { name: "Add agent" }).click();
      await page.getByRole("textbox", { name: "Find an agent" }).fill("qa");
      await page.locator(".teams-add-item", { hasText: "QA Tester" }).click();
      await member(page, "QA Tester").waitFor();
      await page.getByText("Unsaved changes").waitFor();
      await page.getByRole("button", { name: "Save", exact: true }).click();
      await waitFor(async () => (await overview()).teams.some((t) => t.name === "Backend crew" && t.members.length === 3), 30_000);
      await teamButton(page, "Backend crew").waitFor();
      await page.getByText("Unsaved changes").waitFor({ state: "detached" });

      await member(page, "QA Tester").hover();
      await page.getByRole("button", { name: "Remove QA Tester from the team" }).click();
      await member(page, "Coder").locator(".teams-member-main").click();
      await page.locator(".agent-form").getByRole("textbox", { name: "Name" }).fill("   ");
      await page.getByRole("button", { name: "Save", exact: true }).click();
      await page.locator(".teams-save-bar .teams-error").waitFor();
      const refusal = await page.locator(".teams-save-bar .teams-error").textContent();
      assert.match(refusal, /name/i);
      await page.locator(".agent-form").getByRole("textbox", { name: "Name" }).fill("Coder");
      await page.getByRole("button", { name: "Save", exact: true }).click();
      await waitFor(async () => (await overview()).teams.some((t) => t.name === "Backend crew" && t.members.length === 2), 30_000);

      await page.getByRole("button", { name: "Delete the team" }).click();
      await page.getByText("Delete Backend crew? Shellet will use the starter team.").waitFor();
      await page.getByRole("button", { name: "Delete", exact: true }).click();
      await waitFor(async () => !(await overview()).teams.some((t) => t.name === "Backend crew"), 30_000);
      await waitFor(async () => (await teamButton(page, "Backend crew").count()) === 0, 30_000);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("an agent saved from the library takes its class colour; remove at once", async () => {
    const { context, page, errors } = await openAgents();
    try {
      await page.getByRole("tab", { name: /^Agent library/ }).click();
      await page.getByRole("button", { name: "New agent" }).click();
      const form = page.locator(".teams-form-box.library");
      await form.getByRole("textbox", { name: "Name" }).fill("Doc checker");
      await form.getByRole("combobox", { name: "Role" }).click();
      await page.getByRole("option", { name: "QA" }).click();
      await form.getByRole("button", { name: "Save agent" }).click();
      await form.waitFor({ state: "detached" });
      await waitFor(async () => (await overview()).agents.some((a) => a.name === "Doc checker"), 30_000);
      const saved = (await overview()).agents.find((a) => a.name === "Doc checker");
      assert.equal(saved.color, "#3ee6a8");
      assert.equal(saved.agentClass, "QA");
      assert.match(saved.id, /^agent_[0-9a-z]{8}$/);
      const row = page.locator(".teams-library-row", { hasText: "Doc checker" });
      await row.getByText("Yours").waitFor();
      assert.equal(await page.locator(".teams-library-row").first().locator(".teams-member-name").textContent(), "Doc checker");
      await row.hover();
      await page.getByRole("button", { name: "Remove Doc checker" }).click();
      await waitFor(async () => !(await overview()).agents.some((a) => a.name === "Doc checker"), 30_000);
      await row.waitFor({ state: "detached" });
      await page.getByRole("textbox", { name: "Find an agent" }).fill("nobody here");
      await page.getByText("No agent matches “nobody here”.").waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("hostile team and agent names and instructions as text; the keyboard alone through the editor", async () => {
    const agentId = "agent_h0st1le0";
    assert.equal(
      (await engine.request("PUT", `/engine/v1/agents/${agentId}`, {
        id: agentId,
        name: hostile,
        agentClass: "Reviewer",
        systemPrompt: hostile,
        allowedTools: ["read_file", "web_lookup"],
        color: "#3ee6a8",
        icon: "Code",
      })).status,
      200,
    );
    const base = (await overview()).agents.find((a) => a.id === "orchestrator");
    const lead = { ...base, instanceId: "supervisor_h0st1le0", blueprintId: "orchestrator", isModified: false };
    delete lead.id;
    delete lead.builtIn;
    assert.equal((await engine.request("PUT", "/engine/v1/teams/team_h0st1le0", { name: hostile, members: [lead] })).status, 200);
    const { context, page, errors } = await openAgents();
    try {
      await teamButton(page, hostile.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).click();
      const name = page.getByRole("textbox", { name: "Team name" });
      await waitFor(async () => (await name.inputValue()) === hostile, 30_000);
      // by keys: Add agent, the search focused, down to the agent, Enter
      await page.getByRole("button", { name: "Add agent" }).focus();
      await page.keyboard.press("Enter");
      await page.keyboard.type("reviewer");
      let reached = false;
      for (let i = 0; i < 6 && !reached; ++i) {
        await page.keyboard.press("Tab");
        reached = await page.evaluate((h) => document.activeElement?.textContent?.includes(h) === true, hostile);
      }
      assert.ok(reached, "Tab reached the hostile agent");
      await page.keyboard.press("Enter");
      const form = page.locator(".agent-form");
      await form.waitFor();
      assert.equal(await form.getByRole("textbox", { name: "Instructions" }).inputValue(), hostile);
      assert.ok(await form.getByRole("checkbox", { name: "web_lookup" }).isChecked());
      await page.getByRole("button", { name: "Add agent" }).focus();
      await page.keyboard.press("Enter");
      await page.getByRole("textbox", { name: "Find an agent" }).waitFor();
      await page.keyboard.press("Escape");
      await page.getByRole("textbox", { name: "Find an agent" }).waitFor({ state: "detached" });
      assert.ok(await page.locator(".hub-settings").isVisible(), "Escape went no further than the panel");
      await page.getByRole("button", { name: "Save", exact: true }).focus();
      await page.keyboard.press("Enter");
      await waitFor(async () => (await overview()).teams.find((t) => t.id === "team_h0st1le0").members.length === 2, 30_000);
      assert.equal(await page.evaluate(() => window.__xss), undefined);
      assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length), 0);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await engine.request("DELETE", "/engine/v1/teams/team_h0st1le0");
      await engine.request("DELETE", `/engine/v1/agents/${agentId}`);
    }
  });

  for (const scheme of ["dark", "light"]) {
    test(`a screenshot of the editor with a member's form in ${scheme}`, async () => {
      const { context, page } = await openAgents({ scheme });
      try {
        await page.getByRole("textbox", { name: "Team name" }).waitFor();
        await page.locator(".teams-member-main").nth(1).click();
        await page.locator(".agent-form").waitFor();
        await page.getByRole("textbox", { name: "Team name" }).fill("Starter, renamed");
        await page.getByText("Unsaved changes").waitFor();
        await screenshotNotBlank(page, `agents-editor-${scheme}`);
      } finally {
        await context.close();
      }
    });
  }
});
