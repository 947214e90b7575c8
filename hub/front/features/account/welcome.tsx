// The free-credits welcome: once per user on this computer, while the
// welcome grant is under 30 days old. The hosted models are read once a run
// for its examples; any way of closing it keeps it closed for that user.
import { Coins, X } from "lucide-react";
import { useEffect, useId, useRef, useState } from "react";
import { useEngine } from "@/lib/engine_state";
import { Button } from "@/ui/button";
import { formatCount, formatCredits } from "@/ui/format";
import { Icon } from "@/ui/icon";
import { Modal } from "@/ui/modal";
import { welcomeCreditsSeenKey, writeText } from "@/ui/storage";
import { hostedModels, type WelcomeModel, welcomeDue, welcomeExamples, welcomeGrant } from "./account";
import "./account.css";

export interface CreditsWelcomeProps {
  // hidden while the setup flow is on screen
  setupOpen: boolean;
  // makes `choice` the hub chat's model choice
  chooseModel: (choice: string) => void;
  openChat: () => void;
  now?: () => number;
}

const longDate = new Intl.DateTimeFormat("en-US", { month: "long", day: "numeric", year: "numeric" });

export function CreditsWelcome({ setupOpen, chooseModel, openChat, now = Date.now }: CreditsWelcomeProps) {
  const engine = useEngine();
  const titleId = useId();
  const [models, setModels] = useState<WelcomeModel[] | null>(null);
  const [closed, setClosed] = useState(false);
  const reading = useRef(false);
  const grant = welcomeGrant(engine.account);
  const due = welcomeDue(grant, now());
  const client = engine.client;

  useEffect(() => {
    if (!due || engine.phase !== "ready" || !client || reading.current) return;
    reading.current = true;
    client.llm.choices().then(
      (choices) => setModels(hostedModels(choices)),
      () => setModels([]),
    );
  }, [due, engine.phase, client]);

  if (!due || models === null || closed || setupOpen) return null;

  const { chat, agents } = welcomeExamples(grant.amount, models);
  const close = () => {
    writeText(welcomeCreditsSeenKey(grant.sub), "1");
    setClosed(true);
  };
  const tryChat = (choice: string) => {
    chooseModel(choice);
    close();
    openChat();
  };
  const estimated = (chat?.messages ?? null) !== null || (agents?.messages ?? null) !== null;

  return (
    <Modal labelledBy={titleId} width={420} onDismiss={close}>
      <div className="welcome">
        <button type="button" className="welcome-close" aria-label="Close" title="Close" onClick={close}>
          <Icon icon={X} size={17} />
        </button>
        <span className="welcome-mark" aria-hidden="true">
          <Icon icon={Coins} size={26} />
        </span>
        <h2 id={titleId} className="welcome-title display">
          {`${formatCredits(grant.amount)} free credits are yours`}
        </h2>
        <p className="welcome-text">
          Use them with Tessivar Models, the cloud models you can pick in any Tessivar app. Nothing to set up.
        </p>
        {estimated && (
          <div className="welcome-estimate">
            {chat && chat.messages !== null && (
              <span>{`About ${formatCount(chat.messages)} messages with ${chat.model.name}`}</span>
            )}
            {agents && agents.messages !== null && (
              <span>{`or about ${formatCount(agents.messages)} messages with ${agents.model.name}`}</span>
            )}
          </div>
        )}
        {grant.expiresAt !== null && (
          <p className="welcome-valid">{`Valid until ${longDate.format(grant.expiresAt)}. See them any time in Usage.`}</p>
        )}
        <div className="welcome-buttons">
          <Button variant="secondary" onClick={close}>
            Later
          </Button>
          {chat && <Button onClick={() => tryChat(chat.model.choice)}>{`Try ${chat.model.name}`}</Button>}
        </div>
      </div>
    </Modal>
  );
}
