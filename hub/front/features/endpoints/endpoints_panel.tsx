// The "Your API" panel: the account's access to its own endpoints, the
// saved models with their use, edit, remove and phone-copy switch, and the
// editor. Every action runs one at a time; the engine's refusals show as
// they come and the form stays as it was.
import { Plus, Trash2 } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { EndpointRequestForm } from "@/lib/endpoint_request";
import {
  approvedEndpoints,
  contextLabel,
  defaultContext,
  displayLabel,
  effortLabel,
  openaiAddress,
  originOf,
  type Protocol,
  providerOf,
  requestedEndpoints,
  shownEffort,
} from "@/lib/endpoints";
import type { EngineClient, Reply } from "@/lib/engine_client";
import { useEngine } from "@/lib/engine_state";
import { failureMessage } from "@/lib/errors";
import { Button } from "@/ui/button";
import { Icon } from "@/ui/icon";
import { ProviderMark } from "@/ui/provider_mark";
import { Group, IconButton, Note, Section, SmallButton } from "@/ui/settings_layout";
import { keyStoreName } from "@/ui/shortcut";
import { Switch } from "@/ui/switch";
import { AccessCard, RequestedList } from "./access_card";
import { ApprovedPicker, type EditorForm, EndpointEditor, ProviderGrid, protocolOf } from "./endpoint_editor";
import "./endpoints.css";

export interface SavedEndpoint {
  id: string;
  baseUrl: string;
  model: string;
  protocol: Protocol;
  contextLength: number;
  effort: string;
  hasKey: boolean;
  inAccount?: boolean;
}

const asText = (value: unknown) => (typeof value === "string" ? value : "");

export function savedEndpoint(value: unknown): SavedEndpoint | null {
  if (value === null || typeof value !== "object") return null;
  const entry = value as Reply;
  return {
    id: asText(entry.id),
    baseUrl: asText(entry.baseUrl),
    model: asText(entry.model),
    protocol: entry.protocol === "anthropic" ? "anthropic" : "openai",
    contextLength: typeof entry.contextLength === "number" ? entry.contextLength : defaultContext,
    effort: asText(entry.effort),
    hasKey: entry.hasKey === true,
    ...(typeof entry.inAccount === "boolean" ? { inAccount: entry.inAccount } : {}),
  };
}

export function savedEndpoints(llm: Reply | null): { multi: boolean; entries: SavedEndpoint[] } {
  if (Array.isArray(llm?.customs)) {
    return { multi: true, entries: (llm.customs as unknown[]).map(savedEndpoint).filter((e): e is SavedEndpoint => e !== null) };
  }
  const single = savedEndpoint(llm?.custom);
  return { multi: false, entries: single ? [single] : [] };
}

export type PanelMode = "request" | "dev" | "checking" | "normal";

// Which panel shows for the access answer, the stored status and the channel.
export function panelMode(access: Reply | null, accessRead: boolean, storedAccess: unknown, channel: string): PanelMode {
  const approved = (access?.status ?? storedAccess) === "approved";
  if (!approved) return channel === "dev" ? "dev" : "request";
  return accessRead ? "normal" : "checking";
}

export function perAddressMode(access: Reply | null, storedAccess: unknown): boolean {
  const approved = (access?.status ?? storedAccess) === "approved";
  return approved && access !== null && access.anyEndpoint !== true;
}

// An address the account may use: any, outside per-address mode.
export function addressAllowed(address: string, access: Reply | null, perAddress: boolean): boolean {
  if (!perAddress) return true;
  const origin = originOf(address);
  return origin !== null && approvedEndpoints(access).some((endpoint) => originOf(endpoint.baseUrl) === origin);
}

export const keysNote = (store: string) =>
  "Keys stay in " +
  store +
  " on this computer. Apps never see them: their requests go through the Engine, which adds the key. Connected apps always use the model on this computer.";

const emptyForm = (address = ""): EditorForm => ({
  address,
  providerId: providerOf(address).id,
  format: "openai",
  key: "",
  model: "",
  context: defaultContext,
  effort: "",
});

function formOf(entry: SavedEndpoint): EditorForm {
  return {
    address: entry.baseUrl,
    providerId: providerOf(entry.baseUrl).id,
    format: entry.protocol,
    key: "",
    model: entry.model,
    context: entry.contextLength,
    effort: shownEffort(entry.effort, entry.protocol),
  };
}

export interface EndpointsPanelProps {
  // the release channel of the updates state
  channel: string;
}

type Busy = "test" | "save" | "remove" | null;

