// Answer reports go to the maker's backend with the account's token, not
// to the engine: the engine only hands out the token and the address.
import { accessToken, type EngineHttp, type Reply } from "./engine_http";
import { EngineError, isRecord, readJsonBody } from "./errors";

export interface ReportRequest {
  source: string;
  reason: string;
  note?: string;
  excerpt: string;
}

const signInText = "Sign in to Tessivar to send a report.";
const excerptLimit = 20_000;
const noteLimit = 1_000;

async function reportToken(http: EngineHttp): Promise<{ accessToken: string; backendUrl: string }> {
  try {
    const token = await accessToken(http);
    return { accessToken: String(token.accessToken), backendUrl: String(token.backendUrl) };
  } catch (error) {
    if (error instanceof EngineError && (error.status === 401 || error.code === "signed_out"))
      throw new EngineError(401, "signed_out", signInText);
    const status = error instanceof EngineError ? error.status : 0;
    throw new EngineError(status, "report_failed", "Couldn't send the report. Check that Tessivar Hub is running and try again.");
  }
}

function failureText(status: number, code: string): string {
  if (code === "too_many_reports") return "You have sent many reports today. Try again tomorrow.";
  if (status === 401 || status === 403) return signInText;
  return "Couldn't send the report. Try again.";
}

export async function sendReport(http: EngineHttp, request: ReportRequest): Promise<Reply> {
  const token = await reportToken(http);
  const excerpt = (request.excerpt ?? "").trim().slice(0, excerptLimit);
  if (excerpt === "") throw new EngineError(400, "invalid_report", "There is nothing to report in this answer.");
  const note = (request.note ?? "").trim().slice(0, noteLimit);
  const body = { source: request.source, reason: request.reason, note: note === "" ? undefined : note, excerpt };
  let reply: Response;
  try {
    reply = await fetch(token.backendUrl.replace(/\/+$/, "") + "/reports", {
      method: "POST",
      headers: { authorization: `Bearer ${token.accessToken}`, "content-type": "application/json" },
      body: JSON.stringify(body),
    });
  } catch {
    throw new EngineError(0, "tessivar_unreachable", "Couldn't reach Tessivar. Check your connection and try again.");
  }
  const parsed = await readJsonBody(reply);
  if (reply.ok) return isRecord(parsed) ? parsed : {};
  const fields = isRecord(parsed) ? parsed : {};
  const nested = isRecord(fields.message) ? fields.message.error : undefined;
  const code = typeof fields.error === "string" ? fields.error : typeof nested === "string" ? nested : "report_failed";
  throw new EngineError(reply.status, code, failureText(reply.status, code));
}
