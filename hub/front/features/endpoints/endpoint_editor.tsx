// The editor of one saved endpoint in five steps: where (an approved
// endpoint, or a provider with its address, format and region), the key,
// the model (with Check connection), effort and context, then Save.
import { ChevronDown, X } from "lucide-react";
import { useState } from "react";
import {
  addressHelp,
  approvedEndpoints,
  bedrockOf,
  checkAddress,
  contextLabel,
  contextWindows,
  displayLabel,
  effortLabel,
  effortsFor,
  type Preset,
  presetHelp,
  presets,
  type Protocol,
  providerOf,
  shownEffort,
} from "@/lib/endpoints";
import { BedrockRegionField } from "@/lib/endpoint_request";
import type { Reply } from "@/lib/engine_client";
import { Button } from "@/ui/button";
import { Field } from "@/ui/field";
import { Icon } from "@/ui/icon";
import { ProviderMark } from "@/ui/provider_mark";
import { SegmentedChoice } from "@/ui/segmented_choice";
import { Select } from "@/ui/select";
import { Note, SmallButton } from "@/ui/settings_layout";

export interface EditorForm {
  address: string;
  providerId: string;
  format: Protocol;
  key: string;
  model: string;
  context: number;
  effort: string;
}

export const listedModelsShown = 60;

export function protocolOf(form: EditorForm): Protocol {
  const preset = presets.find((p) => p.id === form.providerId);
  return preset?.protocol ?? form.format;
}

export function ProviderGrid({ current, onPick }: { current: string; onPick: (preset: Preset) => void }) {
  return (
    <div className="endpoint-provider-grid">
      {presets.map((preset) => (
        <button key={preset.id} type="button" className="endpoint-tile" aria-pressed={preset.id === current} onClick={() => onPick(preset)}>
          {preset.icon ? <ProviderMark icon={preset.icon} label={preset.label} size={18} /> : <span className="endpoint-tile-blank" />}
          <span>{preset.short}</span>
        </button>
      ))}
    </div>
  );
}

export function ApprovedPicker({ access, current, onPick }: { access: Reply | null; current: string; onPick: (baseUrl: string) => void }) {
  const approved = approvedEndpoints(access);
  if (approved.length === 0) return <Note>No endpoint is approved yet. Requests waiting for review are listed below.</Note>;
  return (
    <div className="endpoint-approved-grid">
      {approved.map((endpoint) => {
        const provider = providerOf(endpoint.baseUrl);
        return (
          <button
            key={endpoint.id || endpoint.baseUrl}
            type="button"
            className="endpoint-tile wide"
            aria-pressed={endpoint.baseUrl === current}
            onClick={() => onPick(endpoint.baseUrl)}
          >
            {provider.icon ? <ProviderMark icon={provider.icon} label={provider.label} size={18} /> : <span className="endpoint-tile-blank" />}
            <span className="endpoint-tile-text">
              <span>{displayLabel(endpoint.baseUrl)}</span>
              <span className="mono endpoint-tile-address">{endpoint.baseUrl}</span>
            </span>
          </button>
        );
      })}
    </div>
  );
}

export interface EditorProps {
  title: string;
  form: EditorForm;
  setForm: (change: Partial<EditorForm>, clearModels?: boolean) => void;
  perAddress: boolean;
  access: Reply | null;
  keySaved: "entry" | "origin" | null;
  savedNotApproved: string | null;
  models: string[] | null;
  busy: string | null;
  error: string | null;
  saved: boolean;
  saveLabel: string;
  onClose: (() => void) | null;
  onRequest: () => void;
  onCheck: () => void;
  onSave: () => void;
}

