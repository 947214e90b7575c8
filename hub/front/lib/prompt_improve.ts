// Prompt improvement: rewrites what the user typed into a clearer request
// (or cleans up a dictated one) through the engine's one chat stream, and
// cleans every partial and final answer of the model's wrappings.
import { EngineError } from "./errors";
import { splitReasoning } from "./reasoning";
import type { ChatRequest } from "./streams";

export type PromptKind = "code" | "app" | "image" | "video" | "general" | "dictation";

export interface ImproveRequest {
  text: string;
  kind: PromptKind;
  context?: string;
  signal?: AbortSignal;
  onDelta?: (text: string) => void;
}

// What improving needs of the engine client.
export interface ChatStream {
  chat(request: ChatRequest): Promise<string>;
}

export const improveLimit = 12_000;
const contextLimit = 2_000;

const improvementText = [
  "You improve a request that a user is about to send to an AI. Rewrite it so the receiver understands exactly what the user wants.",
  "",
  "Rules:",
  "- Keep the user's intent and scope. Do not add features, technologies, versions, files, steps or requirements the user did not ask for.",
  '- Do not guess causes or list things to check; the receiver investigates. When a problem is vague ("X is broken"), ask what goes wrong instead.',
  "- Keep names, paths, code, commands, version numbers, links and error messages exactly as the user wrote them.",
  "- Make the implicit explicit: the goal, the specifics the user gave, and constraints they mentioned.",
  "- If something important is unclear, do not guess. Add it at the end as one or two short questions for the receiver to ask the user first.",
  "- Stay short. A request that is already clear stays almost unchanged. Never pad it.",
  '- Write it as the user speaking ("I want…", "Fix…"), not as a description of the user.',
  "- Plain text only: short dashes for lists, no bold, no headings, no tables.",
  "- Reply with the improved request only: no preface, no quotes, no explanation of your changes.",
].join("\n");

const cleanUpText = [
  "You clean up text that a user dictated by voice. It is a speech-to-text transcript of what they are about to send to an AI.",
  "",
  "Rules:",
  "- Remove filler words, hesitations and false starts (um, uh, you know, like, ıı, şey, yani when it is only filler).",
  '- Apply the speaker\'s own corrections and drop what they corrected: "make it red, no wait, blue" becomes "make it blue"; "kırmızı yap, yok mavi olsun" becomes "mavi yap".',
  "- Fix obvious speech-to-text mistakes only when the meaning is certain; keep names, paths, numbers, versions and code names exactly, using the spelling from the term list when there is one.",
  "- Keep the user's language, intent, order and level of detail. Do not add, explain, answer or improve the request.",
  "- If the speaker clearly listed several things, use a short dash list; otherwise plain sentences with normal punctuation.",
  "- Reply with the cleaned text only: no preface, no quotes.",
].join("\n");

const generalNote = "Write in the language the user wrote in. Never translate.";
const receiverNotes: Partial<Record<PromptKind, string>> = {
  code: "The receiver is a coding agent working in the user's project. Write in the language the user wrote in. Never translate. Start with one sentence that states the goal. Add a few short bullet points only when there are several specifics. End with one line, in the user's language, that says when the task is done, based only on what the user asked for. If the user only says something is broken without saying how, do not list checks; end with a question asking what exactly goes wrong.",
  app: "The receiver builds a small web app from this description. Write in the language the user wrote in. Never translate. Describe what the app is for, the main screens (only the essentials, at most four unless the user listed more) and what the user can do on each, and the data it keeps. Add no extra features such as budgets, accounts or reports unless the user asked. Mention look and feel only if the user did. Do not pick a framework or technology; the builder decides.",
  image: "The receiver is an image generation model. Write one descriptive paragraph in English, because image models follow English best: the subject, setting, style, lighting, composition, colors and mood. Keep every detail the user gave; fill in only what makes the picture clearer, never a different subject. No lists, no negative prompts unless the user wrote them.",
  video: "The receiver is a video generation model. Write one descriptive paragraph in English, because video models follow English best: the subject, the action and how it moves, the camera (angle and motion), setting, style, lighting and mood. Keep every detail the user gave; never change the subject. No lists.",
};

