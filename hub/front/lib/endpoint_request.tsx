// The endpoint request form: a modal that asks the maker to approve one
// address for the account. The endpoints panel and the setup both open it;
// the reply (the access answer) goes back to the opener.
import { X } from "lucide-react";
import { useId, useRef, useState } from "react";
import { Button } from "@/ui/button";
import { Field } from "@/ui/field";
import { Icon } from "@/ui/icon";
import { Modal } from "@/ui/modal";
import { Select } from "@/ui/select";
import type { EngineClient, Reply } from "./engine_client";
import {
  addressHelp,
  addressOk,
  type BedrockAddress,
  bedrockAddress,
  bedrockOf,
  checkAddress,
  openaiAddress,
  presetById,
  presets,
  providerOf,
  regionOptionText,
  regions,
  type RequestDraft,
  requestBody,
  requestLimits,
  requestReady,
  useCaseCounter,
} from "./endpoints";
import { failureMessage } from "./errors";
import "./endpoint_request.css";

// The region of a Bedrock address, for the request form and the endpoint
// editor alike: a pick rewrites the address for that region.
export function BedrockRegionField({ bedrock, onAddress }: { bedrock: BedrockAddress; onAddress: (address: string) => void }) {
  return (
    <Field label="Region">
      <Select
        label="Region"
        placeholder="Pick a region"
        value={bedrock.region}
        options={regions.map((r) => ({ value: r.id, label: regionOptionText(r), text: r.label }))}
        onChange={(region) => onAddress(bedrockAddress(bedrock.kind, region))}
      />
    </Field>
  );
}

export const requestTexts = {
  title: "Request an endpoint",
  intro:
    "Custom endpoints let Tessivar agents run on any model you connect, including models without safety filters. Agents can write files, run commands and use tools, so we review each address first. Approval covers only this address: to use another one later, send another request. We email you when it is reviewed.",
  acceptableUse:
    "I will not use Tessivar agents with my endpoint to create malware, attack systems I do not own, harass people, or produce illegal or harmful content.",
  responsibility: "I am responsible for my provider's terms, my API key and the costs of every request. My key stays on this computer.",
  review: "Tessivar may review this request and revoke access at any time if the endpoint is misused.",
  useCasePlaceholder: "What will you build with Tessivar, and why do you need your own endpoint?",
  modelsPlaceholder: "For example Llama 3.1 70B, GPT-4.1",
} as const;

export interface EndpointRequestFormProps {
  client: EngineClient | null;
  // the address the form opens with; the OpenAI preset's when not given
  address?: string | null;
  accountEmail?: string | null;
  onClose(): void;
  onSent(access: Reply): void;
}

// Mounted for each opening, so every opening starts afresh.
export function EndpointRequestForm({ client, address, accountEmail, onClose, onSent }: EndpointRequestFormProps) {
  const titleId = useId();
  const [draft, setDraft] = useState<RequestDraft>(() => ({
    baseUrl: address || openaiAddress,
    contactEmail: accountEmail ?? "",
    fullName: "",
    company: "",
    useCase: "",
    models: "",
    acceptableUse: false,
    responsibility: false,
    review: false,
  }));
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const addressField = useRef<HTMLInputElement>(null);
  const set = <K extends keyof RequestDraft>(key: K, value: RequestDraft[K]) => setDraft((d) => ({ ...d, [key]: value }));

  const provider = providerOf(draft.baseUrl);
  const bedrock = bedrockOf(draft.baseUrl);
  const check = checkAddress(draft.baseUrl);

  const pickProvider = (id: string) => {
    const picked = presetById.get(id);
    if (!picked) return;
    if (picked.id === "other") set("baseUrl", provider.id === "other" ? draft.baseUrl : "");
    else set("baseUrl", picked.baseUrl);
  };

  const send = async () => {
    if (!client || !requestReady(draft) || sending) return;
    setSending(true);
    setError(null);
    try {
      const reply = await client.llm.requestAccess(requestBody(draft));
      onSent(reply);
    } catch (failure) {
      setError(failureMessage(failure));
    } finally {
      setSending(false);
    }
  };

  const checkbox = (key: "acceptableUse" | "responsibility" | "review") => (
    <label className="field-check">
      <input type="checkbox" checked={draft[key]} onChange={(event) => set(key, event.target.checked)} />
      <span>{requestTexts[key]}</span>
    </label>
  );

  return (
    <Modal labelledBy={titleId} width={580} backdrop="blur" onDismiss={sending ? undefined : onClose} className="endpoint-request" initialFocus={addressField}>
      <div className="endpoint-request-body">
        <div className="endpoint-request-head">
          <h2 id={titleId}>{requestTexts.title}</h2>
          <button type="button" className="endpoint-request-close" aria-label="Close" onClick={onClose}>
            <Icon icon={X} size={18} />
          </button>
        </div>
        <p className="endpoint-request-intro">{requestTexts.intro}</p>
        <Field label="Provider">
          <Select
            label="Provider"
            value={provider.id}
            options={presets.map((p) => ({ value: p.id, label: p.label, text: p.label }))}
            onChange={pickProvider}
          />
        </Field>
        <Field label="Address">
          <input
            ref={addressField}
            className="field-input mono"
            value={draft.baseUrl}
            placeholder="https://api.example.com/v1"
            spellCheck={false}
            onChange={(event) => set("baseUrl", event.target.value)}
          />
        </Field>
        {bedrock && <BedrockRegionField bedrock={bedrock} onAddress={(address) => set("baseUrl", address)} />}
        {check ? <p className="endpoint-check-error">{check}</p> : addressOk(draft.baseUrl) && <p className="endpoint-help">{addressHelp(provider)}</p>}
        <Field label="Full name">
          <input className="field-input" maxLength={requestLimits.fullName} value={draft.fullName} onChange={(e) => set("fullName", e.target.value)} />
        </Field>
        <Field label="Contact email">
          <input
            className="field-input"
            type="email"
            maxLength={requestLimits.contactEmail}
            value={draft.contactEmail}
            onChange={(e) => set("contactEmail", e.target.value)}
          />
        </Field>
        <Field label="Company or project (optional)">
          <input className="field-input" maxLength={requestLimits.company} value={draft.company} onChange={(e) => set("company", e.target.value)} />
        </Field>
        <Field label="Use case" note={<span className="endpoint-counter">{useCaseCounter(draft.useCase)}</span>}>
          <textarea
            className="field-input"
            maxLength={requestLimits.useCase}
            placeholder={requestTexts.useCasePlaceholder}
            value={draft.useCase}
            onChange={(e) => set("useCase", e.target.value)}
          />
        </Field>
        <Field label="Models you plan to use (optional)">
          <input
            className="field-input"
            maxLength={requestLimits.models}
            placeholder={requestTexts.modelsPlaceholder}
            value={draft.models}
            onChange={(e) => set("models", e.target.value)}
          />
        </Field>
        <div className="endpoint-request-checks">
          {checkbox("acceptableUse")}
          {checkbox("responsibility")}
          {checkbox("review")}
        </div>
        {error && <p className="endpoint-error">{error}</p>}
        <div className="endpoint-request-buttons">
          <Button variant="secondary" onClick={onClose}>
            Cancel
          </Button>
          <Button disabled={!client || sending || !requestReady(draft)} onClick={() => void send()}>
            {sending ? "Sending" : "Send request"}
          </Button>
        </div>
      </div>
    </Modal>
  );
}
