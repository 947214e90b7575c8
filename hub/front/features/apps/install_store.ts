// The page-wide install progress of the family apps, fed by the hub's
// hub:install events. Joined to the hub once, on first use: the
// subscription, then one installs_active answer that fills in what the
// events have not yet told (a reload during an install) and never sets a
// later stage back.
import { failureMessage } from "@/lib/errors";
import { installApp, installsActive, onInstallProgress } from "@/lib/bridge";
import type { InstallProgress } from "@/lib/hub_records";

export type InstallMap = Readonly<Record<string, InstallProgress>>;

export class InstallStore {
  private records: InstallMap = {};
  private readonly listeners = new Set<() => void>();
  private joined = false;
  private stopEvents: (() => void) | null = null;

  // The whole map; a new object after each change.
  snapshot = (): InstallMap => {
    this.join();
    return this.records;
  };

  subscribe = (listener: () => void): (() => void) => {
    this.join();
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  // Shown as downloading at once; a refusal becomes the app's error.
  start = async (id: string): Promise<void> => {
    this.join();
    this.set({ id, stage: "downloading", version: "", received: 0, total: null });
    try {
      await installApp(id);
    } catch (failure) {
      this.set({ id, stage: "error", message: failureMessage(failure) });
    }
  };

  private join(): void {
    if (this.joined) return;
    this.joined = true;
    this.stopEvents = onInstallProgress((progress) => {
      if (progress && typeof progress.id === "string") this.set(progress);
    });
    void installsActive()
      .then((active) => {
        if (!Array.isArray(active)) return;
        for (const record of active) {
          if (!record || typeof record.id !== "string") continue;
          const held = this.records[record.id];
          if (!held || held.stage === "downloading") this.set(record);
        }
      })
      // the hub's install events still arrive
      .catch(() => {});
  }

  // Empty and not joined, as at page start; only tests start over.
  forgetForTest(): void {
    this.stopEvents?.();
    this.stopEvents = null;
    this.joined = false;
    this.records = {};
  }

  private set(record: InstallProgress): void {
    this.records = { ...this.records, [record.id]: record };
    for (const listener of [...this.listeners]) listener();
  }
}

// The page's one store.
export const installStore = new InstallStore();