const englishWords = new Set(
  "the a an to in of and for with is it this that on from my when add fix make please should can use create update remove change build write show get not all new".split(" "),
);
const turkishWords = new Set(
  "ve bir bu şu da de ile için icin var yok ama gibi daha çok cok olsun olarak mi mı ne ben bana beni yap ekle düzelt duzelt istiyorum lazım lazim gerek nasıl nasil neden sonra önce once kadar her hiç hic değil degil sil kaldır kaldir değiştir degistir oluştur olustur göster goster çalışmıyor calismiyor bozuk".split(
    " ",
  ),
);

// "English", "Turkish", or null when the text does not tell.
export function guessLanguage(text: string): "English" | "Turkish" | null {
  const words = text.toLowerCase().match(/\p{L}+/gu) ?? [];
  let english = 0;
  let turkish = 0;
  for (const word of words) {
    if (englishWords.has(word)) english += 1;
    if (turkishWords.has(word)) turkish += 1;
  }
  if (/[çğıöşü]/i.test(text)) turkish += 2;
  if (english > 0 && english > turkish) return "English";
  if (turkish > 0 && turkish > english) return "Turkish";
  return null;
}

export function improveSystemMessage(text: string, kind: PromptKind, context?: string): string {
  let message = kind === "dictation" ? cleanUpText : improvementText;
  message += `\n\n${receiverNotes[kind] ?? generalNote}`;
  const known = (context ?? "").trim();
  if (known !== "") {
    message +=
      "\n\nWhat the app knows about the user's situation (use it only to make the request specific; never describe it back):\n" +
      known.slice(0, contextLimit);
  }
  const language = kind === "image" || kind === "video" ? null : guessLanguage(text);
  if (language) {
    message += `\n\nThe request is written in ${language}. Write the improved request entirely in ${language}, including any closing line. This note is for you only: never mention the language in your answer.`;
  }
  return message;
}

const fenced = /^```[a-z]*\n([\s\S]*)\n```$/;
// "İ" has no simple case fold to "i", so it is named.
const preface = /^(here's|here is|below is|improved|rewritten|enhanced|cleaned|[iİ][şs]te)[^\n]{0,80}?:[^\S\n]*\n\s*/i;

// The model's answer without reasoning, a whole-text fence, a preface or quotes.
export function cleanAnswer(answer: string): string {
  let text = splitReasoning(answer).answer.trim();
  const fence = fenced.exec(text);
  if (fence) text = fence[1].trim();
  text = text.replace(preface, "");
  if (text.length >= 2 && ((text.startsWith('"') && text.endsWith('"')) || (text.startsWith("“") && text.endsWith("”"))))
    text = text.slice(1, -1).trim();
  return text;
}

export async function enhancePrompt(client: ChatStream, request: ImproveRequest): Promise<string> {
  const text = request.text.trim();
  if (text === "") throw new EngineError(400, "empty_prompt", "Write something first, then improve it.");
  if (text.length > improveLimit) throw new EngineError(400, "prompt_too_long", "This text is too long to improve.");
  const lead = request.kind === "dictation" ? "Clean up this dictated text:" : "Improve this request:";
  const onDelta = request.onDelta;
  const answer = await client.chat({
    messages: [
      { role: "system", content: improveSystemMessage(text, request.kind, request.context) },
      { role: "user", content: `${lead}\n\n${text}` },
    ],
    temperature: 0.3,
    maxTokens: 1_200,
    thinking: false,
    signal: request.signal,
    onDelta: onDelta ? (partial) => onDelta(cleanAnswer(partial)) : undefined,
  });
  const cleaned = cleanAnswer(answer);
  if (cleaned === "") throw new EngineError(502, "empty_result", "The model returned nothing. Try again.");
  return cleaned;
}
