// The settings pages: the privacy preview's last 20 newest first, the
// phones' last-use texts, the system switches' warning, a refused
// notification change putting back both the page and the gate, a test
// notification claimed only when shown, and refusals under their rows.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { NotificationsPage } from "@/features/settings/notifications_page";
import { PhonePage } from "@/features/settings/phone_page";
import { PrivacyPage } from "@/features/settings/privacy_page";
import { blockedText, lastUseText, previewEntries, sentText } from "@/features/settings/settings_model";
import { desktopWords } from "@/ui/desktop";
import { notificationPrefs, resetNotificationsForTest } from "@/lib/notifications";
import { json, recordingFetch } from "./engine_fetch";
import { installBridge } from "./test_bridge";
import { engineValue, withEngine } from "./engine_value";

const settle = () => act(() => new Promise((done) => setTimeout(done, 0)));

afterEach(() => {
  cleanup();
  delete (window as { __TESSIVAR_HUB__?: unknown }).__TESSIVAR_HUB__;
  vi.unstubAllGlobals();
  resetNotificationsForTest();
});

describe("the settings texts", () => {
  it("shows the last 20 of 15 pending and 10 sent events, newest first", () => {
    const events = (name: string, n: number) => Array.from({ length: n }, (_, i) => ({ event: `${name}${i}`, properties: { time: i } }));
    const shown = previewEntries({ pending: events("p", 15), recentlySent: events("s", 10) }).map((e) => e.event);
    expect(shown).toHaveLength(20);
    expect(shown.slice(0, 10)).toEqual(["s9", "s8", "s7", "s6", "s5", "s4", "s3", "s2", "s1", "s0"]);
    expect(shown.slice(10)).toEqual(["p14", "p13", "p12", "p11", "p10", "p9", "p8", "p7", "p6", "p5"]);
    expect(previewEntries(null)).toEqual([]);
  });

  it("writes a phone's last use by whole minutes", () => {
    const now = Date.UTC(2026, 11, 18, 12, 0, 0);
    const ago = (minutes: number) => now - minutes * 60_000;
    expect(lastUseText(null, now)).toBe("Not used yet");
    expect(lastUseText(ago(1.4), now)).toBe("Used just now");
    expect(lastUseText(ago(2), now)).toBe("Used 2 minutes ago");
    expect(lastUseText(ago(90), now)).toBe("Used 2 hours ago");
    expect(lastUseText(ago(47 * 60), now)).toBe("Used 47 hours ago");
    expect(lastUseText(ago(49 * 60), now)).toBe(`Used ${new Date(ago(49 * 60)).toLocaleDateString("en-US")}`);
  });

  it.each([
    [
      "windows",
      "Windows blocks notifications from Quodex, Pallex. Turn them on in Windows Settings > System > Notifications.",
      "Notifications are turned off in Windows, so nothing will appear. Turn them on in Windows Settings > System > Notifications.",
      "Sent. If nothing appeared, check Do not disturb in Windows Settings > System > Notifications.",
    ],
    [
      "linux",
      "Your desktop blocks notifications from Quodex, Pallex. Turn them on in your desktop's notification settings.",
      "Notifications are turned off on your desktop, so nothing will appear. Turn them on in your desktop's notification settings.",
      "Sent. If nothing appeared, check Do not disturb in your desktop's notification settings.",
    ],
  ] as const)("names the apps %s blocks, or says everything is off", (desktop, blocks, off, sent) => {
    const words = desktopWords(desktop);
    expect(blockedText({ system: true, appsOff: [] }, words)).toBeNull();
    expect(blockedText({ system: true, appsOff: ["Quodex", "Pallex"] }, words)).toBe(blocks);
    expect(blockedText({ system: false, appsOff: ["Quodex"] }, words)).toBe(off);
    expect(sentText(words)).toBe(sent);
  });
});

