// The globals the agent runtime's libraries expect of a server: `process`
// with an `env` and a numeric pid, and `Buffer`. Set once, when loaded.
import { Buffer as PageBuffer } from "buffer";

export interface ShimScope {
  process?: { env?: Record<string, string | undefined>; platform?: string; pid?: unknown };
  Buffer?: unknown;
}

export function installShims(scope: ShimScope): void {
  if (!scope.process) {
    scope.process = { env: {}, platform: "browser", pid: 0 };
  } else {
    if (!scope.process.env) scope.process.env = {};
    if (typeof scope.process.pid !== "number") scope.process.pid = 0;
  }
  if (!scope.Buffer) scope.Buffer = PageBuffer;
}

installShims(globalThis as unknown as ShimScope);
