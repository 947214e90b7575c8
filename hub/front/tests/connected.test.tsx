// The connected apps: relative times, request counts, the status line, a
// grant's line, the countdown and the request on screen, the logo's
// address; the copy box's tick; the page's reads, switch and two-press
// removal; the consent dialogs' clock, decisions, refusals and outside text.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppConsentDialog, PhoneConsentDialog } from "@/features/connected/consent";
import { ConnectedPage, CopyBox } from "@/features/connected/connected_page";
import {
  appsAddress,
  connectExample,
  countdown,
  grantView,
  liveRequest,
  logoUrl,
  relativeTime,
  requestCount,
  secondsLeft,
  statusLine,
} from "@/features/connected/gateway";
import type { Reply } from "@/lib/engine_client";
import type { EngineValue } from "@/lib/engine_state";
import { json, recordingFetch } from "./engine_fetch";
import { engineValue, withEngine } from "./engine_value";
import { FakeClock } from "./fake_clock";

const settle = () => act(() => new Promise((done) => setTimeout(done, 0)));

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe("the gateway's texts", () => {
  it("writes relative times", () => {
    const now = 10_000_000_000;
    const cases: Array<[unknown, string]> = [
      [null, "never"],
      [undefined, "never"],
      [now + 60_000, "just now"],
      [now - 59_400, "just now"],
      [now - 59_600, "1 min ago"],
      [now - 3_599_000, "59 min ago"],
      [now - 3_600_000, "1 h ago"],
      [now - 86_399_000, "23 h ago"],
      [now - 86_400_000, "1 d ago"],
      [now - 9 * 86_400_000, "9 d ago"],
    ];
    for (const [at, text] of cases) expect(relativeTime(at, now), String(at)).toBe(text);
  });

  it("counts requests, and names a grant whose app left the registry", () => {
    expect([requestCount(1), requestCount(0), requestCount(2), requestCount(undefined)]).toEqual([
      "1 request",
      "0 requests",
      "2 requests",
      "0 requests",
    ]);
    const now = 1_000_000_000;
    const apps = [{ clientId: "zeph_app_1", name: "Notes", type: "web" }];
    expect(grantView({ clientId: "zeph_app_1", scopes: ["chat", "audio"], requestsToday: 1, lastUsedAt: now - 120_000 }, apps, now)).toEqual({
      clientId: "zeph_app_1",
      name: "Notes",
      app: apps[0],
      line: "Web app · 1 request today · last used 2 min ago",
      scopes: ["Text", "audio"],
    });
    const gone = grantView({ clientId: "zeph_app_2", requestsToday: 0, lastUsedAt: null }, apps, now);
    expect([gone.name, gone.line]).toEqual(["zeph_app_2", "No longer approved · 0 requests today · last used never"]);
  });

  it("writes the status line in its order", () => {
    const cases: Array<[Reply, boolean, string]> = [
      [{ enabled: false, running: true, error: "x" }, false, "Off. Apps cannot reach your model."],
      [{ enabled: true, running: true, error: "x" }, false, "Sign in to Tessivar Hub so your apps can connect."],
      [{ enabled: true, running: false, error: "Port 48488 is taken." }, true, "Port 48488 is taken."],
      [{ enabled: true, running: true, port: 48488, error: null }, true, "On at 127.0.0.1:48488"],
      [{ enabled: true, running: false, error: null }, true, "Starting"],
    ];
    for (const [status, signedIn, text] of cases) expect(statusLine(status, signedIn)).toBe(text);
  });

  it("counts down in m:ss and shows the first live request", () => {
    expect([countdown(75), countdown(5), countdown(0), countdown(600)]).toEqual(["1:15", "0:05", "0:00", "10:00"]);
    expect([secondsLeft(75_400, 0), secondsLeft(-5, 0), secondsLeft(4_500, 0)]).toEqual([75, 0, 5]);
    const pending = [
      { requestId: "a", expiresAt: 1_000 },
      { requestId: "b", expiresAt: 5_000 },
    ];
    expect(liveRequest(pending, 2_000)?.requestId).toBe("b");
    expect(liveRequest(pending, 500)?.requestId).toBe("a");
    expect(liveRequest(pending, 5_000)).toBeNull();
  });

  it("encodes the logo's address and names the apps page", () => {
    expect(logoUrl("https://api.test", "zeph/app?1", "a b&c")).toBe("https://api.test/apps/zeph%2Fapp%3F1/logo?v=a%20b%26c");
    expect(logoUrl("https://api.test", "zeph_app_1", null)).toBe("https://api.test/apps/zeph_app_1/logo");
    expect(logoUrl(null, "zeph_app_1", "h")).toBeNull();
    expect([appsAddress("https://portal.test"), appsAddress(undefined)]).toEqual(["https://portal.test/apps", "https://my.tessivar.com/apps"]);
    expect(connectExample.split("\n")).toHaveLength(5);
  });
});

