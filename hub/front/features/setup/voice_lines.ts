// Tovin's spoken lines and the setup's FAQ. The lines are kept as JSON so
// the recipe that records them (media/make-media.mjs) reads the same texts.
import table from "./voice_lines.json" with { type: "json" };

export type VoiceLanguage = "en" | "tr";

export interface VoiceLine {
  key: string;
  en: string;
  tr: string;
  ms: Record<VoiceLanguage, number>;
}

export const voiceLines: VoiceLine[] = table;
export const voiceLineByKey: ReadonlyMap<string, VoiceLine> = new Map(voiceLines.map((line) => [line.key, line]));

export const voicePath = (language: VoiceLanguage, key: string) => `/setup/voice/${language}/${key}.ogg`;

// Two recordings of the export that no line of the setup says.
export const unsaidRecordings = ["models-soon", "wait-signin"] as const;

export interface FaqEntry {
  id: string;
  en: string;
  tr: string;
}

// In this order; the id is the key of the line that answers it.
export const faq: FaqEntry[] = [
  { id: "faq-slow", en: "Why does it take so long?", tr: "Neden bu kadar uzun sürüyor?" },
  { id: "faq-free", en: "Is it free?", tr: "Ücretsiz mi?" },
  { id: "faq-files", en: "Where are the files stored?", tr: "Dosyalar nerede duruyor?" },
  { id: "faq-offline", en: "Can I use it offline?", tr: "İnternetsiz çalışır mı?" },
  { id: "faq-engine", en: "What is the Engine?", tr: "Engine nedir?" },
];
