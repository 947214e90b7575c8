// The maker's backend as the page reaches it directly: a loopback HTTP
// server that records each request and answers from a queue of replies
// (default 200 {"ok":true}); `answer(request)`, when given, answers first
// by returning a reply (undefined: the queue answers). A reply goes out
// after its `delayMs` when it has one. It allows the page's origin as the
// backend does (preflights answered, not recorded).
import { once } from "node:events";
import { createServer } from "node:http";

const cors = {
  "access-control-allow-origin": "*",
  "access-control-allow-headers": "authorization, content-type",
  "access-control-allow-methods": "GET, POST, PUT",
};

export async function startBackendDouble({ answer } = {}) {
  const received = [];
  const replies = [];
  const server = createServer((request, response) => {
    if (request.method === "OPTIONS") {
      response.writeHead(204, cors);
      response.end();
      return;
    }
    let body = "";
    request.setEncoding("utf8");
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      const record = { method: request.method, path: request.url, headers: request.headers, body };
      received.push(record);
      const reply = answer?.(record) ?? replies.shift() ?? { status: 200, body: { ok: true } };
      const text = typeof reply.body === "string" ? reply.body : JSON.stringify(reply.body);
      const send = () => {
        if (response.destroyed) return;
        response.writeHead(reply.status, { "content-type": "application/json", ...cors });
        response.end(text);
      };
      if (reply.delayMs) setTimeout(send, reply.delayMs).unref();
      else send();
    });
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    received,
    replies,
    stop: () => {
      server.closeAllConnections();
      return new Promise((done) => server.close(done));
    },
  };
}
