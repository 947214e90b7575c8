// The page's fixed media paths: every voice recording in both languages,
// each of Tovin's clips with its still, and the five mascot pictures. The
// build refuses an export that lacks one (the app scheme would quietly
// answer a missing file with the page document).
import { clipPath, clipStates, sivarList, sivarPicture, stillPath } from "../../ui/sivars.ts";
import { unsaidRecordings, voiceLines, voicePath, type VoiceLanguage } from "./voice_lines.ts";

const languages: VoiceLanguage[] = ["en", "tr"];

export function fixedMediaPaths(): string[] {
  const keys = [...voiceLines.map((line) => line.key), ...unsaidRecordings];
  return [
    ...languages.flatMap((language) => keys.map((key) => voicePath(language, key))),
    ...clipStates.flatMap((state) => [clipPath(state), stillPath(state)]),
    ...sivarList.map((sivar) => sivarPicture(sivar.id)),
  ];
}

// The fixed paths that `has` (given an export path) does not find.
export function missingMedia(has: (path: string) => boolean): string[] {
  return fixedMediaPaths().filter((path) => !has(path));
}
