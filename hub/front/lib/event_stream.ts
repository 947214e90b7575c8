// Server-sent records as the engine writes them: "event:" and "data:" lines,
// a blank line after each record. One reader serves the event stream and
// dictation; "\r\n" is read as "\n" (the engine writes "\n" alone).

export type RecordHandler = (kind: string, data: unknown) => void;

// Parses one record's text; null when it has no data or the data is not JSON.
function parseRecord(text: string): { kind: string; data: unknown } | null {
  let kind = "message";
  let data = "";
  for (const line of text.split("\n")) {
    if (line.startsWith("event:")) kind = line.slice(6).trim();
    else if (line.startsWith("data:")) data += line.slice(5).trim();
  }
  if (data === "") return null;
  try {
    return { kind, data: JSON.parse(data) as unknown };
  } catch {
    return null;
  }
}

// Feeds decoded text in pieces as they come; complete records go to the
// handler in order, a record split across pieces waits for its end.
export class RecordSplitter {
  private buffer = "";

  constructor(private readonly onRecord: RecordHandler) {}

  push(text: string): void {
    this.buffer = (this.buffer + text).replace(/\r\n/g, "\n");
    for (let end = this.buffer.indexOf("\n\n"); end >= 0; end = this.buffer.indexOf("\n\n")) {
      const record = parseRecord(this.buffer.slice(0, end));
      this.buffer = this.buffer.slice(end + 2);
      if (record) this.onRecord(record.kind, record.data);
    }
  }
}

// Reads a byte stream as UTF-8 text, piece by piece, until it ends; throws
// what the stream throws.
export async function readStreamText(stream: ReadableStream<Uint8Array>, onText: (text: string) => void): Promise<void> {
  const reader = stream.getReader();
  const decoder = new TextDecoder();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      const text = decoder.decode(value, { stream: true });
      if (text) onText(text);
    }
    const rest = decoder.decode();
    if (rest) onText(rest);
  } finally {
    reader.releaseLock();
  }
}

// The record reader: every record of the stream as (kind, parsed data).
export async function readEventStream(stream: ReadableStream<Uint8Array>, onRecord: RecordHandler): Promise<void> {
  const splitter = new RecordSplitter(onRecord);
  await readStreamText(stream, (text) => splitter.push(text));
}
