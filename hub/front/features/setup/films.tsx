// The maker's two explainer films: behind a poster in place, or playing in
// an overlay over the whole window.
import { Play, X } from "lucide-react";
import { useEffect, useState } from "react";
import { createPortal } from "react-dom";
import { Button, type ButtonVariant } from "@/ui/button";
import { Icon } from "@/ui/icon";
import "./guide.css";

declare global {
  // The maker's media address, a setting of the build.
  const __TESSIVAR_MEDIA_URL__: string;
}

export interface Film {
  key: string;
  title: string;
  seconds: number;
}

export const films = {
  whatIsHub: { key: "what-is-hub", title: "What is Tessivar Hub?", seconds: 30 },
  firstMinutes: { key: "first-five-minutes", title: "Your first five minutes", seconds: 70 },
} satisfies Record<string, Film>;

export const mediaBase = `${__TESSIVAR_MEDIA_URL__}/media/hub/explainers/v1`;
export const filmVideo = (film: Film) => `${mediaBase}/tessivar-hub-${film.key}-en.mp4`;
export const filmPoster = (film: Film) => `${mediaBase}/tessivar-hub-${film.key}-en-poster.jpg`;

export function filmLength(seconds: number): string {
  return seconds < 60 ? `${seconds} sec` : `${Math.round(seconds / 60)} min`;
}

export function FilmPlayer({ film, autoPlay = false }: { film: Film; autoPlay?: boolean }) {
  const [started, setStarted] = useState(autoPlay);
  if (started) {
    return (
      <div className="film-player">
        <video src={filmVideo(film)} poster={filmPoster(film)} controls autoPlay playsInline />
      </div>
    );
  }
  return (
    <button type="button" className="film-player film-cover" aria-label={`Play: ${film.title}`} onClick={() => setStarted(true)}>
      <img src={filmPoster(film)} alt="" draggable={false} />
      <span className="film-veil" aria-hidden="true" />
      <span className="film-play" aria-hidden="true">
        <Icon icon={Play} size={26} fill="currentColor" />
      </span>
      <span className="film-caption">
        {film.title} · {filmLength(film.seconds)}
      </span>
    </button>
  );
}

export interface FilmButtonProps {
  film: Film;
  label: string;
  look?: ButtonVariant;
}

export function FilmButton({ film, label, look = "secondary" }: FilmButtonProps) {
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") setOpen(false);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open]);
  return (
    <>
      <Button variant={look} size="sm" onClick={() => setOpen(true)}>
        <Icon icon={Play} size={15} />
        {label} · {filmLength(film.seconds)}
      </Button>
      {open &&
        createPortal(
          <div className="film-overlay" onClick={(event) => event.target === event.currentTarget && setOpen(false)}>
            <div className="film-frame">
              <button type="button" className="film-close" aria-label="Close video" onClick={() => setOpen(false)}>
                <Icon icon={X} size={18} />
              </button>
              <FilmPlayer film={film} autoPlay />
            </div>
          </div>,
          document.body,
        )}
    </>
  );
}
