// Update keys ("<app id>@<version>", the hub as "hub") and the ones the
// user dismissed, of which storage keeps the last 50.
import { type KeyValueStorage, readTextList, storageKeys, writeJson } from "@/ui/storage";

export const keptSeenKeys = 50;
export const hubKey = (version: string) => `hub@${version}`;
export const updateKey = (id: string, version: string) => `${id}@${version}`;

export function readSeenKeys(storage?: KeyValueStorage): string[] {
  return readTextList(storageKeys.updatesSeen, storage);
}

// The stored list and the current keys together, the newest last, only the
// last 50 kept; answers what was stored.
export function storeSeenKeys(current: readonly string[], storage?: KeyValueStorage): string[] {
  const stored = readSeenKeys(storage);
  const union = [...stored, ...current.filter((key) => !stored.includes(key))];
  const kept = union.slice(-keptSeenKeys);
  writeJson(storageKeys.updatesSeen, kept, storage);
  return kept;
}
