// The account screens: which card shows, names and initials, the linked
// names and plan rows, the welcome's due rules and estimates, the actions'
// requests with their busy flag and error, the account button and its
// menu, and the welcome dialog's one read, closing and "Try".
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  accountCard,
  displayName,
  initials,
  linkedHint,
  planCheckedLabel,
  planName,
  planRows,
  welcomeDue,
  welcomeExamples,
  welcomeGrant,
  welcomeWindowMs,
} from "@/features/account/account";
import { AccountButton } from "@/features/account/account_button";
import { AccountPage } from "@/features/account/account_page";
import { CreditsWelcome } from "@/features/account/welcome";
import type { Reply } from "@/lib/engine_client";
import type { EngineValue } from "@/lib/engine_state";
import { welcomeCreditsSeenKey } from "@/ui/storage";
import { json, recordingFetch } from "./engine_fetch";
import { engineValue, withEngine } from "./engine_value";
import { installBridge } from "./test_bridge";

const settle = () => act(() => new Promise((done) => setTimeout(done, 0)));

const signedIn = (extra: Reply = {}): Reply => ({
  signedIn: true,
  session: "active",
  user: { sub: "auth0|ada", name: "Ada King Lovelace", email: "ada@example.com" },
  entitlements: null,
  portalUrl: "https://portal.test",
  ...extra,
});

beforeEach(() => {
  localStorage.clear();
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  delete window.__TESSIVAR_HUB__;
});

describe("the account view", () => {
  it("chooses the card: the link notice first, then an active session, else sign-in", () => {
    const cases: Array<[Reply | null, string]> = [
      [null, "signIn"],
      [{ signedIn: false, session: "signed_out" }, "signIn"],
      [{ signedIn: true, session: "expired", linkRequired: null }, "signIn"],
      [{ signedIn: true, session: "expired", linkRequired: { connections: ["github"] } }, "linked"],
      [{ signedIn: true, session: "active", linkRequired: { connections: [] } }, "linked"],
      [{ signedIn: true, session: "active" }, "signedIn"],
      [{ signedIn: false, session: "active", linkRequired: { connections: [] } }, "signIn"],
    ];
    for (const [account, card] of cases) expect(accountCard(account), JSON.stringify(account)).toBe(card);
  });

  it("names the account and takes the initials of the first two words", () => {
    const cases: Array<[Reply | null, string, string]> = [
      [{ user: { name: "Ada King Lovelace", email: "a@x" } }, "Ada King Lovelace", "AK"],
      [{ user: { name: "", email: "ada@example.com" } }, "ada@example.com", "A"],
      [{ user: { name: "  émile   zola " } }, "  émile   zola ", "ÉZ"],
      [{ user: {} }, "Tessivar user", "TU"],
      [null, "Tessivar user", "TU"],
    ];
    for (const [account, name, letters] of cases) {
      expect(displayName(account)).toBe(name);
      expect(initials(displayName(account))).toBe(letters);
    }
    expect(displayName({ user: {} }, "")).toBe("");
    expect(initials("")).toBe("");
  });

  it("names the linked sign-in methods, unknown ones as they are", () => {
    expect(linkedHint({ connections: ["google-oauth2", "Username-Password-Authentication", "okta-x"] })).toBe(
      "It was made with Google or email and password or okta-x. Sign in with that method once on the portal to connect both, then come back here.",
    );
    expect(linkedHint({ connections: [] })).toMatch(/^It was made with another sign-in method\. /);
    expect(linkedHint({})).toMatch(/^It was made with another sign-in method\. /);
  });

  it("reads the plan rows once the entitlements are there", () => {
    expect(planRows(signedIn())).toBeNull();
    expect(planName(signedIn())).toBeNull();
    const full = signedIn({
      entitlements: {
        quodex: { plan: "pro", tier: "max" },
        team: { name: "Analytical", memberCount: 4 },
        nimbrel: { plan: "plus", remainingHours: 7.6, includedHours: 20 },
        credits: { balance: 12345.5 },
      },
    });
    expect(planRows(full)).toEqual([
      { label: "Plan", value: "Max", line: "Team Analytical · 4 members" },
      { label: "Nimbrel", value: "Nimbrel Plus", line: "8 of 20 hours left" },
      { label: "Credits", value: "12,345.5", line: "1 credit = $0.01, for hosted AI" },
    ]);
    const sparse = signedIn({ entitlements: { quodex: { plan: "galaxy" }, nimbrel: { plan: "orbit" } } });
    expect(planRows(sparse)).toEqual([
      { label: "Plan", value: "galaxy", line: undefined },
      { label: "Nimbrel", value: "orbit", line: "0 of 0 hours left" },
      { label: "Credits", value: "0", line: "1 credit = $0.01, for hosted AI" },
    ]);
    expect(planRows(signedIn({ entitlements: {} }))?.[1]).toEqual({ label: "Nimbrel", value: "No plan" });
    expect(planCheckedLabel(signedIn({ entitlementsAt: 5 }), () => "09:05")).toBe("Plan checked at 09:05");
    expect(planCheckedLabel(signedIn({ entitlementsAt: null }))).toBe("Your plan");
  });
});