export function EndpointsPanel({ channel }: EndpointsPanelProps) {
  const engine = useEngine();
  const { client, llm, account, setLlm } = engine;
  const [access, setAccess] = useState<Reply | null>(null);
  const [accessRead, setAccessRead] = useState(false);
  const [requestOpen, setRequestOpen] = useState(false);
  const [editing, setEditing] = useState<string | null>(null);
  const [form, setFormState] = useState<EditorForm>(() => emptyForm());
  const [models, setModels] = useState<string[] | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const [armed, setArmed] = useState<string | null>(null);
  const [phoneError, setPhoneError] = useState<string | null>(null);
  const running = useRef(false);

  const { multi, entries } = savedEndpoints(llm);
  const active = savedEndpoint(llm?.custom);
  const storedAccess = llm?.customAccess;
  const mode = panelMode(access, accessRead, storedAccess, channel);
  const perAddress = perAddressMode(access, storedAccess);
  const approvedList = approvedEndpoints(access);
  const allowed = (address: string) => addressAllowed(address, access, perAddress);
  const editedEntry = multi ? entries.find((e) => e.id === editing) ?? null : active;
  const editorShown = mode !== "checking" && (!multi || editing !== null);

  // The access answer, once per showing; a failure still finishes the read.
  useEffect(() => {
    if (!client) return;
    let gone = false;
    client.llm.access().then(
      (reply) => !gone && (setAccess(reply), setAccessRead(true)),
      () => !gone && setAccessRead(true),
    );
    return () => {
      gone = true;
    };
  }, [client]);

  const setForm = useCallback((change: Partial<EditorForm>, clearModels = false) => {
    setFormState((current) => ({ ...current, ...change }));
    if (clearModels) setModels(null);
  }, []);

  // The edited entry's fields; with none, model, effort and list are cleared.
  const editedKey = editedEntry ? `${editedEntry.id}|${editedEntry.baseUrl}|${editedEntry.model}` : null;
  const editedNow = useRef(editedEntry);
  editedNow.current = editedEntry;
  useEffect(() => {
    const entry = editedNow.current;
    if (entry) setFormState(formOf(entry));
    else setFormState((current) => ({ ...current, model: "", effort: "" }));
    setModels(null);
  }, [editedKey]);

  // An edited id that left the list closes the editor, or opens a new entry when none are left.
  const ids = entries.map((e) => e.id).join("|");
  useEffect(() => {
    if (!multi || editing === null || editing === "new") return;
    if (!entries.some((e) => e.id === editing)) setEditing(entries.length === 0 ? "new" : null);
  }, [ids, multi]);

  // First display without any saved endpoint: the OpenAI preset's address.
  const firstShown = useRef(false);
  useEffect(() => {
    if (firstShown.current || llm === null) return;
    firstShown.current = true;
    if (entries.length === 0) setFormState((current) => (current.address === "" ? emptyForm(openaiAddress) : current));
  }, [llm]);

  // A per-address answer: the address becomes an approved one.
  useEffect(() => {
    if (!perAddress || approvedList.length === 0) return;
    setFormState((current) =>
      approvedList.some((e) => e.baseUrl === current.address) ? current : { ...current, address: approvedList[0].baseUrl, providerId: providerOf(approvedList[0].baseUrl).id },
    );
  }, [access, perAddress]);

  const startNew = (pick?: { preset?: string; address?: string }) => {
    setSaved(false);
    setError(null);
    setModels(null);
    let address: string;
    if (perAddress) {
      const savedAddress = active && allowed(active.baseUrl) ? active.baseUrl : null;
      address = pick?.address ?? savedAddress ?? approvedList[0]?.baseUrl ?? "";
    } else {
      address = pick?.address ?? active?.baseUrl ?? form.address;
    }
    setFormState({ ...emptyForm(address), providerId: pick?.preset ?? providerOf(address).id });
    setEditing("new");
  };

  // One action at a time under its busy mark.
  const run = async (mark: Exclude<Busy, null>, action: (client: EngineClient) => Promise<void>) => {
    if (!client || running.current) return;
    running.current = true;
    setBusy(mark);
    setError(null);
    setSaved(false);
    try {
      await action(client);
    } catch (failure) {
      setError(failureMessage(failure));
    } finally {
      running.current = false;
      setBusy(null);
    }
  };

  const keyTyped = form.key.trim();
  const check = () =>
    run("test", async (c) => {
      const reply = await c.llm.customModels({ baseUrl: form.address.trim(), protocol: protocolOf(form), ...(keyTyped ? { apiKey: keyTyped } : {}) });
      setModels(Array.isArray(reply.models) ? reply.models.filter((m): m is string => typeof m === "string") : []);
    });

  const save = () =>
    run("save", async (c) => {
      const isNew = editing === "new";
      const protocol = protocolOf(form);
      const reply = await c.llm.setCustom({
        baseUrl: form.address.trim(),
        model: form.model.trim(),
        contextLength: form.context,
        protocol,
        effort: shownEffort(form.effort, protocol),
        ...(multi ? (isNew || !editedEntry ? { add: true } : { id: editedEntry.id }) : {}),
        ...(keyTyped ? { apiKey: keyTyped } : {}),
      });
      setLlm(reply);
      setPhoneError(typeof reply.accountError === "string" && reply.accountError ? reply.accountError : null);
      setFormState((current) => ({ ...current, key: "" }));
      setSaved(true);
      if (multi && Array.isArray(reply.customs) && reply.customs.length > 0) setEditing(null);
    });

  const use = (id: string) => run("save", async (c) => setLlm(await c.llm.useCustom(id)));
  const remove = (id: string) =>
    run("remove", async (c) => {
      setArmed(null);
      setLlm(await c.llm.removeCustom(id));
    });
  const removeAll = () =>
    run("remove", async (c) => {
      setArmed(null);
      setLlm(await c.llm.clearCustom());
    });
  const setPhone = async (id: string, on: boolean) => {
    if (!client) return;
    setPhoneError(null);
    try {
      setLlm(await client.llm.setInAccount(id, on));
    } catch (failure) {
      setPhoneError(failureMessage(failure));
    }
  };

  const openRequest = () => setRequestOpen(true);
  const request = requestOpen && (
    <EndpointRequestForm
      client={client}
      address={active?.baseUrl ?? null}
      accountEmail={typeof account?.user === "object" && account.user ? asText((account.user as Reply).email) : null}
      onClose={() => setRequestOpen(false)}
      onSent={(reply) => {
        setAccess(reply);
        setRequestOpen(false);
      }}
    />
  );

  if (mode === "request") {
    return (
      <div className="endpoints-panel">
        <AccessCard access={access} onRequest={openRequest} />
        {request}
      </div>
    );
  }

  const keySaved: "entry" | "origin" | null =
    editing !== "new" && editedEntry?.hasKey
      ? "entry"
      : editing === "new" && entries.some((e) => e.hasKey && originOf(e.baseUrl) !== null && originOf(e.baseUrl) === originOf(form.address))
        ? "origin"
        : null;
  const savedNotApproved = perAddress && active && !allowed(active.baseUrl) ? active.baseUrl : null;
  const anyInAccount = entries.some((e) => e.inAccount !== undefined);
  const source = llm?.source;
  const otherRequests = requestedEndpoints(access).filter((e) => e.status !== "approved");
  const editorTitle = !multi ? "Your API" : editing === "new" ? "Add a model" : `Edit ${editedEntry?.model ?? ""}`;

  return (
    <div className="endpoints-panel">
      {mode === "dev" && (
        <div className="endpoint-dev-notice">
          <span>Preview in the development build: this account has no endpoint approval, so Check and Save are refused by the Engine.</span>
          <SmallButton onClick={openRequest}>Open the request form</SmallButton>
        </div>
      )}
      {mode === "dev" && <AccessCard access={access} onRequest={openRequest} />}

      {mode === "checking" && <div className="endpoint-shimmer">Checking which endpoints your account can use…</div>}

      {mode !== "checking" && multi && entries.length === 0 && editing === null && (
        <Section
          label={perAddress ? "Connect an approved endpoint" : "Connect your first API"}
          aside={perAddress ? <SmallButton onClick={openRequest}>Request another endpoint</SmallButton> : undefined}
        >
          <Note>
            {perAddress
              ? "Your account can use the endpoints below. Each new address, and on Amazon Bedrock each region, needs its own request."
              : "Pick your provider. You need its API key; the key stays on this computer."}
          </Note>
          {perAddress ? (
            <ApprovedPicker access={access} current="" onPick={(address) => startNew({ address })} />
          ) : (
            <ProviderGrid current="" onPick={(preset) => startNew({ preset: preset.id, address: preset.baseUrl })} />
          )}
        </Section>
      )}

      {multi && entries.length > 0 && (
        <Section
          label="Your models"
          aside={
            editing === null && mode !== "checking" && (!perAddress || approvedList.length > 0) ? (
              <SmallButton onClick={() => startNew()}>
                <Icon icon={Plus} size={14} /> Add a model
              </SmallButton>
            ) : undefined
          }
        >
          <Group>
            {entries.map((entry) => {
              const isActive = entry.id === llm?.activeCustom;
              const ok = allowed(entry.baseUrl);
              const provider = providerOf(entry.baseUrl);
              return (
                <div key={entry.id} className="settings-row endpoint-row" data-entry={entry.id}>
                  <div className="endpoint-row-main">
                    <div className="endpoint-row-title">
                      {provider.icon ? <ProviderMark icon={provider.icon} label={provider.label} size={18} /> : <span className="endpoint-tile-blank" />}
                      <span className="mono">{entry.model}</span>
                      {isActive && <span className="endpoint-active">{source === "custom" ? "Default" : "Selected"}</span>}
                    </div>
                    <div className="endpoint-row-line">
                      {displayLabel(entry.baseUrl)} · {contextLabel(entry.contextLength)}
                      {shownEffort(entry.effort, entry.protocol) && ` · effort ${effortLabel(entry.effort).toLowerCase()}`}
                      {!entry.hasKey && <span className="endpoint-warn"> · no key</span>}
                    </div>
                    {entry.inAccount !== undefined && (
                      <div className="endpoint-phone">
                        <Switch
                          on={entry.inAccount}
                          label={`Use ${entry.model} from your phone without this computer`}
                          onChange={(on) => void setPhone(entry.id, on)}
                        />
                        <span>
                          {entry.inAccount ? "Your phone and Nimbrel builds can use it while this computer is off." : "Use from your phone without this computer"}
                        </span>
                      </div>
                    )}
                  </div>
                  <div className="settings-row-controls">
                    {ok ? (
                      !isActive && (
                        <SmallButton disabled={busy !== null} onClick={() => void use(entry.id)}>
                          Use
                        </SmallButton>
                      )
                    ) : (
                      <span className="endpoint-not-approved" title="This address is not approved for your account. Request it, or pick an approved endpoint.">
                        Not approved
                      </span>
                    )}
                    <SmallButton aria-label={`Edit ${entry.model}`} disabled={busy !== null || editing === entry.id} onClick={() => setEditing(entry.id)}>
                      Edit
                    </SmallButton>
                    {armed === entry.id ? (
                      <SmallButton tone="danger" aria-label={`Remove ${entry.model}`} disabled={busy !== null} onClick={() => void remove(entry.id)}>
                        Remove?
                      </SmallButton>
                    ) : (
                      <IconButton icon={Trash2} label={`Remove ${entry.model}`} disabled={busy !== null} onClick={() => setArmed(entry.id)} />
                    )}
                  </div>
                </div>
              );
            })}
          </Group>
          {anyInAccount && (
            <Note>
              The phone switch sends the endpoint and its key to Tessivar once, stored encrypted, only for your phone chats and Nimbrel sandbox builds. Turn it off to delete the copy.
            </Note>
          )}
          {phoneError && <p className="endpoint-error">{phoneError}</p>}
          {source !== "custom" && active && (
            <Note>Your API is not the default now. Apps use it when you make it the default above, or pick it in their model menu.</Note>
          )}
        </Section>
      )}

      {editorShown && (
        <Section>
          <Group>
            <EndpointEditor
              title={editorTitle}
              form={form}
              setForm={setForm}
              perAddress={perAddress}
              access={access}
              keySaved={keySaved}
              savedNotApproved={savedNotApproved}
              models={models}
              busy={busy}
              error={error}
              saved={saved}
              saveLabel={multi && editing === "new" ? "Add model" : "Save"}
              onClose={multi && entries.length > 0 ? () => setEditing(null) : null}
              onRequest={openRequest}
              onCheck={() => void check()}
              onSave={() => void save()}
            />
          </Group>
        </Section>
      )}

      {!editorShown && error && <p className="endpoint-error">{error}</p>}
      <Note>{keysNote(keyStoreName())}</Note>
      {perAddress && otherRequests.length > 0 && (
        <Section label="Other requests">
          <Group>
            <RequestedList endpoints={otherRequests} />
          </Group>
        </Section>
      )}
      {saved && !editorShown && <Note color="var(--tovin-text)">Saved.</Note>}
      {active && (
        <div className="endpoint-remove-all">
          <Button variant={armed === "all" ? "danger" : "secondary"} size="sm" disabled={busy !== null} onClick={() => (armed === "all" ? void removeAll() : setArmed("all"))}>
            {armed === "all" ? "Remove?" : entries.length > 1 ? "Remove all models and keys" : "Remove endpoint and key"}
          </Button>
        </div>
      )}
      {request}
    </div>
  );
}
