// The shared controls: the select's keys, type-ahead and menu placement,
// the shortcut label, the data-folder helpers, the progress bar and the
// provider marks.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dataFolderFor, driveLabel, driveOf, driveOfDisk, filesFolderOf, volumeRoot } from "@/ui/data_folder";
import { desktopOf, desktopWords, isWebKitGtk } from "@/ui/desktop";
import { Modal } from "@/ui/modal";
import { fillWidth, ProgressBar } from "@/ui/progress_bar";
import { ProviderMark } from "@/ui/provider_mark";
import { Select, type SelectOption } from "@/ui/select";
import { placeMenu, type Placement } from "@/ui/select_logic";
import { formatShortcut } from "@/ui/shortcut";
import { Badge } from "@/ui/badge";
import { Tabs, tabText } from "@/ui/tabs";

afterEach(cleanup);

describe("formatShortcut", () => {
  const cases: Array<[string, boolean, string]> = [
    ["Ctrl K", true, "⌘K"],
    ["Ctrl K", false, "Ctrl K"],
    ["Alt+E", true, "⌥E"],
    ["Control Shift P", false, "Ctrl Shift P"],
    ["Control Shift P", true, "⌃⇧P"],
    ["Shift+Ctrl+Alt+Control+X", true, "⌃⌥⇧⌘X"],
    ["cmd+shift+enter", true, "⇧⌘enter"],
    ["Ctrl++", true, "⌘+"],
    ["Ctrl + K", true, "⌘K"],
    ["Ctrl +", true, "⌘+"],
    ["⌘ ⇧ L", true, "⇧⌘L"],
    ["Option Meta F", true, "⌥⌘F"],
    ["Controller", false, "Controller"],
    ["Esc", true, "Esc"],
  ];
  it.each(cases)("%s on a Mac %s gives %s", (text, mac, want) => {
    expect(formatShortcut(text, mac)).toBe(want);
  });
});

describe("isMac", () => {
  const agents: Array<[string | undefined, boolean]> = [
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", true],
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", true],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", false],
    [undefined, false],
  ];
  it.each(agents)("%s gives %s, computed once", async (agent, want) => {
    vi.resetModules();
    const spy = vi.spyOn(navigator, "userAgent", "get").mockReturnValue(agent as string);
    const { isMac } = await import("@/ui/shortcut");
    expect(isMac()).toBe(want);
    spy.mockReturnValue("Macintosh");
    expect(isMac()).toBe(want);
    spy.mockRestore();
  });
});

describe("keyStoreName", () => {
  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", "the macOS Keychain"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "the system keyring"],
    ["Mozilla/5.0 (linux) AppleWebKit/537.36 (KHTML, like Gecko) jsdom/22.1.0", "the system keyring"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36", "Windows Credential Manager"],
  ])("%s keeps keys in %s", async (agent, want) => {
    const { keyStoreName } = await import("@/ui/shortcut");
    expect(keyStoreName(agent)).toBe(want);
  });
});

describe("the desktop's words", () => {
  const webKitGtk = "Mozilla/5.0 (X11; Ubuntu; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15";
  const chromium = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/120.0.0.0 Safari/537.36";
  const webView2 = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0";
  const safari = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15";
  it.each([
    [webKitGtk, "linux", true],
    [chromium, "linux", false],
    [webView2, "windows", false],
    [safari, "mac", false],
    ["", "windows", false],
  ] as const)("%s runs on %s (WebKitGTK: %s)", (agent, desktop, gtk) => {
    expect(desktopOf(agent)).toBe(desktop);
    expect(isWebKitGtk(agent)).toBe(gtk);
  });

  it("keeps the Windows wording on Windows and names this desktop on Linux", () => {
    const windows = desktopWords("windows");
    const linux = desktopWords("linux");
    expect([windows.os, windows.startRow, windows.startHint, windows.openSettings, windows.workingFolder]).toEqual([
      "windows",
      "Start with Windows",
      "The Hub opens quietly in the tray when you sign in to Windows.",
      "Open Windows settings",
      "C:\\Users\\me\\projects",
    ]);
    expect([linux.os, linux.startRow, linux.startHint, linux.openSettings, linux.workingFolder]).toEqual([
      "linux",
      "Start when you sign in",
      "The Hub opens quietly in the tray when you sign in.",
      "Open notification settings",
      "~/projects",
    ]);
    for (const words of [linux, desktopWords("mac")]) expect(JSON.stringify(words)).not.toMatch(/Windows|[A-Z]:\\/);
  });
});