describe("the pages against a recorded engine", () => {
  it("puts the switch and the gate back when the engine refuses a notification change", async () => {
    const { sent, answers, client } = recordingFetch();
    answers.push(json({ enabled: true, questions: true, finished: false, problems: true, updates: true, whenFocused: false }));
    render(withEngine(engineValue({ client }), <NotificationsPage />));
    await settle();
    const finished = screen.getByRole("switch", { name: "Finished work" });
    expect(finished.getAttribute("aria-checked")).toBe("false");
    answers.push(json({ error: { code: "io", message: "Could not save notifications.json." } }, 500));
    fireEvent.click(screen.getByRole("switch", { name: "Questions and approvals" }));
    expect(screen.getByRole("switch", { name: "Questions and approvals" }).getAttribute("aria-checked")).toBe("false");
    expect(notificationPrefs().questions).toBe(false);
    await settle();
    expect(JSON.parse(sent.at(-1)?.body ?? "{}")).toEqual({ enabled: true, questions: false, finished: false, problems: true, updates: true, whenFocused: false });
    expect(screen.getByRole("switch", { name: "Questions and approvals" }).getAttribute("aria-checked")).toBe("true");
    expect(notificationPrefs()).toMatchObject({ questions: true, finished: false });
    expect(screen.getByText("Could not save notifications.json.")).toBeTruthy();
  });

  it("moves the switches without an engine, sending nothing, under the note", async () => {
    render(withEngine(engineValue({ phase: "asleep", client: null }), <NotificationsPage />));
    expect(screen.getByText("The Engine keeps these settings. Start or wake it to change them.")).toBeTruthy();
    fireEvent.click(screen.getByRole("switch", { name: "Show notifications" }));
    expect(screen.queryByRole("switch", { name: "Problems" })).toBeNull();
    fireEvent.click(screen.getByRole("switch", { name: "Show notifications" }));
    expect(screen.getByRole("switch", { name: "Problems" }).getAttribute("aria-checked")).toBe("true");
  });

  it("sends a test past the user's own choices, then gives the gate its preferences back", async () => {
    const { answers, client } = recordingFetch();
    answers.push(json({ enabled: false, questions: true, finished: true, problems: true, updates: false, whenFocused: false }));
    const { calls } = installBridge({ "plugin:notification|is_permission_granted": true, windows_notifications: { system: true, appsOff: [] } });
    render(withEngine(engineValue({ client }), <NotificationsPage />));
    await settle();
    expect(screen.getByText("Shows one notification now, even with the Hub in front.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Send test" }));
    await settle();
    await settle();
    expect(calls.filter((c) => c.cmd === "plugin:notification|notify").map((c) => c.args)).toEqual([
      { options: { title: "Tessivar Hub", body: "Notifications work. You will see these when an app needs you." } },
    ]);
    expect(calls.filter((c) => c.cmd === "windows_notifications")).toHaveLength(2);
    expect(notificationPrefs()).toMatchObject({ enabled: false, updates: false, whenFocused: false });
    expect(screen.getByText(/^Sent\. If nothing appeared/)).toBeTruthy();
  });

  // The test's notification as the shell answers it: the hint and the line under the row.
  const testCases: Array<[string, Record<string, unknown>, string, string | null, string | null]> = [
    ["shown", { system: true, appsOff: [] }, "notify", null, "Sent. If nothing appeared"],
    ["no service: the page's own warning, no claim", { system: false, appsOff: [] }, "refuse", "No notification service answers on this desktop.", null],
    ["a failed show with the switches on", { system: true, appsOff: [] }, "refuse", "No notification service answers on this desktop.", null],
  ];
  it.each(testCases)("a test notification, %s", async (_name, switches, shell, refusal, hint) => {
    const { answers, client } = recordingFetch();
    answers.push(json({ enabled: true, questions: true, finished: true, problems: true, updates: true, whenFocused: false }));
    installBridge({
      "plugin:notification|is_permission_granted": true,
      windows_notifications: switches,
      "plugin:notification|notify": shell === "refuse" ? { reject: "No notification service answers on this desktop." } : null,
    });
    render(withEngine(engineValue({ client }), <NotificationsPage />));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Send test" }));
    await settle();
    await settle();
    expect(screen.queryByText(/^Sent\./) !== null).toBe(hint !== null);
    if (!hint) expect(screen.getByText("Shows one notification now, even with the Hub in front.")).toBeTruthy();
    const under = screen.queryByText("No notification service answers on this desktop.");
    expect(under?.className ?? null).toBe(refusal ? "settings-pages-error" : null);
    expect(screen.queryByText(/^Notifications are turned off/) !== null).toBe(switches.system === false);
  });

  it("shows each refusal of the policy row under that row, in the error colour", async () => {
    installBridge({ open_notices: { reject: "The license file is missing from this installation." }, open_url: { reject: "Links cannot be opened here." } });
    render(withEngine(engineValue({ phase: "stopped", client: null }), <PrivacyPage />));
    const rowOf = (name: string) => screen.getByRole("button", { name }).closest(".settings-row");
    fireEvent.click(screen.getByRole("button", { name: "Open the open source licenses" }));
    await settle();
    const error = screen.getByText("The license file is missing from this installation.");
    expect(error.className).toBe("settings-pages-error");
    expect(error.previousElementSibling).toBe(rowOf("Open the open source licenses"));
    fireEvent.click(screen.getByRole("button", { name: "Open the terms of use" }));
    await settle();
    expect(screen.queryByText("The license file is missing from this installation.")).toBeNull();
    expect(screen.getByText("Links cannot be opened here.").previousElementSibling).toBe(rowOf("Open the terms of use"));
  });

  it("says to sign in first and ignores the phone switch while signed out", async () => {
    const { sent, answers, client } = recordingFetch();
    answers.push(json({ enabled: false, connected: false, error: null, phones: [] }));
    render(withEngine(engineValue({ client, account: { signedIn: false } }), <PhonePage />));
    await settle();
    expect(screen.getByText("Sign in to the Hub first.")).toBeTruthy();
    fireEvent.click(screen.getByRole("switch", { name: "Use from your phone" }));
    await settle();
    expect(sent.map((s) => s.method)).toEqual(["GET"]);
  });
});