export function EndpointEditor(props: EditorProps) {
  const { form, setForm, perAddress, access, models, busy } = props;
  const [more, setMore] = useState(false);
  const provider = providerOf(form.address);
  const bedrock = bedrockOf(form.address);
  const protocol = protocolOf(form);
  const check = checkAddress(form.address);
  const isOther = form.providerId === "other";
  const isBedrock = bedrock !== null;
  const effort = shownEffort(form.effort, protocol);
  const effortText = effort ? effortLabel(effort).toLowerCase() : "default";

  const pickPreset = (preset: Preset) => {
    if (preset.id === "other") setForm({ providerId: "other", address: provider.id === "other" ? form.address : "" }, true);
    else setForm({ providerId: preset.id, address: preset.baseUrl }, true);
  };

  return (
    <div className="endpoint-editor">
      <div className="endpoint-editor-head">
        <h3>{props.title}</h3>
        {props.onClose && (
          <button type="button" className="endpoint-request-close" aria-label="Close editor" onClick={props.onClose}>
            <Icon icon={X} size={16} />
          </button>
        )}
      </div>

      {perAddress ? (
        <div className="endpoint-step">
          <div className="endpoint-step-title">1 · Approved endpoint</div>
          <ApprovedPicker access={access} current={form.address} onPick={(address) => setForm({ address, providerId: providerOf(address).id }, true)} />
          <Note>
            Only the endpoints approved for your account work here. Each new address, and on Amazon Bedrock each region, needs its own request.{" "}
            <SmallButton onClick={props.onRequest}>Request another endpoint</SmallButton>
          </Note>
          {isBedrock && <p className="endpoint-help">{addressHelp(provider)}</p>}
          {props.savedNotApproved && (
            <p className="endpoint-warning">
              {"Your saved endpoint " +
                props.savedNotApproved +
                " is not approved, so Tessivar uses the model on this computer. Pick an approved endpoint or request this one."}
            </p>
          )}
        </div>
      ) : (
        <div className="endpoint-step">
          <div className="endpoint-step-title">1 · Provider</div>
          <ProviderGrid current={form.providerId} onPick={pickPreset} />
          {isOther && (
            <>
              <Field label="Address">
                <input
                  className="field-input mono"
                  value={form.address}
                  placeholder="https://api.example.com/v1"
                  spellCheck={false}
                  onChange={(event) => setForm({ address: event.target.value })}
                />
              </Field>
              <SegmentedChoice<Protocol>
                label="API format"
                layoutId="endpoint-format"
                value={form.format}
                options={[
                  { value: "openai", label: "OpenAI-compatible" },
                  { value: "anthropic", label: "Anthropic Messages" },
                ]}
                onChange={(format) => setForm({ format }, true)}
              />
            </>
          )}
          {isBedrock && <BedrockRegionField bedrock={bedrock} onAddress={(address) => setForm({ address }, true)} />}
          {check ? (
            <p className="endpoint-check-error">{check}</p>
          ) : isOther ? (
            <p className="endpoint-help">{addressHelp(provider)}</p>
          ) : (
            <>
              <p className="mono endpoint-tile-address">{form.address}</p>
              {presetHelp(provider) && <p className="endpoint-help">{presetHelp(provider)}</p>}
            </>
          )}
        </div>
      )}

      <div className="endpoint-step">
        <div className="endpoint-step-title">
          {" 2 · API key "}
          {props.keySaved && <span className="endpoint-saved-mark">· saved</span>}
        </div>
        <input
          className="field-input"
          type="password"
          autoComplete="off"
          aria-label="API key"
          value={form.key}
          placeholder={
            props.keySaved === "entry"
              ? "Saved. Type to replace it."
              : props.keySaved === "origin"
                ? "The key for this address is saved. Leave empty to use it."
                : "Paste the key"
          }
          onChange={(event) => setForm({ key: event.target.value })}
        />
      </div>

      <div className="endpoint-step">
        <div className="endpoint-step-title">3 · Model</div>
        <div className="endpoint-model-line">
          <input
            className="field-input mono"
            aria-label="Model"
            value={form.model}
            spellCheck={false}
            placeholder={
              isBedrock ? "The model ID from the Bedrock console" : protocol === "anthropic" ? "For example claude-sonnet-5-5" : "The model name the endpoint expects"
            }
            onChange={(event) => setForm({ model: event.target.value })}
          />
          {!isBedrock && (
            <Button variant="secondary" size="sm" disabled={form.address.trim() === "" || check !== null || busy !== null} onClick={props.onCheck}>
              {busy === "test" ? "Checking" : "Check connection"}
            </Button>
          )}
        </div>
        {models !== null &&
          (models.length === 0 ? (
            <Note>Connected. The endpoint did not list its models; type the model name.</Note>
          ) : (
            <div className="endpoint-model-list">
              {models.slice(0, listedModelsShown).map((name) => (
                <button key={name} type="button" className="endpoint-model-chip mono" aria-pressed={name === form.model} onClick={() => setForm({ model: name })}>
                  {name}
                </button>
              ))}
            </div>
          ))}
      </div>

      <div className="endpoint-step">
        <button type="button" className="endpoint-more" aria-expanded={more} onClick={() => setMore((open) => !open)}>
          {` More settings · effort ${effortText} · ${contextLabel(form.context)} context`}
          <Icon icon={ChevronDown} size={14} />
        </button>
        {more && (
          <div className="endpoint-more-body">
            <Field label="Effort" note="How long the model thinks before it answers. Default keeps the model's own setting. Higher effort is slower and uses more output tokens, which you pay for.">
              <Select
                label="Effort"
                value={effort}
                options={[{ value: "", label: "Default" }, ...effortsFor(protocol).map((e) => ({ value: e, label: effortLabel(e) }))]}
                onChange={(effort) => setForm({ effort })}
              />
            </Field>
            <Field label="Context window" note="Set it to what your model supports. A smaller window keeps requests cheaper.">
              <Select
                label="Context window"
                value={String(form.context)}
                options={contextWindows.map((c) => ({ value: String(c), label: contextLabel(c) }))}
                onChange={(value) => setForm({ context: Number(value) })}
              />
            </Field>
          </div>
        )}
      </div>

      {props.error && <p className="endpoint-error">{props.error}</p>}
      <div className="endpoint-editor-buttons">
        <Button disabled={form.address.trim() === "" || check !== null || form.model.trim() === "" || busy !== null} onClick={props.onSave}>
          {busy === "save" ? "Saving" : props.saveLabel}
        </Button>
        {props.onClose && (
          <Button variant="secondary" onClick={props.onClose}>
            Cancel
          </Button>
        )}
        {props.saved && <span className="endpoint-saved">Saved</span>}
      </div>
    </div>
  );
}