describe("Modal's first focus", () => {
  function Dialog({ withField }: { withField: boolean }) {
    const first = { current: null as HTMLButtonElement | null };
    return (
      <Modal labelledBy="t" width={300} initialFocus={first}>
        <h2 id="t">Title</h2>
        {withField && <input aria-label="Field" autoFocus />}
        <button ref={(node) => void (first.current = node)}>First</button>
      </Modal>
    );
  }

  it("goes to the given element, keeps a focus a control inside took, and goes back on close", () => {
    const opener = document.createElement("button");
    document.body.append(opener);
    opener.focus();
    const view = render(<Dialog withField={false} />);
    expect(document.activeElement?.textContent).toBe("First");
    view.unmount();
    expect(document.activeElement).toBe(opener);
    const field = render(<Dialog withField />);
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Field" }));
    field.unmount();
    expect(document.activeElement).toBe(opener);
    opener.remove();
  });
});

describe("data-folder paths", () => {
  it.each([
    ["E:", "/home/u", "E:\\Tessivar"],
    ["e:\\", "C:\\Users\\u", "e:\\Tessivar"],
    ["D:/", "x", "D:\\Tessivar"],
    ["D:\\Work\\", "x", "D:\\Work"],
    ["D:\\Work\\\\", "x", "D:\\Work"],
    ["/", "/home/u", "/home/u/Tessivar"],
    ["///", "/home/u", "/home/u/Tessivar"],
    ["/Volumes/Disk/", "/Users/u", "/Volumes/Disk/Tessivar"],
    ["/Volumes/Disk", "/Users/u", "/Volumes/Disk/Tessivar"],
    ["/Volumes/Disk/Work/", "/Users/u", "/Volumes/Disk/Work"],
    ["/home/u/data//", "/home/u", "/home/u/data"],
  ])("dataFolderFor(%s, %s) is %s", (chosen, home, want) => {
    expect(dataFolderFor(chosen, home)).toBe(want);
  });

  it("names volumes and drives", () => {
    expect(volumeRoot("/Volumes/Disk/a/b")).toBe("/Volumes/Disk");
    expect(volumeRoot("/home/u")).toBe("/");
    expect(driveOf("")).toBeUndefined();
    expect(driveOf("/Volumes/Ext/x")).toBe("/Volumes/Ext");
    expect(driveOf("/srv")).toBe("/");
    expect(driveOf("d:\\games")).toBe("D:");
    expect(driveOfDisk({ name: "c:", mount: "C:\\" })).toBe("C:");
    expect(driveOfDisk({ name: "Ext", mount: "/Volumes/Ext" })).toBe("/Volumes/Ext");
    expect(driveOfDisk({ name: "root", mount: "/" })).toBe("/");
    expect(driveLabel("/")).toBe("Startup disk");
    expect(driveLabel("/", true)).toBe("the startup disk");
    expect(driveLabel("/Volumes/Ext")).toBe("Ext");
    expect(driveLabel("D:")).toBe("D:");
  });

  it.each([
    ["/mnt/big/Tessivar", "/mnt/big/Tessivar/Data"],
    ["/mnt/big/Tessivar//", "/mnt/big/Tessivar/Data"],
    ["D:\\Tessivar", "D:\\Tessivar\\Data"],
    ["D:\\Tessivar\\", "D:\\Tessivar\\Data"],
  ])("keeps the files of %s in %s", (root, want) => expect(filesFolderOf(root)).toBe(want));
});

