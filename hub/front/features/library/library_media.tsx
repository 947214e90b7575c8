// What a library item shows of itself: the waveform, the card's picture
// area (a hover-played video that loads nothing before, a lazy picture, a
// voice text over its waveform, or the kind's icon) and the cloud marks.
import { AppWindow, Box, Cloud, CloudOff, File, Film, Image, Mic, Palette, PenTool, Video } from "lucide-react";
import { type ReactNode, useRef } from "react";
import type { Reply } from "@/lib/engine_http";
import { Icon, type LucideIcon } from "@/ui/icon";
import { barHeight, cloudIssueText, mediaLabel, playable, waveformBars } from "./library_text";

export type MediaUrl = (path: unknown) => string | undefined;

const kindIcons: Record<string, LucideIcon> = {
  image: Image,
  video: Video,
  brand: Palette,
  design: PenTool,
  model: Box,
  motion: Film,
  voice: Mic,
  app: AppWindow,
  file: File,
};

export function Waveform({ peaks, bars }: { peaks: unknown; bars: number }) {
  return (
    <div className="library-wave" aria-hidden="true">
      {waveformBars(peaks, bars).map((peak, i) => (
        <span key={i} style={{ height: barHeight(peak) }} />
      ))}
    </div>
  );
}

export function Thumbnail({ item, media, whole = false }: { item: Reply; media: MediaUrl; whole?: boolean }): ReactNode {
  const preview = media(item.previewUrl);
  if (item.kind === "voice") {
    const text = typeof item.meta?.text === "string" && item.meta.text !== "" ? item.meta.text : String(item.title ?? "");
    return (
      <div className="library-voice">
        <p className="library-voice-text">{text}</p>
        <Waveform peaks={item.meta?.peaks} bars={32} />
      </div>
    );
  }
  if (preview) {
    const padded = whole || item.kind === "brand" || item.kind === "app";
    return (
      <img
        className={`library-picture${padded ? " whole" : ""}${item.kind === "brand" || item.kind === "app" ? " on-primary" : ""}`}
        src={preview}
        alt=""
        loading="lazy"
        decoding="async"
        draggable={false}
      />
    );
  }
  return (
    <div className="library-kind-icon">
      <Icon icon={kindIcons[String(item.kind)] ?? File} size={30} />
    </div>
  );
}

// The preview as the video's poster is a lazy picture under it: a poster
// attribute would load even off screen, and the video itself loads nothing
// until the pointer rests on the card.
function CardVideo({ item, media }: { item: Reply; media: MediaUrl }) {
  const video = useRef<HTMLVideoElement>(null);
  const poster = media(item.previewUrl);
  return (
    <div
      className="library-card-video"
      // a preview that cannot play keeps its first frame
      onMouseEnter={() => void video.current?.play().catch(() => {})}
      onMouseLeave={() => video.current?.pause()}
    >
      {poster && <img className="library-picture" src={poster} alt="" loading="lazy" decoding="async" draggable={false} />}
      <video ref={video} className="library-picture" src={media(item.fileUrl)} muted loop playsInline preload="none" />
    </div>
  );
}

export function CloudMark({ item }: { item: Reply }) {
  if (item.backedUp === true)
    return (
      <span className="library-cloud" title="Backed up" role="img" aria-label="Backed up">
        <Icon icon={Cloud} size={14} />
      </span>
    );
  const issue = cloudIssueText(item);
  if (!issue || item.cloudIssue === "waiting") return null;
  const title = `Not backed up. ${issue}`;
  return (
    <span className={`library-cloud${item.cloudIssue === "failed" ? " warning" : " muted"}`} title={title} role="img" aria-label={title}>
      <Icon icon={CloudOff} size={14} />
    </span>
  );
}

export function CardPicture({ item, media }: { item: Reply; media: MediaUrl }) {
  const label = mediaLabel(item);
  return (
    <div className="library-card-picture">
      {playable(item) ? <CardVideo item={item} media={media} /> : <Thumbnail item={item} media={media} />}
      {label && <span className="library-media-label">{label}</span>}
      <CloudMark item={item} />
    </div>
  );
}