const day = 86_400_000;
const withWelcome = (welcome: Reply, extra: Reply = {}) =>
  signedIn({ entitlements: { credits: { balance: 5, welcome } }, ...extra });

describe("the welcome's due rules", () => {
  it("is due under 30 days for an amount above 0, until this user closed it", () => {
    const now = 100 * day;
    const cases: Array<[string, Reply, boolean]> = [
      ["29 days", withWelcome({ amount: 5, grantedAt: now - 29 * day }), true],
      ["30 days and 1 ms", withWelcome({ amount: 5, grantedAt: now - welcomeWindowMs - 1 }), false],
      ["exactly 30 days", withWelcome({ amount: 5, grantedAt: now - welcomeWindowMs }), false],
      ["amount 0", withWelcome({ amount: 0, grantedAt: now }), false],
      ["no sub", withWelcome({ amount: 5, grantedAt: now }, { user: { name: "x" } }), false],
      ["no welcome", signedIn({ entitlements: { credits: { balance: 5 } } }), false],
    ];
    for (const [what, account, due] of cases) expect(welcomeDue(welcomeGrant(account), now), what).toBe(due);

    const fresh = welcomeGrant(withWelcome({ amount: 5, grantedAt: now }));
    localStorage.setItem(welcomeCreditsSeenKey("auth0|someone-else"), "1");
    expect(welcomeDue(fresh, now)).toBe(true);
    localStorage.setItem(welcomeCreditsSeenKey("auth0|ada"), "1");
    expect(welcomeDue(fresh, now)).toBe(false);
  });

  it("picks the examples and estimates whole messages", () => {
    const price = (input: number, output: number) => ({ input, output });
    const models = [
      { choice: "tessivar:a", name: "A", featured: true, creditsPerMTok: price(100, 400) },
      { choice: "tessivar:b", name: "B", defaultFor: "agents", creditsPerMTok: price(300, 1500) },
      { choice: "tessivar:c", name: "C", creditsPerMTok: price(0, 0) },
    ];
    // A message costs (5000 × 100 + 500 × 400) ÷ 1e6 = 0.7 credits; B 2.25.
    const { chat, agents } = welcomeExamples(10, models);
    expect([chat?.model.name, chat?.messages, agents?.model.name, agents?.messages]).toEqual(["A", 14, "B", 4]);
    const byDefault = welcomeExamples(10, [...models, { choice: "tessivar:c", name: "C", defaultFor: "chat" }]);
    expect([byDefault.chat?.model.name, byDefault.chat?.messages]).toEqual(["C", null]);
    expect(welcomeExamples(10, [])).toEqual({ chat: null, agents: null });
  });
});