describe("the copy box", () => {
  it("copies and shows the tick for 1.5 s; a second copy restarts it; a failed copy does nothing", async () => {
    const writeText = vi.fn(async (_text: string) => {});
    vi.stubGlobal("navigator", { clipboard: { writeText } });
    const clock = new FakeClock();
    const { container } = render(<CopyBox text="http://127.0.0.1:48488/v1" label="Copy the base URL" clock={clock} />);
    const icon = () => container.querySelector("svg")?.getAttribute("class") ?? "";
    const press = () => act(async () => fireEvent.click(screen.getByRole("button", { name: "Copy the base URL" })));
    expect(icon()).toContain("lucide-copy");
    await press();
    expect(writeText).toHaveBeenCalledWith("http://127.0.0.1:48488/v1");
    expect(icon()).toContain("lucide-check");
    await act(() => clock.advance(1_000));
    await press();
    await act(() => clock.advance(1_000));
    expect(icon()).toContain("lucide-check");
    await act(() => clock.advance(500));
    expect(icon()).toContain("lucide-copy");
    writeText.mockRejectedValueOnce(new Error("denied"));
    await press();
    expect(icon()).toContain("lucide-copy");
  });
});

describe("the Connected apps page", () => {
  const status = (extra: Reply = {}): Reply => ({
    enabled: true,
    running: true,
    port: 48488,
    error: null,
    registry: { issuedAt: Date.now() - 300_000, apps: [{ clientId: "zeph_app_1", name: "<img src=x onerror=alert(1)>", type: "cli" }] },
    registryError: null,
    grants: [
      { clientId: "zeph_app_1", scopes: ["chat"], requestsToday: 3, lastUsedAt: null },
      { clientId: "zeph_app_gone", scopes: [], requestsToday: 1, lastUsedAt: null },
    ],
    pending: [],
    ...extra,
  });
  const account = { signedIn: true, backendUrl: "", portalUrl: "https://portal.test" };

  it("shows the status, the address, the model and the grants, outside names as text", async () => {
    const { sent, answers, client } = recordingFetch();
    answers.push(json(status()));
    const llm = { source: "custom", local: { model: "qwen3:8b" } };
    render(withEngine(engineValue({ client, account, llm }), <ConnectedPage showModels={() => {}} />));
    await settle();
    expect(sent.map((s) => s.path)).toEqual(["/engine/v1/gateway"]);
    expect(screen.getByText("On at 127.0.0.1:48488")).toBeTruthy();
    expect(screen.getByText("http://127.0.0.1:48488/v1")).toBeTruthy();
    expect(screen.getByText("qwen3:8b")).toBeTruthy();
    expect(screen.getByText(/Tessivar uses your endpoint right now\./)).toBeTruthy();
    expect(screen.getByText("App list from 5 min ago")).toBeTruthy();
    expect(screen.getByText("<img src=x onerror=alert(1)>")).toBeTruthy();
    expect(document.querySelector("img[src=x]")).toBeNull();
    expect(screen.getByText("Command line · 3 requests today · last used never")).toBeTruthy();
    expect(screen.getByText("No longer approved · 1 request today · last used never")).toBeTruthy();
    // Without a backend address the logos are letters.
    expect([...document.querySelectorAll(".app-logo.letter")].map((l) => l.textContent)).toEqual(["<", "Z"]);
  });

  it("reads again when the gateway counter or the activity moves, and shows the activity", async () => {
    const { sent, answers, client } = recordingFetch();
    answers.push(json(status()), json(status()), json(status()));
    const value = engineValue({ client, account });
    const page = (v: EngineValue) => withEngine(v, <ConnectedPage showModels={() => {}} />);
    const view = render(page(value));
    await settle();
    view.rerender(page({ ...value, gatewayVersion: 1 }));
    await settle();
    view.rerender(page({ ...value, gatewayVersion: 1, gatewayActivity: { clientId: "zeph_app_1", name: "Notes", at: 1 } }));
    await settle();
    expect(sent.map((s) => s.path)).toEqual(["/engine/v1/gateway", "/engine/v1/gateway", "/engine/v1/gateway"]);
    expect(screen.getByText("Notes is using your AI")).toBeTruthy();
  });

  it("removes access on the second press only; Keep disarms; a failure shows and reads again", async () => {
    const { sent, answers, client } = recordingFetch();
    answers.push(json(status()));
    render(withEngine(engineValue({ client, account }), <ConnectedPage showModels={() => {}} />));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Remove access for zeph_app_gone" }));
    fireEvent.click(screen.getByRole("button", { name: "Keep" }));
    expect(screen.queryByRole("button", { name: "Remove access" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Remove access for <img src=x onerror=alert(1)>" }));
    // Arming another row disarms the first.
    fireEvent.click(screen.getByRole("button", { name: "Remove access for zeph_app_gone" }));
    expect(screen.getAllByRole("button", { name: "Remove access" })).toHaveLength(1);
    answers.push(json({ error: { code: "x", message: "The grant file could not be written." } }, 500), json(status({ grants: [] })));
    fireEvent.click(screen.getByRole("button", { name: "Remove access" }));
    await settle();
    expect(sent.slice(1).map((s) => `${s.method} ${s.path}`)).toEqual([
      "DELETE /engine/v1/gateway/grants/zeph_app_gone",
      "GET /engine/v1/gateway",
    ]);
    expect(screen.getByRole("alert").textContent).toBe("The grant file could not be written.");
    expect(screen.getByText("No apps allowed yet.")).toBeTruthy();
  });

  it("switches at once and back when the engine refuses; signed out it asks to sign in", async () => {
    const { sent, answers, client } = recordingFetch();
    answers.push(json(status({ enabled: false })));
    render(withEngine(engineValue({ client, account: { signedIn: false } }), <ConnectedPage showModels={() => {}} />));
    await settle();
    expect(screen.getByText("Off. Apps cannot reach your model.")).toBeTruthy();
    expect(screen.queryByText("Allowed apps")).toBeNull();
    let refuse: (r: Response) => void = () => {};
    answers.push(() => new Promise<Response>((done) => (refuse = done)), json(status({ enabled: false })));
    fireEvent.click(screen.getByRole("switch", { name: "Connected apps" }));
    expect(screen.getByRole("switch").getAttribute("aria-checked")).toBe("true");
    expect(screen.getByText("Sign in to Tessivar Hub so your apps can connect.")).toBeTruthy();
    expect((screen.getByRole("button", { name: /App list from/ }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => refuse(json({ error: { code: "x", message: "Could not start." } }, 500)));
    await settle();
    expect(sent[1].body).toBe('{"enabled":true}');
    expect(screen.getByRole("switch").getAttribute("aria-checked")).toBe("false");
    expect(screen.getByRole("alert").textContent).toBe("Could not start.");
  });
});

describe("the consent dialogs", () => {
  const hostile = "<img src=x onerror=alert(1)>";
  const request = (id: string, expiresAt: number, extra: Reply = {}): Reply => ({
    requestId: id,
    clientId: `zeph_app_${id}`,
    name: `App ${id}`,
    purpose: hostile,
    type: "cli",
    scopes: ["chat"],
    access: "public",
    publisher: hostile,
    origin: "http://localhost:5173",
    userCode: "  AB-12  ",
    expiresAt,
    ...extra,
  });
  let clock: FakeClock;
  beforeEach(() => {
    clock = new FakeClock();
  });

  it("shows the second of two requests when the first has expired, and goes when the last expires", async () => {
    await clock.advance(10_000);
    const { answers, client } = recordingFetch();
    answers.push(json({ pending: [request("1", 5_000), request("2", 85_000)] }));
    render(withEngine(engineValue({ client }), <AppConsentDialog clock={clock} />));
    await settle();
    const dialog = screen.getByRole("dialog", { name: "App 2" });
    // The first button has the focus, so Enter answers at once.
    expect(document.activeElement).toBe(within(dialog).getByRole("button", { name: "Allow" }));
    expect(dialog.textContent).toContain("Expires in 1:15");
    expect(dialog.textContent).toContain("Check that this code matches the one in your terminal.");
    expect(dialog.querySelector(".consent-code-text")?.textContent).toBe("  AB-12  ");
    expect(screen.getByText("Made by someone else")).toBeTruthy();
    expect(screen.getAllByText(hostile)).toHaveLength(2);
    expect(dialog.querySelector("img[src=x]")).toBeNull();
    await act(() => clock.advance(70_000));
    expect(screen.getByRole("dialog").textContent).toContain("Expires in 0:05");
    await act(() => clock.advance(5_000));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("drops the decided request at once, shows the refusal and keeps it on the next request", async () => {
    const { sent, answers, client } = recordingFetch();
    answers.push(json({ pending: [request("1", 60_000), request("2", 60_000)] }));
    render(withEngine(engineValue({ client }), <AppConsentDialog clock={clock} />));
    await settle();
    let refuse: (r: Response) => void = () => {};
    answers.push(() => new Promise<Response>((done) => (refuse = done)));
    fireEvent.click(screen.getByRole("button", { name: "Allow" }));
    expect(screen.getByRole("dialog", { name: "App 2" })).toBeTruthy();
    answers.push(json({ pending: [request("2", 60_000)] }));
    await act(async () => refuse(json({ error: { code: "request_expired", message: "This request expired. Ask the app to connect again." } }, 410)));
    await settle();
    expect(sent.slice(1).map((s) => `${s.method} ${s.path} ${s.body ?? ""}`)).toEqual([
      'POST /engine/v1/gateway/requests/1 {"allow":true}',
      "GET /engine/v1/gateway ",
    ]);
    expect(screen.getByRole("alert").textContent).toBe("This request expired. Ask the app to connect again.");
    answers.push(json({}), json({ pending: [] }));
    fireEvent.click(screen.getByRole("button", { name: "Deny" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    await settle();
    expect(sent[3].body).toBe('{"allow":false}');
  });

  it("reads again on the gateway counter and keeps the old list when a read fails", async () => {
    const { sent, answers, client } = recordingFetch();
    answers.push(json({ pending: [request("1", 60_000)] }), new Error("down"));
    const value = engineValue({ client });
    const view = render(withEngine(value, <AppConsentDialog clock={clock} />));
    await settle();
    view.rerender(withEngine({ ...value, gatewayVersion: 1 }, <AppConsentDialog clock={clock} />));
    await settle();
    expect(sent).toHaveLength(2);
    expect(screen.getByRole("dialog", { name: "App 1" })).toBeTruthy();
  });

  it("asks for a phone with its name as text and counts its seconds", async () => {
    const { sent, answers, client } = recordingFetch();
    answers.push(json({ pending: [{ requestId: "p1", deviceId: "d1", deviceName: hostile, expiresAt: 42_000 }] }));
    render(withEngine(engineValue({ client }), <PhoneConsentDialog clock={clock} />));
    await settle();
    const dialog = screen.getByRole("dialog", { name: hostile });
    expect(document.activeElement).toBe(within(dialog).getByRole("button", { name: "Deny" }));
    expect(dialog.textContent).toContain("Didn't send a message from a phone just now? Deny it. This request expires in 42s.");
    expect(dialog.querySelector("img")).toBeNull();
    answers.push(json({}), json({ pending: [] }));
    fireEvent.click(screen.getByRole("button", { name: "Allow this phone" }));
    await settle();
    expect(sent.map((s) => `${s.method} ${s.path} ${s.body ?? ""}`)).toEqual([
      "GET /engine/v1/phone ",
      'POST /engine/v1/phone/requests/p1 {"allow":true}',
      "GET /engine/v1/phone ",
    ]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
