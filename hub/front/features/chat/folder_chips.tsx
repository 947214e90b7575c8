// The conversation's folders as chips; a chip opens the folder's newest
// entries, a peek into a file, and open or show it in its folder.
import { File, Folder, FolderOpen } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { failureMessage } from "@/lib/errors";
import { formatSize } from "@/ui/format";
import { Icon } from "@/ui/icon";
import { useDismiss } from "@/ui/use_dismiss";
import type { ChatActions, DeskEntry } from "./chat_api";
import { folderName } from "./composer";

type DeskActions = Pick<ChatActions, "desk" | "peek" | "openFile">;

function DeskPanel({ folder, actions, onClose }: { folder: string; actions: DeskActions; onClose: () => void }) {
  const [entries, setEntries] = useState<DeskEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [peek, setPeek] = useState<{ name: string; text: string } | null>(null);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let live = true;
    actions.desk(folder).then(
      (list) => live && setEntries(list),
      (failure: unknown) => live && setError(failureMessage(failure)),
    );
    return () => {
      live = false;
    };
  }, [folder, actions]);

  useDismiss(box, onClose);

  const run = (work: Promise<unknown>) => work.catch((failure: unknown) => setError(failureMessage(failure)));
  const look = (name: string) =>
    run(actions.peek(folder, name).then((text) => setPeek({ name, text: text === "" ? "This file is not text." : text })));

  return (
    <div ref={box} className="chat-popup desk-panel" role="dialog" aria-label={folderName(folder)}>
      <div className="desk-head">
        <strong>{folderName(folder)}</strong>
        <button type="button" className="tool-button" title="Open the folder" aria-label="Open the folder" onClick={() => void run(actions.openFile(folder, ".", false))}>
          <Icon icon={FolderOpen} size={14} />
        </button>
      </div>
      {error && <p className="chat-error">{error}</p>}
      {entries === null && !error && <p className="desk-quiet">Loading…</p>}
      {entries?.length === 0 && <p className="desk-quiet">This folder is empty.</p>}
      <ul className="desk-list">
        {entries?.map((entry) => (
          <li key={entry.name}>
            <button type="button" className="desk-entry" onClick={() => (entry.kind === "dir" ? void run(actions.openFile(folder, entry.name, false)) : void look(entry.name))}>
              <Icon icon={entry.kind === "dir" ? Folder : File} size={14} />
              <span className="desk-name">{entry.name}</span>
              {entry.kind !== "dir" && <span className="desk-size">{formatSize(entry.size)}</span>}
            </button>
          </li>
        ))}
      </ul>
      {peek && (
        <div className="desk-peek">
          <div className="desk-head">
            <strong>{peek.name}</strong>
            <button type="button" className="tool-chip" onClick={() => void run(actions.openFile(folder, peek.name, false))}>
              Open
            </button>
            <button type="button" className="tool-chip" onClick={() => void run(actions.openFile(folder, peek.name, true))}>
              Show in folder
            </button>
          </div>
          <pre>{peek.text}</pre>
        </div>
      )}
    </div>
  );
}

export function FolderChips({ folders, actions }: { folders: readonly string[]; actions: DeskActions }) {
  const [open, setOpen] = useState<string | null>(null);
  const close = useCallback(() => setOpen(null), []);
  if (folders.length === 0) return null;
  return (
    <div className="folder-chips">
      {folders.map((folder) => (
        <span key={folder} className="folder-chip-anchor">
          <button type="button" className="folder-chip" title={folder} aria-expanded={open === folder} onClick={() => setOpen(open === folder ? null : folder)}>
            <Icon icon={Folder} size={13} />
            {folderName(folder)}
          </button>
          {open === folder && <DeskPanel folder={folder} actions={actions} onClose={close} />}
        </span>
      ))}
    </div>
  );
}