describe("placeMenu", () => {
  const view = { width: 1000, height: 800 };
  const button = (top: number, left: number, width = 200, height = 36) => ({
    top,
    bottom: top + height,
    left,
    right: left + width,
    width,
  });
  const cases: Array<{ name: string; args: Parameters<typeof placeMenu>; want: Partial<Placement> }> = [
    {
      name: "room below: 6 px under the button, at its left",
      args: [button(100, 50), { width: 150, contentHeight: 200 }, view, {}],
      want: { up: false, top: 142, left: 50, minWidth: 200, maxHeight: 300, maxWidth: 420 },
    },
    {
      name: "near the bottom with more room above: upward, ending 6 px above",
      args: [button(700, 50), { width: 150, contentHeight: 200 }, view, {}],
      want: { up: true, bottom: 106, left: 50, maxHeight: 300 },
    },
    {
      name: "short room below but less above: stays below with at least 120",
      args: [button(30, 50, 200, 700), { width: 150, contentHeight: 400 }, view, {}],
      want: { up: false, top: 736, maxHeight: 120 },
    },
    {
      name: "content that fits below stays below although above is larger",
      args: [button(600, 50), { width: 150, contentHeight: 100 }, view, {}],
      want: { up: false, top: 642, maxHeight: 150 },
    },
    {
      name: "align end: right edges meet",
      args: [button(100, 500), { width: 300, contentHeight: 100 }, view, { align: "end" }],
      want: { left: 400, minWidth: 200 },
    },
    {
      name: "menuMinWidth wins over a narrow button",
      args: [button(100, 500, 120), { width: 100, contentHeight: 100 }, view, { menuMinWidth: 260 }],
      want: { minWidth: 260, left: 500 },
    },
    {
      name: "kept 8 px from the right window edge",
      args: [button(100, 900, 90), { width: 300, contentHeight: 100 }, view, {}],
      want: { left: 692 },
    },
    {
      name: "kept 8 px from the left window edge",
      args: [button(100, 10, 60), { width: 300, contentHeight: 100 }, view, { align: "end" }],
      want: { left: 8 },
    },
    {
      name: "a narrow window caps the width at window − 16",
      args: [button(100, 20, 100), { width: 500, contentHeight: 100 }, { width: 300, height: 800 }, {}],
      want: { maxWidth: 284, left: 8 },
    },
  ];
  it.each(cases)("$name", ({ args, want }) => {
    expect(placeMenu(...args)).toMatchObject(want);
  });
});

const fruits: SelectOption[] = [
  { value: "apple", label: "Apple" },
  { value: "banana", label: "Banana", disabled: true },
  { value: "date", label: "Date" },
  { value: "dd", label: <b>Double</b>, text: "ddd" },
  { value: "durian", label: "Durian" },
  { value: "fig", label: 7 },
];

function Harness({ initial, options = fruits, onChange }: { initial: string; options?: SelectOption[]; onChange?: (v: string) => void }) {
  const [value, setValue] = useState(initial);
  return (
    <Select
      value={value}
      options={options}
      label="Fruit"
      onChange={(v) => {
        onChange?.(v);
        setValue(v);
      }}
    />
  );
}

const combo = () => screen.getByRole("combobox");
const activeLabel = () => {
  const id = combo().getAttribute("aria-activedescendant");
  return id ? document.getElementById(id)?.textContent : null;
};
const key = (name: string) => fireEvent.keyDown(combo(), { key: name });

