// The maker's backend as the page reaches it directly: a loopback HTTP
// server that records each request and answers from a queue of replies
// (default 200 {"ok":true}).
import { once } from "node:events";
import { createServer } from "node:http";

export async function startBackendDouble() {
  const received = [];
  const replies = [];
  const server = createServer((request, response) => {
    let body = "";
    request.setEncoding("utf8");
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      received.push({ method: request.method, path: request.url, headers: request.headers, body });
      const reply = replies.shift() ?? { status: 200, body: { ok: true } };
      const text = typeof reply.body === "string" ? reply.body : JSON.stringify(reply.body);
      response.writeHead(reply.status, { "content-type": "application/json" });
      response.end(text);
    });
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    received,
    replies,
    stop: () => new Promise((done) => server.close(done)),
  };
}
