// The guide: intros that open until closed, the "?" button, the tour's
// keys and card, the seen set in page storage, and the films.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { filmLength, FilmButton, FilmPlayer, films, filmVideo, mediaBase } from "@/features/setup/films";
import { GuideProvider, useGuide, type Guide } from "@/features/setup/guide";
import { HubTour } from "@/features/setup/hub_tour";
import { introPoints, intros, tourOrder } from "@/features/setup/intros";
import { ScreenIntro } from "@/features/setup/screen_intro";
import { PageHeader } from "@/ui/page_header";

const labels: Record<string, string> = {
  home: "All apps",
  models: "Models",
  usage: "Usage",
  teams: "Agents",
  library: "Library",
  gpu: "GPU",
  connected: "Connected apps",
  account: "Account",
  settings: "Settings",
};

let guide: Guide;
function Probe() {
  guide = useGuide();
  return null;
}

function renderGuide(ids: string[] = ["usage"]) {
  return render(
    <GuideProvider>
      <Probe />
      {ids.map((id) => (
        <div key={id} data-testid={id}>
          <PageHeader title={id}>
            <ScreenIntro id={id} />
          </PageHeader>
        </div>
      ))}
      <HubTour labels={labels} />
    </GuideProvider>,
  );
}

const seenStored = () => JSON.parse(localStorage.getItem("hub.guide.seen.v1") ?? "null");
const introShown = (id: string) => screen.getByTestId(id).querySelector(".screen-intro") !== null;
const key = (name: string) => {
  const event = new KeyboardEvent("keydown", { key: name, cancelable: true });
  act(() => {
    window.dispatchEvent(event);
  });
  return event.defaultPrevented;
};

beforeEach(() => localStorage.clear());
afterEach(cleanup);

describe("useGuide", () => {
  it("outside GuideProvider is a programming error", () => {
    expect(() => render(<Probe />)).toThrow("useGuide needs GuideProvider");
  });
});

describe("screen intros", () => {
  it("open on the first visit until Got it, and come back with ? until pressed again", () => {
    renderGuide(["usage", "gpu"]);
    expect(introShown("usage")).toBe(true);
    expect(screen.getByTestId("usage").textContent).toContain("What your AI work would cost in the cloud.");
    const button = screen.getByTestId("usage").querySelector("button.intro-button")!;
    expect(button.getAttribute("title")).toBe("Hide what this screen is for");
    expect(button.getAttribute("aria-label")).toBe("What is this screen for?");
    expect(button.getAttribute("aria-expanded")).toBe("true");

    fireEvent.click(screen.getAllByText("Got it")[0]);
    expect(guide.introOpen("usage")).toBe(false);
    expect(seenStored()).toEqual(["usage"]);
    expect(button.getAttribute("title")).toBe("What is this screen for?");
    expect(button.getAttribute("aria-expanded")).toBe("false");

    fireEvent.click(button);
    expect(guide.introOpen("usage")).toBe(true);
    fireEvent.click(button);
    expect(guide.introOpen("usage")).toBe(false);
    expect(guide.introOpen("gpu")).toBe(true);
    // "?" on an intro never closed marks it seen.
    fireEvent.click(screen.getByTestId("gpu").querySelector("button.intro-button")!);
    expect(guide.introOpen("gpu")).toBe(false);
    expect(seenStored()).toEqual(["usage", "gpu"]);
  });

  it("stay closed for stored ids; a stored set that is not JSON counts as empty", () => {
    localStorage.setItem("hub.guide.seen.v1", '["usage"]');
    renderGuide(["usage", "gpu"]);
    expect(introShown("usage")).toBe(false);
    expect(introShown("gpu")).toBe(true);
    cleanup();
    for (const stored of ["{not json", '{"usage":true}', "7"]) {
      localStorage.setItem("hub.guide.seen.v1", stored);
      renderGuide(["usage"]);
      expect(guide.introOpen("usage")).toBe(true);
      cleanup();
    }
  });

  it("do not show while a tour runs", () => {
    renderGuide(["nest"]);
    expect(guide.introOpen("nest")).toBe(true);
    act(() => guide.startTour());
    expect(guide.introOpen("nest")).toBe(false);
  });

  it("use the Mac points only for settings on a Mac", () => {
    const third = (mac: boolean) => introPoints(intros.settings, mac)[2];
    // The test page runs as Linux, which starts the Hub when you sign in.
    expect(third(false)).toBe("Start the Hub when you sign in, and see every Tessivar app installed on this computer.");
    expect(third(true)).toBe("Open the Hub at login, and see every Tessivar app installed on this computer.");
    expect(introPoints(intros.usage, true)).toBe(intros.usage.points);
    expect(Object.keys(intros)).toHaveLength(10);
    expect(Object.values(intros).filter((e) => e.macPoints)).toHaveLength(1);
    expect(intros.models.tip).toBe('Not sure which model? On this computer, pick one marked "Fits your GPU".');
  });
});