describe("the account actions", () => {
  it("signs in: the engine's address opens, the account is read and stored; the card follows", async () => {
    const { sent, answers, client } = recordingFetch();
    const bridge = installBridge({});
    answers.push(json({ url: "https://id.test/authorize?state=1" }), json({ signedIn: false, signingIn: true }));
    const setAccount = vi.fn();
    const view = render(withEngine(engineValue({ client, setAccount, account: { signedIn: false } }), <AccountPage />));
    expect(screen.getByText("One sign-in for every app.")).toBeTruthy();
    expect(screen.getByText("Your sign-in is kept in the system keyring.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    expect((screen.getByRole("button", { name: "Sign in" }) as HTMLButtonElement).disabled).toBe(true);
    await settle();
    expect(sent.map((s) => `${s.method} ${s.path} ${s.body ?? ""}`)).toEqual([
      "POST /engine/v1/account/sign-in ",
      "GET /engine/v1/account ",
    ]);
    expect(bridge.calls).toEqual([{ cmd: "open_url", args: { url: "https://id.test/authorize?state=1" } }]);
    expect(setAccount).toHaveBeenCalledWith({ signedIn: false, signingIn: true });

    view.rerender(withEngine(engineValue({ client, setAccount, account: { signedIn: false, signingIn: true } }), <AccountPage />));
    expect(screen.getByRole("button", { name: "Open the browser again" })).toBeTruthy();
    expect(screen.getByText("Finish signing in in your browser. This screen updates by itself.")).toBeTruthy();
  });

  it("shows the action's error over the account's, and the expired session's texts", async () => {
    const { answers, client } = recordingFetch();
    installBridge({});
    answers.push(json({ error: { code: "busy", message: "The sign-in could not start." } }, 503));
    const account = { signedIn: true, session: "expired", error: "access_denied" };
    render(withEngine(engineValue({ client, account, phase: "error", error: "The Engine is not reachable." }), <AccountPage />));
    expect(screen.getByText("Your session ended.")).toBeTruthy();
    expect(screen.getByText("Sign in again and every Tessivar app on this computer picks it up.")).toBeTruthy();
    expect(screen.getAllByRole("alert").map((a) => a.textContent)).toEqual(["The Engine is not reachable.", "access_denied"]);
    // Not ready: no sign-in until the connection is back.
    expect((screen.getByRole("button", { name: "Sign in" }) as HTMLButtonElement).disabled).toBe(true);
    cleanup();
    render(withEngine(engineValue({ client, account }), <AccountPage />));
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("The sign-in could not start.");
  });

  it("signs out: reads the account first, then opens the logout address", async () => {
    const { sent, answers, client } = recordingFetch();
    const order: string[] = [];
    installBridge({ open_url: (args: { url: string }) => order.push(`open ${args.url}`) });
    answers.push(json({ logoutUrl: "https://id.test/v2/logout" }), (s) => {
      order.push(`read ${s.path}`);
      return json({ signedIn: false });
    });
    render(withEngine(engineValue({ client, account: signedIn({ sessionOnly: true }) }), <AccountPage />));
    expect(screen.getByText("Ada King Lovelace")).toBeTruthy();
    expect(screen.getByText("ada@example.com")).toBeTruthy();
    expect(screen.getByText("Until the Engine restarts")).toBeTruthy();
    expect(screen.getByText("Reading your plan…")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    await settle();
    expect(sent[0].path).toBe("/engine/v1/account/sign-out");
    expect(order).toEqual(["read /engine/v1/account", "open https://id.test/v2/logout"]);
  });

  it("checks the plan and stores the answer; the link notice offers the portal", async () => {
    const { sent, answers, client } = recordingFetch();
    const bridge = installBridge({});
    const setAccount = vi.fn();
    answers.push(json(signedIn({ entitlements: {} })));
    const account = signedIn({ entitlements: { quodex: { plan: "plus" } }, entitlementsAt: null });
    render(withEngine(engineValue({ client, setAccount, account }), <AccountPage />));
    expect(screen.getByText("Plus")).toBeTruthy();
    expect(screen.getByText("Your plan")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Check now" }));
    await settle();
    expect(sent.map((s) => s.path)).toEqual(["/engine/v1/account/refresh"]);
    expect(setAccount).toHaveBeenCalledWith(signedIn({ entitlements: {} }));
    cleanup();

    render(withEngine(engineValue({ client, account: signedIn({ session: "expired", linkRequired: { connections: ["apple"] } }) }), <AccountPage />));
    expect(screen.getByText("This email already has a Tessivar account.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Open the portal" }));
    await settle();
    expect(bridge.calls).toEqual([{ cmd: "open_url", args: { url: "https://portal.test" } }]);
  });
});

describe("the account button", () => {
  const mount = (account: Reply | null, patch: Partial<EngineValue> = {}, hubUpdate = false) => {
    const show = vi.fn();
    const startTour = vi.fn();
    render(withEngine(engineValue({ account, ...patch }), <AccountButton hubUpdate={hubUpdate} show={show} startTour={startTour} />));
    return { show, startTour };
  };

  it("signed out offers the sign-in, only while the connection is ready", () => {
    mount({ signedIn: false }, { phase: "connecting" });
    const button = screen.getByRole("button", { name: /Sign in/ }) as HTMLButtonElement;
    expect(button.textContent).toBe("Sign inOne account for every app");
    expect(button.disabled).toBe(true);
  });

  it("shows ? and Your account without a name, Sign in again when expired", () => {
    mount({ signedIn: true, session: "expired", user: {} });
    const button = screen.getByRole("button", { name: /Your account/ });
    expect(button.textContent).toBe("?Your accountSign in again");
    cleanup();
    mount(signedIn({ entitlements: { quodex: { plan: "pro" } } }), {}, true);
    expect(screen.getByRole("button", { name: /Ada/ }).textContent).toBe("AKAdaPro");
    expect(screen.getByRole("img", { name: "Hub update" })).toBeTruthy();
  });

  it("opens its menu; an item closes it first, Escape and a press outside close it", () => {
    const { show, startTour } = mount(signedIn(), {}, true);
    expect(screen.getByRole("button", { name: /Ada/ }).textContent).toBe("AKAdaReading your plan");
    const toggle = () => fireEvent.click(screen.getByRole("button", { name: /Ada/ }));
    toggle();
    const menu = screen.getByRole("menu");
    expect(menu.textContent).toBe("ada@example.comAccount and planUsageSettingsUpdate readyTake the tourSign out");
    fireEvent.click(screen.getByRole("menuitem", { name: /Usage/ }));
    expect(screen.queryByRole("menu")).toBeNull();
    expect(show).toHaveBeenCalledWith("usage");
    toggle();
    fireEvent.click(screen.getByRole("menuitem", { name: /Take the tour/ }));
    expect(startTour).toHaveBeenCalledOnce();
    toggle();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    toggle();
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("menu")).toBeNull();
    toggle();
    fireEvent.click(screen.getByRole("menuitem", { name: /Account and plan/ }));
    expect(show).toHaveBeenLastCalledWith("settings:account");
  });
});

describe("the welcome", () => {
  const now = 1_800_000_000_000;
  const hosted = {
    hosted: {
      open: true,
      models: [
        { choice: "tessivar:swift", name: "Swift", featured: true, creditsPerMTok: { input: 100, output: 400 } },
        { choice: "tessivar:deep", name: "Deep", defaultFor: "agents", creditsPerMTok: { input: 300, output: 1500 } },
      ],
    },
  };

  function mount(welcome: Reply, answer: Response | Error = json(hosted), setupOpen = false) {
    const { sent, answers, client } = recordingFetch();
    answers.push(answer);
    const chooseModel = vi.fn();
    const openChat = vi.fn();
    const value = engineValue({ client, account: withWelcome(welcome) });
    const view = render(
      withEngine(value, <CreditsWelcome setupOpen={setupOpen} chooseModel={chooseModel} openChat={openChat} now={() => now} />),
    );
    return { sent, chooseModel, openChat, view, value };
  }

  it("reads the hosted models once, then shows the amount, the estimates and the date", async () => {
    const { sent, view, value } = mount({ amount: 10, grantedAt: now - 29 * day, expiresAt: Date.UTC(2027, 2, 5, 12) });
    expect(screen.queryByRole("dialog")).toBeNull();
    await settle();
    const dialog = screen.getByRole("dialog", { name: "10 free credits are yours" });
    expect(dialog.textContent).toContain("About 14 messages with Swiftor about 4 messages with Deep");
    expect(dialog.textContent).toContain("Valid until March 5, 2027. See them any time in Usage.");
    view.rerender(withEngine({ ...value, modelsVersion: 1 }, <CreditsWelcome setupOpen={false} chooseModel={() => {}} openChat={() => {}} now={() => now} />));
    await settle();
    expect(sent.map((s) => s.path)).toEqual(["/engine/v1/llm/choices"]);
  });

  it("titles a tiny grant <0.1 and shows without examples when the read fails", async () => {
    mount({ amount: 0.05, grantedAt: now - day }, new Error("down"));
    await settle();
    const dialog = screen.getByRole("dialog", { name: "<0.1 free credits are yours" });
    expect(dialog.querySelector(".welcome-estimate")).toBeNull();
    expect(screen.queryByRole("button", { name: /^Try/ })).toBeNull();
  });

  it("stays hidden while the setup is open", async () => {
    mount({ amount: 5, grantedAt: now - day }, json(hosted), true);
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  for (const way of ["Later", "Close", "Escape", "backdrop"]) {
    it(`closes once and for good by ${way}`, async () => {
      const { view } = mount({ amount: 5, grantedAt: now - day });
      await settle();
      const dialog = screen.getByRole("dialog");
      if (way === "Escape") fireEvent.keyDown(dialog, { key: "Escape" });
      else if (way === "backdrop") fireEvent.mouseDown(dialog.parentElement as HTMLElement);
      else fireEvent.click(screen.getByRole("button", { name: way }));
      expect(screen.queryByRole("dialog")).toBeNull();
      expect(localStorage.getItem("hub.welcomeCreditsSeen.auth0|ada")).toBe("1");
      view.unmount();
      mount({ amount: 5, grantedAt: now - day });
      await settle();
      expect(screen.queryByRole("dialog")).toBeNull();
    });
  }

  it("Try sets the hub chat's model, closes, then shows the chat", async () => {
    const { chooseModel, openChat } = mount({ amount: 5, grantedAt: now - day });
    await settle();
    openChat.mockImplementation(() => expect(localStorage.getItem("hub.welcomeCreditsSeen.auth0|ada")).toBe("1"));
    fireEvent.click(screen.getByRole("button", { name: "Try Swift" }));
    expect(chooseModel).toHaveBeenCalledWith("tessivar:swift");
    expect(openChat).toHaveBeenCalledOnce();
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
