// The user's own endpoints: the address check, Bedrock recognition and
// labels, effort display, the request form's enabling and body, and the
// panel's modes, rows and one-action-at-a-time rule.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { EndpointsPanel, panelMode } from "@/features/endpoints/endpoints_panel";
import { accessCardText } from "@/features/endpoints/access_card";
import { EndpointRequestForm } from "@/lib/endpoint_request";
import {
  accessGranted,
  addressMessages,
  bedrockAddress,
  bedrockOf,
  checkAddress,
  contextLabel,
  displayLabel,
  pendingSince,
  providerOf,
  requestBody,
  type RequestDraft,
  requestReady,
  shownEffort,
  useCaseCounter,
} from "@/lib/endpoints";
import type { Reply } from "@/lib/engine_client";
import { json, recordingFetch } from "./engine_fetch";
import { engineValue, withEngine } from "./engine_value";

afterEach(() => {
  cleanup();
  window.localStorage.clear();
});

describe("the address check", () => {
  it.each([
    ["", null],
    ["https://api.openai.com/v1", null],
    ["https://gateway.example.co.uk/v1/", null],
    ["api.openai.com/v1", addressMessages.parse],
    ["not a url", addressMessages.parse],
    ["http://api.openai.com/v1", addressMessages.https],
    ["https://user:pw@api.openai.com/v1", addressMessages.userinfo],
    ["https://user@api.openai.com/v1", addressMessages.userinfo],
    ["https://10.0.0.5/v1", addressMessages.ip],
    ["https://192.168.1.2:8443/v1", addressMessages.ip],
    ["https://[::1]/v1", addressMessages.ip],
    ["https://[2001:db8::1]/v1", addressMessages.ip],
    ["https://llm.corp/v1", addressMessages.local],
    ["https://gpu.box.local", addressMessages.local],
    ["https://localhost/v1", addressMessages.local],
    ["https://intranetbox/v1", addressMessages.local],
    ["https://api.internal./v1", addressMessages.local],
    ["https://api.openai.com./v1", null],
  ])("%s", (address, message) => expect(checkAddress(address)).toBe(message));

  it("the parse message names the OpenAI preset's address", () => {
    expect(addressMessages.parse).toBe("Enter the full address, for example https://api.openai.com/v1.");
  });
});

describe("providers, Bedrock and labels", () => {
  it("recognises both Bedrock forms and labels them with the region", () => {
    const claude = "https://bedrock-runtime.us-west-2.amazonaws.com/anthropic/";
    expect(bedrockOf(claude)).toEqual({ kind: "claude", region: "us-west-2" });
    expect(providerOf(claude).id).toBe("bedrock-claude");
    expect(displayLabel(claude)).toBe("Amazon Bedrock (Claude) · us-west-2");
    expect(bedrockOf("https://bedrock-runtime.eu-west-1.amazonaws.com/openai/v1")).toEqual({ kind: "openai", region: "eu-west-1" });
    expect(bedrockOf("https://bedrock-mantle.ap-northeast-1.api.aws/anthropic")).toEqual({ kind: "claude", region: "ap-northeast-1" });
    expect(bedrockOf("https://bedrock-mantle.ap-northeast-1.api.aws/openai/v1")).toBeNull();
    expect(bedrockOf("https://bedrock-runtime.us-west-2.amazonaws.com/other")).toBeNull();
    expect(bedrockAddress("openai", "us-east-1")).toBe("https://bedrock-runtime.us-east-1.amazonaws.com/openai/v1");
  });

  it("names presets by their address and others by host", () => {
    expect(providerOf("https://openrouter.ai/api/v1/").id).toBe("openrouter");
    expect(displayLabel("https://api.anthropic.com")).toBe("Anthropic");
    expect(displayLabel("https://llm.acme.io:8443/v1")).toBe("llm.acme.io:8443");
    expect(displayLabel("garbage")).toBe("garbage");
  });

  it("effort and context display", () => {
    expect(shownEffort("xhigh", "openai")).toBe("");
    expect(shownEffort("xhigh", "anthropic")).toBe("xhigh");
    expect(shownEffort("high", "openai")).toBe("high");
    expect([8192, 524288, 1048576].map(contextLabel)).toEqual(["8K", "512K", "1M"]);
  });

  it("reads access and pending dates", () => {
    expect(accessGranted({ status: "pending", endpoints: [{ status: "approved", baseUrl: "https://a.io/v1" }] })).toBe(true);
    expect(accessGranted({ status: "rejected", anyEndpoint: false })).toBe(false);
    expect(accessGranted(null)).toBe(false);
    expect(pendingSince({ status: "pending" }, 42)).toBe(42);
    expect(pendingSince({ endpoints: [{ status: "pending" }], submittedAt: 7 }, 42)).toBe(7);
    expect(pendingSince({ status: "approved" }, 42)).toBeNull();
  });
});

