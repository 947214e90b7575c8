// The page header and the small controls: the header's forms, its guide
// button and intro panel; a switch that only reports; a segmented choice
// that reports every press; the status label's dot.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { GuideProvider } from "@/features/setup/guide";
import { ScreenIntro } from "@/features/setup/screen_intro";
import { CompactHeaderProvider, PageHeader } from "@/ui/page_header";
import { SegmentedChoice } from "@/ui/segmented_choice";
import { StatusLabel } from "@/ui/status_label";
import { Switch } from "@/ui/switch";

const settle = () => act(() => new Promise((done) => setTimeout(done, 0)));

beforeEach(() => localStorage.clear());
afterEach(cleanup);

describe("PageHeader", () => {
  it("without an intro has no intro button and no panel; the compact form comes from the page-wide flag", () => {
    const { container } = render(<PageHeader title="Usage" subtitle="What it would cost" right={<button type="button">Export</button>} />);
    expect(screen.queryByRole("button", { name: "What is this screen for?" })).toBeNull();
    expect(container.querySelector(".screen-intro")).toBeNull();
    expect(container.querySelector(".page-header")?.className).toBe("page-header");
    expect(screen.getByRole("heading", { name: "Usage" })).toBeTruthy();
    cleanup();
    const compact = render(
      <CompactHeaderProvider value={true}>
        <PageHeader title="Usage" />
      </CompactHeaderProvider>,
    );
    expect(compact.container.querySelector(".page-header")?.className).toBe("page-header compact");
    expect(compact.container.querySelector(".page-header-subtitle")).toBeNull();
  });

  it("puts the intro's button after the right content and its panel under the row", async () => {
    const { container } = render(
      <GuideProvider>
        <PageHeader title="Usage" right={<button type="button">Export</button>}>
          <ScreenIntro id="usage" />
        </PageHeader>
      </GuideProvider>,
    );
    await settle();
    const buttons = [...container.querySelectorAll(".page-header-right button")].map((b) => b.getAttribute("aria-label") ?? b.textContent);
    expect(buttons).toEqual(["Export", "What is this screen for?"]);
    const header = container.querySelector(".page-header")!;
    expect(header.lastElementChild?.className).toBe("screen-intro");
    expect(header.querySelector(".page-header-row + .screen-intro")).not.toBeNull();
  });
});

describe("Switch", () => {
  it("shows on as given and a press only reports the opposite", () => {
    const seen: boolean[] = [];
    const { rerender } = render(<Switch on={false} onChange={(v) => seen.push(v)} label="Start with the system" />);
    const control = screen.getByRole("switch", { name: "Start with the system" });
    fireEvent.click(control);
    fireEvent.click(control);
    expect(seen).toEqual([true, true]);
    expect(control.getAttribute("aria-checked")).toBe("false");
    rerender(<Switch on={true} onChange={(v) => seen.push(v)} label="Start with the system" onColor />);
    fireEvent.click(control);
    expect(seen).toEqual([true, true, false]);
    expect(control.getAttribute("aria-checked")).toBe("true");
    expect(control.style.width).toBe("56px");
    expect(control.style.height).toBe("32px");
  });
});

describe("SegmentedChoice", () => {
  const options = [
    { value: "day", label: "Day" },
    { value: "week", label: "Week", title: "The last seven days" },
    { value: "month", label: "Month", disabled: true },
  ] as const;

  it("reports every press, the chosen value too, and none of a disabled button", () => {
    const seen: string[] = [];
    render(<SegmentedChoice value="week" options={options} onChange={(v) => seen.push(v)} layoutId="range" label="Range" />);
    expect(screen.getByRole("radiogroup", { name: "Range" })).toBeTruthy();
    const radios = screen.getAllByRole("radio");
    expect(radios.map((r) => r.getAttribute("aria-checked"))).toEqual(["false", "true", "false"]);
    expect(radios[1].getAttribute("title")).toBe("The last seven days");
    fireEvent.click(radios[1]);
    fireEvent.click(radios[0]);
    fireEvent.click(radios[2]);
    expect(seen).toEqual(["week", "day"]);
    expect(document.querySelectorAll(".control-segment-highlight").length).toBe(1);
  });

  it("shows no highlight when the value is no option", () => {
    render(<SegmentedChoice value={"year" as "day"} options={options} onChange={() => {}} layoutId="range" />);
    expect(screen.getAllByRole("radio").every((r) => r.getAttribute("aria-checked") === "false")).toBe(true);
    expect(document.querySelector(".control-segment-highlight")).toBeNull();
  });
});

describe("StatusLabel", () => {
  it("leads with the tone's dot, none for neutral unless live, and a live one pulses", () => {
    const cases: Array<[Parameters<typeof StatusLabel>[0], string | null, boolean]> = [
      [{}, null, false],
      [{ tone: "mint" }, "rgb(62, 230, 168)", false],
      [{ tone: "amber", live: true }, "rgb(255, 181, 71)", true],
      [{ tone: "blue" }, "rgb(143, 169, 255)", false],
      [{ tone: "pink" }, "rgb(255, 139, 156)", false],
      [{ live: true }, "var(--faint)", true],
    ];
    for (const [props, colour, pulses] of cases) {
      const { container } = render(<StatusLabel {...props}>Running</StatusLabel>);
      const dot = container.querySelector<HTMLElement>(".control-status-dot");
      expect(dot?.style.background ?? null, JSON.stringify(props)).toBe(colour);
      expect(dot?.classList.contains("pulse") ?? false).toBe(pulses);
      expect(container.textContent).toBe("Running");
      cleanup();
    }
  });
});
