// The usage notice for each refusal code and limit, its buttons with and
// without the portal's actions, the amber line, and markup shown as text.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { formatResetTime } from "@/ui/format";
import { UsageNotice, type UsageNoticeProps } from "@/lib/usage_notice";

afterEach(cleanup);

function show(props: Partial<UsageNoticeProps>) {
  return render(<UsageNotice refusal={null} near={null} formatTime={(t) => formatResetTime(t)} onDismiss={() => {}} {...props} />);
}

const buttons = () => screen.queryAllByRole("button").map((b) => b.textContent);

describe("without a refusal", () => {
  it("shows nothing, or the amber line with its reset time", () => {
    const { container } = show({});
    expect(container.innerHTML).toBe("");
    cleanup();
    show({ near: { label: "this week", percent: 92, resetsAt: null } });
    const line = screen.getByText("92% of this week used");
    expect(line.getAttribute("style")).toContain("var(--wembo-text)");
    cleanup();
    show({ near: { label: "this 3-hour window", percent: 85, resetsAt: "t" }, formatTime: () => "Mon 09:05" });
    screen.getByText("85% of this 3-hour window used · resets Mon 09:05");
  });
});

describe("with a refusal", () => {
  const all = { onUseCredits: () => {}, onVeltra: () => {}, onTopUp: () => {}, onSignIn: () => {} };
  const cases: Array<[string, UsageNoticeProps["refusal"], string, string[]]> = [
    ["a usage limit without a limit name", { code: "usage_limit", message: "Used up.", veltraOffer: true }, "3-hour window used up", ["Use credits", "Get Veltra", "Wait"]],
    ["the window", { code: "usage_limit", message: "Used up.", limit: "window" }, "3-hour window used up", ["Use credits", "Wait"]],
    ["the week", { code: "usage_limit", message: "Used up.", limit: "week" }, "This week's usage used up", ["Use credits", "Wait"]],
    ["the month", { code: "usage_limit", message: "Used up.", limit: "month" }, "Veltra fair-use ceiling reached", ["Use credits", "Wait"]],
    ["another limit", { code: "usage_limit", message: "Used up.", limit: "day" }, "Included usage used up", ["Use credits", "Wait"]],
    ["no credits", { code: "insufficient_credits", message: "Top up." }, "Not enough credits", ["Top up", "Close"]],
    ["signed out", { code: "sign_in_required", message: "Sign in." }, "Sign in needed", ["Sign in", "Close"]],
    ["models not open", { code: "models_not_open", message: "Soon." }, "Tessivar Models", ["Close"]],
  ];
  for (const [name, refusal, title, want] of cases) {
    it(`${name}: its title and buttons`, () => {
      show({ refusal, ...all });
      expect(screen.getByRole("status").querySelector("strong")?.textContent).toBe(title);
      expect(buttons()).toEqual(want);
    });
  }

  it("offers only the dismiss button without the actions (no portal address)", () => {
    for (const [, refusal] of cases) {
      show({ refusal });
      expect(buttons()).toEqual([refusal?.code === "usage_limit" ? "Wait" : "Close"]);
      cleanup();
    }
  });

  it("tells the reset time and the balance of a usage limit", () => {
    const seen: unknown[] = [];
    const formatTime = (t: unknown) => (seen.push(t), "14:00");
    show({ refusal: { code: "usage_limit", message: "You used this week's share.", limit: "week", resetsAt: 7, balance: 1200 }, formatTime });
    expect(screen.getByRole("status").querySelector("strong")?.textContent).toBe("This week's usage used up");
    expect(screen.getByRole("status").querySelector("p")?.textContent).toBe(
      "You used this week's share. Resets at 14:00. You have 1,200 credits.",
    );
    expect(seen).toContain(7);
    cleanup();
    show({ refusal: { code: "usage_limit", message: "m", resetsAt: "x", balance: 0 }, formatTime: () => "Mon 09:05" });
    expect(screen.getByRole("status").querySelector("p")?.textContent).toBe("m Resets Mon 09:05.");
    cleanup();
    show({ refusal: { code: "insufficient_credits", message: "m", resetsAt: "x", balance: 5 }, formatTime: () => "09:05" });
    expect(screen.getByRole("status").querySelector("p")?.textContent).toBe("m");
  });

  it("shows a message holding markup as text", () => {
    const { container } = show({ refusal: { code: "models_not_open", message: '<img src=x onerror="alert(1)"><b>bold</b>' } });
    expect(container.querySelector("img")).toBeNull();
    expect(container.querySelector("b")).toBeNull();
    expect(screen.getByRole("status").querySelector("p")?.textContent).toBe('<img src=x onerror="alert(1)"><b>bold</b>');
  });

  it("calls its actions; Use credits is disabled while it runs", async () => {
    let finish: () => void = () => {};
    const onUseCredits = vi.fn(() => new Promise<void>((done) => (finish = done)));
    const onDismiss = vi.fn();
    const onVeltra = vi.fn();
    show({ refusal: { code: "usage_limit", message: "m", veltraOffer: { price: 9 } }, onUseCredits, onDismiss, onVeltra });
    fireEvent.click(screen.getByText("Use credits"));
    expect(screen.getByText("Use credits").hasAttribute("disabled")).toBe(true);
    await act(async () => finish());
    expect(screen.getByText("Use credits").hasAttribute("disabled")).toBe(false);
    fireEvent.click(screen.getByText("Get Veltra"));
    fireEvent.click(screen.getByText("Wait"));
    expect([onUseCredits.mock.calls.length, onVeltra.mock.calls.length, onDismiss.mock.calls.length]).toEqual([1, 1, 1]);
  });
});
