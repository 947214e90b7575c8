// Time for the page's timers: the platform's by default, a fake one in
// tests, so back-off and polling are checked without waiting.

export interface Clock {
  now(): number;
  // Each answers the function that cancels it; cancelling twice is harmless.
  after(ms: number, run: () => void): () => void;
  every(ms: number, run: () => void): () => void;
}

export const systemClock: Clock = {
  now: () => Date.now(),
  after(ms, run) {
    const id = setTimeout(run, ms);
    return () => clearTimeout(id);
  },
  every(ms, run) {
    const id = setInterval(run, ms);
    return () => clearInterval(id);
  },
};