describe("the hub tour", () => {
  it("walks by keys: ArrowLeft stays at the first, Enter on the last ends", () => {
    renderGuide([]);
    expect(key("ArrowRight")).toBe(false); // no tour: keys pass
    act(() => guide.startTour());
    expect(guide.tourStep).toBe(0);
    expect(key("ArrowLeft")).toBe(true);
    expect(guide.tourStep).toBe(0);
    expect(key("ArrowRight")).toBe(true);
    expect(key("Enter")).toBe(true);
    expect(guide.tourStep).toBe(2);
    expect(key("ArrowLeft")).toBe(true);
    expect(guide.tourStep).toBe(1);
    expect(key("a")).toBe(false);
    act(() => guide.setTourStep(99));
    expect(guide.tourStep).toBe(8);
    act(() => guide.setTourStep(-4));
    expect(guide.tourStep).toBe(0);
    act(() => guide.setTourStep(8));
    expect(key("Enter")).toBe(true);
    expect(guide.tourStep).toBeNull();
    expect(localStorage.getItem("hub.guide.tour.v1")).toBe("done");
  });

  it("ending it by any means marks the nine tour screens seen, not the nest", () => {
    const ends: Array<() => void> = [
      () => key("Escape"),
      () => fireEvent.click(screen.getByLabelText("Close the tour")),
      () => fireEvent.click(screen.getByTestId("tour-veil")),
    ];
    for (const end of ends) {
      localStorage.clear();
      renderGuide([]);
      act(() => guide.startTour());
      end();
      expect(guide.tourStep).toBeNull();
      expect(new Set(seenStored())).toEqual(new Set(tourOrder));
      expect(guide.introOpen("nest")).toBe(true);
      expect(guide.introOpen("models")).toBe(false);
      cleanup();
    }
  });

  it("shows each step's sivar, label and intro, with dots, Back and Next", () => {
    renderGuide([]);
    act(() => guide.startTour());
    expect(screen.getByText("Hub tour · 1 of 9")).toBeTruthy();
    expect(screen.getByTitle("Close the tour (Esc)")).toBeTruthy();
    expect(screen.getByAltText("Wembo").getAttribute("src")).toBe("/sivars/wembo.png");
    expect(screen.getByText("All apps").style.color).toBe("rgb(255, 181, 71)");
    expect(screen.queryByText("Back")).toBeNull();
    const dots = tourOrder.map((id) => screen.getByLabelText(`Go to ${labels[id]}`));
    expect(dots[0].style.width).toBe("20px");
    expect(dots[1].style.width).toBe("");
    fireEvent.click(dots[5]);
    expect(guide.tourStep).toBe(5);
    fireEvent.click(screen.getByText("Back"));
    expect(guide.tourStep).toBe(4);
    fireEvent.click(screen.getByText("Next"));
    expect(guide.tourStep).toBe(5);
    act(() => guide.setTourStep(8));
    fireEvent.click(screen.getByText("Start using the Hub"));
    expect(guide.tourStep).toBeNull();
  });
});

describe("films", () => {
  it("read 30 sec and 1 min, from the media address", () => {
    expect(filmLength(films.whatIsHub.seconds)).toBe("30 sec");
    expect(filmLength(films.firstMinutes.seconds)).toBe("1 min");
    expect(filmLength(59)).toBe("59 sec");
    expect(filmLength(90)).toBe("2 min");
    expect(mediaBase).toBe("http://127.0.0.1:9/media/hub/explainers/v1");
    expect(filmVideo(films.firstMinutes)).toBe(`${mediaBase}/tessivar-hub-first-five-minutes-en.mp4`);
  });

  it("a player shows its poster until pressed, then plays inline", () => {
    const { container } = render(<FilmPlayer film={films.whatIsHub} />);
    expect(container.querySelector("video")).toBeNull();
    expect(screen.getByText("What is Tessivar Hub? · 30 sec")).toBeTruthy();
    fireEvent.click(screen.getByLabelText("Play: What is Tessivar Hub?"));
    const video = container.querySelector("video")!;
    expect(video.getAttribute("src")).toBe(`${mediaBase}/tessivar-hub-what-is-hub-en.mp4`);
    expect(video.controls).toBe(true);
    expect(video.autoplay).toBe(true);
  });

  it("a film button opens the overlay; Escape, the close button or a click outside close it", () => {
    render(<FilmButton film={films.firstMinutes} label="Watch" />);
    const opener = screen.getByText(/Watch · 1 min/);
    const closers: Array<() => void> = [
      () => key("Escape"),
      () => fireEvent.click(screen.getByLabelText("Close video")),
      () => fireEvent.click(document.querySelector(".film-overlay")!),
    ];
    for (const close of closers) {
      fireEvent.click(opener);
      expect(document.querySelector(".film-overlay video")).not.toBeNull();
      fireEvent.click(document.querySelector(".film-overlay video")!);
      expect(document.querySelector(".film-overlay")).not.toBeNull();
      close();
      expect(document.querySelector(".film-overlay")).toBeNull();
    }
  });
});