describe("Select", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["Date", "setTimeout", "clearTimeout"] });
    vi.setSystemTime(1_000_000);
  });
  afterEach(() => vi.useRealTimers());

  it("shows the selected label, or the placeholder when the value is not an option", () => {
    render(<Harness initial="date" />);
    expect(combo().textContent).toBe("Date");
    cleanup();
    render(<Harness initial="kiwi" />);
    expect(combo().textContent).toBe("Select…");
    expect(combo().querySelector(".placeholder")).not.toBeNull();
    key("ArrowDown");
    expect(combo().getAttribute("aria-expanded")).toBe("true");
    expect(activeLabel()).toBe("Apple");
  });

  it("opens on each opening key and walks the enabled options", () => {
    for (const opener of ["ArrowDown", "ArrowUp", "Enter", " "]) {
      render(<Harness initial="date" />);
      key(opener);
      expect(screen.getByRole("listbox").getAttribute("aria-label")).toBe("Fruit");
      expect(combo().getAttribute("aria-controls")).toBe(screen.getByRole("listbox").id);
      expect(activeLabel()).toBe("Date");
      cleanup();
    }
    render(<Harness initial="apple" />);
    key("ArrowDown");
    key("ArrowDown");
    expect(activeLabel()).toBe("Date"); // the disabled Banana is skipped
    key("ArrowUp");
    expect(activeLabel()).toBe("Apple");
    key("ArrowUp");
    expect(activeLabel()).toBe("7"); // wraps to the last
    key("ArrowDown");
    expect(activeLabel()).toBe("Apple");
    key("End");
    expect(activeLabel()).toBe("7");
    key("Home");
    expect(activeLabel()).toBe("Apple");
  });

  it("chooses with Enter and Space, closes with Escape and Tab, and reports only changes", () => {
    const changes: string[] = [];
    render(<Harness initial="apple" onChange={(v) => changes.push(v)} />);
    key("Enter");
    key("Enter"); // the same option: closes, no change
    expect(combo().getAttribute("aria-expanded")).toBe("false");
    key(" ");
    key("ArrowDown");
    key(" ");
    expect(combo().textContent).toBe("Date");
    key("Enter");
    key("ArrowDown");
    key("Escape");
    expect(combo().getAttribute("aria-expanded")).toBe("false");
    expect(combo().textContent).toBe("Date");
    key("Enter");
    key("Tab");
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(changes).toEqual(["date"]);
  });

  it("marks the selected option and keeps disabled ones from being chosen", () => {
    render(<Harness initial="date" />);
    key("Enter");
    const options = screen.getAllByRole("option");
    expect(options.map((o) => o.getAttribute("aria-selected"))).toEqual(["false", "false", "true", "false", "false", "false"]);
    expect(options[1].getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(options[1]);
    expect(combo().textContent).toBe("Date");
    fireEvent.pointerEnter(options[4]);
    expect(activeLabel()).toBe("Durian");
    fireEvent.click(options[4]);
    expect(combo().textContent).toBe("Durian");
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("closes on a press outside and when the window loses focus; a press inside keeps the focus", () => {
    render(<Harness initial="date" />);
    combo().focus();
    key("Enter");
    const pressInside = fireEvent.pointerDown(screen.getAllByRole("option")[0]);
    expect(pressInside).toBe(false); // default prevented: focus stays on the button
    expect(document.activeElement).toBe(combo());
    fireEvent.pointerDown(document.body);
    expect(screen.queryByRole("listbox")).toBeNull();
    key("Enter");
    act(() => {
      window.dispatchEvent(new Event("blur"));
    });
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(document.activeElement).toBe(combo());
  });

  it("type-ahead: d d within 700 ms searches dd; d, a pause, d moves on", () => {
    render(<Harness initial="apple" />);
    key("Enter");
    key("d");
    expect(activeLabel()).toBe("Date");
    vi.advanceTimersByTime(300);
    key("d");
    expect(activeLabel()).toBe("Double"); // its text "ddd" starts with "dd"
    vi.advanceTimersByTime(1000);
    key("d");
    expect(activeLabel()).toBe("Durian"); // one character: from the option after
    vi.advanceTimersByTime(1000);
    key("d");
    expect(activeLabel()).toBe("Date"); // wraps around
    key("7");
    expect(activeLabel()).toBe("Date"); // "d7" matches nothing
    vi.advanceTimersByTime(1000);
    key("7");
    expect(activeLabel()).toBe("7"); // a number label is its text
    vi.advanceTimersByTime(1000);
    key("b");
    expect(activeLabel()).toBe("7"); // only the disabled Banana starts with b
    fireEvent.keyDown(combo(), { key: "a", ctrlKey: true });
    expect(activeLabel()).toBe("7");
  });

  it("type-ahead on the closed button chooses at once without opening", () => {
    const changes: string[] = [];
    render(<Harness initial="date" onChange={(v) => changes.push(v)} />);
    key("d");
    expect(combo().textContent).toBe("Double");
    expect(combo().getAttribute("aria-expanded")).toBe("false");
    vi.advanceTimersByTime(800);
    key("a");
    expect(combo().textContent).toBe("Apple");
    vi.advanceTimersByTime(800);
    key("a"); // the only match is the current value
    expect(changes).toEqual(["dd", "apple"]);
  });

  it("does not open when disabled or empty", () => {
    render(<Select value="" options={[]} onChange={() => {}} />);
    key("Enter");
    fireEvent.click(combo());
    expect(screen.queryByRole("listbox")).toBeNull();
    cleanup();
    render(<Select value="apple" options={fruits} onChange={() => {}} disabled />);
    fireEvent.click(combo());
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("places the menu before showing it, from the button's box", () => {
    render(<Harness initial="apple" />);
    vi.spyOn(combo(), "getBoundingClientRect").mockReturnValue({
      top: 700,
      bottom: 736,
      left: 40,
      right: 240,
      width: 200,
      height: 36,
      x: 40,
      y: 700,
      toJSON: () => ({}),
    });
    key("Enter");
    const menu = screen.getByRole("listbox");
    expect(menu.style.visibility).toBe("visible");
    expect(menu.style.left).toBe("40px");
    expect(menu.style.minWidth).toBe("200px");
    // jsdom measures no content, so the 18 px below the button are enough.
    expect(menu.style.top).toBe("742px");
  });
});

describe("ProgressBar", () => {
  it.each([
    [1.7, "max(6px, 100%)", "100"],
    [0.001, "max(6px, 0.1%)", "0"],
    [0.5, "max(6px, 50%)", "50"],
    [0, "0%", "0"],
    [-3, "0%", "0"],
  ])("value %s fills %s and reports %s", (value, width, now) => {
    render(<ProgressBar value={value} />);
    const bar = screen.getByRole("progressbar");
    expect(bar.getAttribute("aria-valuenow")).toBe(now);
    expect(bar.getAttribute("aria-valuemin")).toBe("0");
    expect(bar.getAttribute("aria-valuemax")).toBe("100");
    expect(fillWidth(value, 6)).toBe(width);
  });

  it("a missing value slides; md is 10 px with a 10 px minimum", () => {
    const { container } = render(<ProgressBar />);
    expect(screen.getByRole("progressbar").hasAttribute("aria-valuenow")).toBe(false);
    expect(container.querySelector(".control-progress-slide.indeterminate")).not.toBeNull();
    cleanup();
    render(<ProgressBar value={0.01} size="md" />);
    expect(screen.getByRole("progressbar").style.height).toBe("10px");
    expect(fillWidth(0.01, 10)).toBe("max(10px, 1%)");
  });
});

describe("ProviderMark and Tabs", () => {
  it("draws a known mark, and a letter tile for any other key", () => {
    render(
      <>
        <ProviderMark icon="anthropic" label="Anthropic" size={24} />
        <ProviderMark icon="acme" label="acme labs" />
        <ProviderMark icon="toString" label="x" />
      </>,
    );
    const mark = screen.getByRole("img", { name: "Anthropic" });
    expect(mark.tagName.toLowerCase()).toBe("svg");
    expect(mark.getAttribute("width")).toBe("24");
    expect(mark.querySelector("path")?.getAttribute("d")).toBeTruthy();
    const tile = screen.getByRole("img", { name: "acme labs" });
    expect(tile.textContent).toBe("A");
    expect(tile.style.width).toBe("16px");
    expect(screen.getByRole("img", { name: "x" }).textContent).toBe("X");
  });

  it("labels tabs with their counts", () => {
    expect(tabText({ id: "a", label: "Models" })).toBe("Models");
    expect(tabText({ id: "a", label: "Models", count: 3 })).toBe("Models · 3");
    expect(tabText({ id: "a", label: "Models", count: 0 })).toBe("Models · 0");
    expect(tabText({ id: "a", label: "Models", count: "" })).toBe("Models");
  });

  it("underlines only the selected tab and reports a press", () => {
    const pressed: string[] = [];
    const tabs = [
      { id: "models", label: "Models", count: 4 },
      { id: "gpu", label: "GPU" },
    ];
    const { container } = render(<Tabs tabs={tabs} value="gpu" onChange={(id) => pressed.push(id)} label="Sections" />);
    const [models, gpu] = screen.getAllByRole("tab");
    expect(models.textContent).toBe("Models · 4");
    expect(gpu.getAttribute("aria-selected")).toBe("true");
    expect(container.querySelectorAll(".control-tab-underline")).toHaveLength(1);
    expect(gpu.querySelector(".control-tab-underline")).not.toBeNull();
    fireEvent.click(models);
    expect(pressed).toEqual(["models"]);
  });

  it("gives a badge a dot for every tone but neutral, pulsing when live", () => {
    const { container } = render(
      <>
        <Badge>plain</Badge>
        <Badge tone="mint">ok</Badge>
        <Badge live>busy</Badge>
      </>,
    );
    const dots = [...container.querySelectorAll(".control-badge")].map((b) => b.querySelector(".control-badge-dot")?.className ?? null);
    expect(dots).toEqual([null, "control-badge-dot", "control-badge-dot pulse"]);
  });
});