describe("the request form", () => {
  const draft: RequestDraft = {
    baseUrl: " https://api.openai.com/v1 ",
    contactEmail: "ada@example.com ",
    fullName: " Ada ",
    company: "  ",
    useCase: "x".repeat(40),
    models: "",
    acceptableUse: true,
    responsibility: true,
    review: true,
  };

  it.each<[string, Partial<RequestDraft>, boolean]>([
    ["complete", {}, true],
    ["39 trimmed characters of use case", { useCase: `  ${"x".repeat(39)}  ` }, false],
    ["a one-letter name", { fullName: " A " }, false],
    ["an e-mail without a dot after @", { contactEmail: "ada@example" }, false],
    ["a box unticked", { review: false }, false],
    ["a local address", { baseUrl: "https://localhost/v1" }, false],
    ["an empty address", { baseUrl: "" }, false],
  ])("%s", (_name, change, ready) => expect(requestReady({ ...draft, ...change })).toBe(ready));

  it("counts the use case and sends trimmed fields, the optional ones only when given", () => {
    expect(useCaseCounter(" ".repeat(5) + "x".repeat(39))).toBe("1 more characters");
    expect(useCaseCounter("x".repeat(41))).toBe("41/2000");
    expect(requestBody(draft)).toEqual({
      baseUrl: "https://api.openai.com/v1",
      contactEmail: "ada@example.com",
      fullName: "Ada",
      useCase: "x".repeat(40),
      accepted: { acceptableUse: true, responsibility: true, review: true },
    });
  });

  it("opens with the account's e-mail and the OpenAI address, enables Send at 40 characters, shows a refusal", async () => {
    const engine = recordingFetch();
    const sent: Reply[] = [];
    render(<EndpointRequestForm client={engine.client} accountEmail="ada@example.com" onClose={() => {}} onSent={(r) => sent.push(r)} />);
    // The address field has the first focus, not the dialog's box.
    expect(document.activeElement).toBe(screen.getByDisplayValue("https://api.openai.com/v1"));
    expect(screen.getByDisplayValue("ada@example.com")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Full name"), { target: { value: "Ada L" } });
    fireEvent.change(screen.getByLabelText(/^Use case/), { target: { value: "y".repeat(39) } });
    for (const box of screen.getAllByRole("checkbox")) fireEvent.click(box);
    const send = screen.getByRole("button", { name: "Send request" }) as HTMLButtonElement;
    expect(screen.getByText("1 more characters")).toBeTruthy();
    expect(send.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText(/^Use case/), { target: { value: "y".repeat(40) } });
    expect(send.disabled).toBe(false);
    engine.answers.push(json({ error: { code: "forbidden", message: "Verify your email first." } }, 403));
    await act(async () => fireEvent.click(send));
    expect(screen.getByText("Verify your email first.")).toBeTruthy();
    expect(screen.getByDisplayValue("Ada L")).toBeTruthy();
    expect(sent).toEqual([]);
  });
});

describe("the panel", () => {
  it.each([
    [null, true, undefined, "stable", "request"],
    [null, true, undefined, "dev", "dev"],
    [{ status: "approved" }, false, undefined, "stable", "checking"],
    [null, false, "approved", "stable", "checking"],
    [null, true, "approved", "stable", "normal"],
    [{ status: "rejected" }, true, "approved", "stable", "request"],
  ] as const)("access %j read %s stored %s channel %s: %s", (access, read, stored, channel, mode) =>
    expect(panelMode(access as Reply | null, read, stored, channel)).toBe(mode),
  );

  it.each([
    [{ status: "pending", submittedAt: Date.UTC(2026, 0, 5) }, "Your request is being reviewed"],
    [{ status: "rejected", decisionNote: "Too vague." }, "Your request was not approved"],
    [{ status: "revoked" }, "Your access was revoked"],
    [{ status: "email_unverified" }, "Verify your email first"],
    [null, "Use your own endpoint"],
  ] as const)("the access card for %j", (access, title) => {
    const text = accessCardText(access as Reply | null);
    expect(text.title).toBe(title);
    if (access?.status === "revoked") expect(text).toMatchObject({ hint: "Contact support to appeal.", button: null });
    if (access?.status === "rejected") expect(text).toMatchObject({ hint: "Too vague.", button: "Send a new request" });
    if (access?.status === "pending") expect(text.hint).toMatch(/^We email you when it is decided\. Sent .+\.$/);
  });

  const entry = (id: string, baseUrl: string, extra: Reply = {}) => ({
    id,
    baseUrl,
    model: `model-${id}`,
    protocol: "openai",
    contextLength: 32768,
    effort: "",
    hasKey: true,
    ...extra,
  });

  function showPanel(llm: Reply, access: Reply | Error) {
    const engine = recordingFetch();
    engine.answers.push(access instanceof Error ? access : json(access));
    const setLlm = (value: Reply | null) => void value;
    render(withEngine(engineValue({ client: engine.client, llm, setLlm }), <EndpointsPanel channel="stable" />));
    return engine;
  }

  it("per-address: an entry of another origin is not approved and warns about the saved endpoint", async () => {
    const llm = {
      source: "custom",
      custom: entry("b", "https://other.example.com/v1"),
      customs: [entry("a", "https://api.openai.com/v1"), entry("b", "https://other.example.com/v1", { effort: "xhigh", hasKey: false })],
      activeCustom: "b",
      customAccess: "approved",
    };
    showPanel(llm, { status: "approved", anyEndpoint: false, endpoints: [{ id: "1", baseUrl: "https://api.openai.com/v1", status: "approved" }] });
    await act(async () => {});
    const rowA = document.querySelector('[data-entry="a"]') as HTMLElement;
    const rowB = document.querySelector('[data-entry="b"]') as HTMLElement;
    expect(within(rowA).getByText("Use")).toBeTruthy();
    expect(within(rowB).queryByText("Use")).toBeNull();
    expect(within(rowB).getByText("Not approved").title).toBe("This address is not approved for your account. Request it, or pick an approved endpoint.");
    expect(within(rowB).getByText("Default")).toBeTruthy();
    expect(rowB.textContent).toContain("other.example.com · 32K");
    expect(rowB.textContent).not.toContain("effort");
    expect(within(rowB).getByText("· no key", { exact: false })).toBeTruthy();
    fireEvent.click(within(rowB).getByRole("button", { name: "Edit model-b" }));
    expect(screen.getByText(/Your saved endpoint https:\/\/other\.example\.com\/v1 is not approved/)).toBeTruthy();
  });

  it("arms a remove on the first press, arming another row disarms it, removes on the second; one action at a time", async () => {
    const llm = {
      source: "local",
      custom: entry("a", "https://api.openai.com/v1"),
      customs: [entry("a", "https://api.openai.com/v1"), entry("b", "https://api.mistral.ai/v1")],
      activeCustom: "a",
      customAccess: "approved",
    };
    const engine = showPanel(llm, { status: "approved", anyEndpoint: true });
    await act(async () => {});
    fireEvent.click(screen.getByRole("button", { name: "Remove model-a" }));
    expect(screen.getByText("Remove?")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Remove model-b" }));
    const armed = screen.getAllByText("Remove?");
    expect(armed).toHaveLength(1);
    expect(armed[0].getAttribute("aria-label")).toBe("Remove model-b");
    let answer: (r: Response) => void = () => {};
    engine.answers.push(() => new Promise<Response>((done) => (answer = done)));
    fireEvent.click(armed[0]);
    expect((screen.getByRole("button", { name: "Use" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => answer(json({ error: { code: "not_found", message: "This saved model no longer exists. Reload the list." } }, 404)));
    expect(screen.getByText("This saved model no longer exists. Reload the list.")).toBeTruthy();
    expect(engine.sent.map((s) => `${s.method} ${s.path}`)).toEqual(["GET /engine/v1/custom-endpoint/access", "DELETE /engine/v1/llm/custom/b"]);
    expect(screen.getByText(/Your API is not the default now/)).toBeTruthy();
  });

  it("checks a connection: an empty list gives the type-it note; Bedrock offers no check", async () => {
    const llm = { source: "local", custom: null, customs: [], activeCustom: null, customAccess: "approved" };
    const engine = showPanel(llm, new Error("offline"));
    await act(async () => {});
    expect(screen.getByText("Connect your first API")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /Groq/ }));
    expect(screen.getByText("Add a model", { selector: "h3" })).toBeTruthy();
    engine.answers.push(json({ models: [] }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Check connection" })));
    expect(screen.getByText("Connected. The endpoint did not list its models; type the model name.")).toBeTruthy();
    expect(JSON.parse(engine.sent[1].body ?? "{}")).toEqual({ baseUrl: "https://api.groq.com/openai/v1", protocol: "openai" });
    fireEvent.click(screen.getByRole("button", { name: /Bedrock · Claude/ }));
    expect(screen.queryByRole("button", { name: "Check connection" })).toBeNull();
  });

  it("shows the request card only, without approval on a stable channel", async () => {
    showPanel({ source: "local", custom: null, customs: [], customAccess: "pending" }, { status: "pending" });
    await act(async () => {});
    expect(screen.getByText("Your request is being reviewed")).toBeTruthy();
    expect(screen.queryByText("Connect your first API")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Request another endpoint" }));
    expect(screen.getByRole("dialog", { name: "Request an endpoint" })).toBeTruthy();
  });
});
