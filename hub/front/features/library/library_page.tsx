// The Library screen: everything the family's apps put into the engine's
// shared library, by kind and day, searchable, opened in a viewer, sent to
// another app, deleted, and backed up to the cloud. Reads the list when the
// kind, the search (after 250 ms of quiet) or the library counter changes.
import { type ReactNode, useCallback, useEffect, useRef, useState } from "react";
import { defaultPortal } from "@/lib/account";
import type { Reply } from "@/lib/engine_http";
import { ConnectionLine } from "@/lib/connection_line";
import { useEngine } from "@/lib/engine_state";
import { failureMessage } from "@/lib/errors";
import { type Clock, systemClock } from "@/ui/clock";
import { PageHeader } from "@/ui/page_header";
import { SearchField } from "@/ui/search_field";
import { Tabs } from "@/ui/tabs";
import { BackupSection } from "./library_backup";
import { CardPicture, type MediaUrl } from "./library_media";
import { cardDate, dayGroups, itemsCount, kindTabs, sourceName } from "./library_text";
import { LibraryViewer } from "./library_viewer";
import "./library.css";

export const searchQuietMs = 250;
export const listLimit = 400;

export interface LibraryPageProps {
  // the main window's navigation; "home" opens All apps
  go: (screen: string) => void;
  intro?: ReactNode;
  clock?: Clock;
}

// The whole card, picture and caption, is the one press target.
function Card({ item, media, onOpen }: { item: Reply; media: MediaUrl; onOpen: () => void }) {
  return (
    <button type="button" className="library-card library-card-open" onClick={onOpen} aria-label={String(item.title ?? "")}>
      <CardPicture item={item} media={media} />
      <div className="library-card-caption">
        <div className="library-card-title">{String(item.title ?? "")}</div>
        <div className="library-muted library-small">{`${sourceName(item.sourceApp)} · ${cardDate(Number(item.createdAt ?? 0))}`}</div>
      </div>
    </button>
  );
}

export function LibraryPage({ go, intro, clock = systemClock }: LibraryPageProps): ReactNode {
  const { client, phase, account, libraryVersion, handoffs, trackHandoff, librarySync, setLibrarySync } = useEngine();
  const ready = phase === "ready" && client !== null;
  const [kind, setKind] = useState("all");
  const [search, setSearch] = useState("");
  const [items, setItems] = useState<Reply[] | null>(null);
  const [total, setTotal] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [openId, setOpenId] = useState<string | null>(null);
  const [reads, setReads] = useState(0);
  const portal = typeof account?.portalUrl === "string" && account.portalUrl !== "" ? account.portalUrl : defaultPortal;
  // A backup route's answer is stored unless a "library.sync" event came
  // while it ran: the engine publishes every status it answers, and an
  // answer that arrives after a newer event would put the older one back.
  const syncNow = useRef(librarySync);
  syncNow.current = librarySync;
  const runSync = useCallback(
    async (call: () => Promise<Reply>) => {
      const before = syncNow.current;
      const reply = await call();
      if (syncNow.current === before) setLibrarySync(reply);
    },
    [setLibrarySync],
  );

  useEffect(() => {
    if (!ready) return;
    let live = true;
    const q = search.trim();
    const read = () => {
      // In this order: kind, q, limit.
      client.library.list({ kind: kind === "all" ? undefined : kind, q: q === "" ? undefined : q, limit: listLimit }).then(
        (reply) => {
          if (!live) return;
          const listed = Array.isArray(reply.items) ? (reply.items as Reply[]) : [];
          setItems(listed);
          setTotal(typeof reply.total === "number" ? reply.total : listed.length);
          setError(null);
        },
        (failure: unknown) => live && setError(failureMessage(failure)),
      );
    };
    const cancel = search !== "" ? clock.after(searchQuietMs, read) : (read(), () => {});
    return () => {
      live = false;
      cancel();
    };
  }, [ready, client, kind, search, libraryVersion, reads, clock]);

  // The status once, when the connection has none yet.
  const known = librarySync !== null;
  useEffect(() => {
    if (!ready || known) return;
    client.library.sync().then(
      (reply) => setLibrarySync(reply),
      // without a status the backup section is left out until a "library.sync" event
      () => {},
    );
  }, [ready, client, known, setLibrarySync]);

  // The viewer follows its item by id; gone from a fresh list, it closes.
  const open = openId === null ? undefined : items?.find((item) => String(item.id) === openId);
  useEffect(() => {
    if (openId !== null && items !== null && open === undefined) setOpenId(null);
  }, [openId, items, open]);

  const media: MediaUrl = (path) => (typeof path === "string" && client ? client.mediaUrl(path) : undefined);
  const now = clock.now();
  const filtered = search !== "" || kind !== "all";

  return (
    <div className="library-page">
      <PageHeader title="Library" subtitle="Everything you made in any Tessivar app. Send anything to another app in one step.">
        {intro}
      </PageHeader>
      <ConnectionLine>
        {librarySync && client && <BackupSection sync={librarySync} client={client} runSync={runSync} portal={portal} />}
        <Tabs tabs={kindTabs.map((t) => ({ ...t }))} value={kind} onChange={setKind} label="Kind" />
        <div className="library-filters">
          <div className="library-search">
            <SearchField value={search} onChange={setSearch} placeholder="Search prompts and names" />
          </div>
          {items !== null && items.length > 0 && <span className="library-muted library-count">{itemsCount(total)}</span>}
        </div>
        {error && <p className="library-error">{error}</p>}
        {items === null ? (
          <p className="library-muted">Reading your library…</p>
        ) : items.length === 0 ? (
          <div className="library-empty">
            <p className="library-empty-title">{filtered ? "Nothing matches." : "Nothing here yet."}</p>
            <p className="library-muted">
              Images and videos from Pallex, brands, and apps from Tinduro show up here as you make them. From here you can send any of them to another app.
            </p>
          </div>
        ) : (
          dayGroups(items, now).map((group, i) => (
            <section key={`${group.label}-${i}`} className="library-group">
              <h3 className="library-group-label">{group.label}</h3>
              <div className="library-grid">
                {group.items.map((item) => (
                  <Card key={String(item.id)} item={item} media={media} onOpen={() => setOpenId(String(item.id))} />
                ))}
              </div>
            </section>
          ))
        )}
        {open && client && (
          <LibraryViewer
            key={String(open.id)}
            item={open}
            client={client}
            media={media}
            handoffs={handoffs}
            trackHandoff={trackHandoff}
            runSync={runSync}
            portal={portal}
            onClose={() => setOpenId(null)}
            onDeleted={() => {
              setOpenId(null);
              setReads((n) => n + 1);
            }}
            onGetApp={() => go("home")}
          />
        )}
      </ConnectionLine>
    </div>
  );
}
