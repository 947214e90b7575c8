// "Ask Tovin" under the setup's steps: the FAQ buttons, each saying its
// line, and for a signed-in user a question to the help service.
import { ArrowUp, Loader2 } from "lucide-react";
import { Icon } from "@/ui/icon";
import { textsFor } from "./setup_texts";
import { faq, type VoiceLanguage } from "./voice_lines";

export const questionLimit = 1000;

export interface AskPanelProps {
  language: VoiceLanguage;
  signedIn: boolean;
  asking: boolean;
  question: string;
  setQuestion(text: string): void;
  onAsk(): void;
  onFaq(id: string): void;
}

export function AskPanel({ language, signedIn, asking, question, setQuestion, onAsk, onFaq }: AskPanelProps) {
  const { t } = textsFor(language);
  const blank = question.trim() === "";
  return (
    <section className="setup-ask" aria-label={t("ask")}>
      <h3>{t("ask")}</h3>
      <div className="setup-faq">
        {faq.map((entry) => (
          <button key={entry.id} type="button" className="setup-chip" onClick={() => onFaq(entry.id)}>
            {entry[language]}
          </button>
        ))}
      </div>
      {signedIn ? (
        <div className="setup-ask-line">
          <input
            className="field-input"
            maxLength={questionLimit}
            placeholder={t("askPlaceholder")}
            value={question}
            onChange={(event) => setQuestion(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === "Enter") {
                event.preventDefault();
                onAsk();
              }
            }}
          />
          <button type="button" className="setup-send" aria-label={t("ask")} disabled={asking || blank} onClick={onAsk}>
            <Icon icon={asking ? Loader2 : ArrowUp} size={16} className={asking ? "setup-spin" : undefined} />
          </button>
        </div>
      ) : (
        <p className="setup-muted">{t("askSignIn")}</p>
      )}
    </section>
  );
}
