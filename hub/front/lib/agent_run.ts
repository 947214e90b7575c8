// Which agent run is active (one at a time, nested calls of the same run
// allowed) and the agent's per-user state, swept when a user goes idle.
export const localUser = "__local__";

export const anotherRunText = "Another agent run is still active. Wait for it to finish before starting a new one.";

function isThenable(value: unknown): value is PromiseLike<unknown> {
  return value !== null && (typeof value === "object" || typeof value === "function") && typeof (value as { then?: unknown }).then === "function";
}

export interface AgentRun {
  userId?: string | null;
}

export class AgentRunContext<Run extends AgentRun = AgentRun> {
  private current: Run | undefined;

  getStore(): Run | undefined {
    return this.current;
  }

  run<T>(runValue: Run, fn: () => T): T {
    if (this.current !== undefined && this.current !== runValue) throw new Error(anotherRunText);
    if (this.current === runValue) return fn();
    this.current = runValue;
    let answer: T;
    try {
      answer = fn();
    } catch (error) {
      this.current = undefined;
      throw error;
    }
    if (isThenable(answer)) {
      const clear = () => {
        if (this.current === runValue) this.current = undefined;
      };
      answer.then(clear, clear);
    } else {
      this.current = undefined;
    }
    return answer;
  }
}

// The one the agent uses.
export const agentRuns = new AgentRunContext();

export function currentUser(context: AgentRunContext = agentRuns): string {
  const user = context.getStore()?.userId;
  return typeof user === "string" && user !== "" ? user : localUser;
}

export const sweepEveryMs = 600_000;

export class UserPartitions<T> {
  private readonly users = new Map<string, { value: T; at: number }>();
  private timer: ReturnType<typeof setInterval> | undefined;

  constructor(
    private readonly create: () => T,
    private readonly context: AgentRunContext = agentRuns,
  ) {}

  get size(): number {
    return this.users.size;
  }

  current(): T {
    return this.forUser(currentUser(this.context));
  }

  forUser(userId: string): T {
    let entry = this.users.get(userId);
    if (!entry) {
      entry = { value: this.create(), at: 0 };
      this.users.set(userId, entry);
    }
    entry.at = Date.now();
    return entry.value;
  }

  has(userId: string): boolean {
    return this.users.has(userId);
  }

  sweep(maxIdleMs: number, keep: (userId: string) => boolean): number {
    const oldest = Date.now() - maxIdleMs;
    let removed = 0;
    for (const [id, entry] of [...this.users]) {
      if (entry.at < oldest && !keep(id)) {
        this.users.delete(id);
        removed += 1;
      }
    }
    return removed;
  }

  startSweeping(maxIdleMs: number, keep: (userId: string) => boolean, everyMs = sweepEveryMs): void {
    if (this.timer !== undefined) return;
    this.timer = setInterval(() => this.sweep(maxIdleMs, keep), everyMs);
    // Where timers can keep a process alive, this one alone does not.
    (this.timer as { unref?: () => void }).unref?.();
  }

  stopSweeping(): void {
    clearInterval(this.timer);
    this.timer = undefined;
  }
}
