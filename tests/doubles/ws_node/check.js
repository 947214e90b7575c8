// A websocket server of the ws package on 127.0.0.1:WS_PORT that leads the
// engine's client through masking, fragmented messages, ping and pong and
// close codes, and exits 0 only when every step came back as expected.
'use strict';
const { WebSocketServer } = require('ws');

const port = Number(process.env.WS_PORT);
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };
const finish = () => {
  if (failures.length) {
    console.error('failed: ' + failures.join('; '));
    process.exit(1);
  }
  console.log('all steps passed');
  process.exit(0);
};
setTimeout(() => { failures.push('timed out'); finish(); }, 20000);

const binary = Buffer.alloc(70000);
for (let i = 0; i < binary.length; i++) binary[i] = i % 251;

// The steps of the first connection; the second and third only close.
let connection = 0;
const closes = [];
const server = new WebSocketServer({ host: '127.0.0.1', port });
server.on('connection', (ws, req) => {
  connection += 1;
  const mine = connection;
  if (mine === 1) {
    check(req.headers['user-agent'] === undefined, 'a User-Agent header was sent');
    check(req.headers['sec-websocket-protocol'] === undefined, 'a subprotocol was asked for');
    check(req.url === '/check', 'target ' + req.url);
  }
  // ws closes with 1002 on any unmasked client frame: each reply below
  // arriving at all shows the client masks.
  ws.on('error', (e) => failures.push('connection ' + mine + ': ' + e.message));
  let gotPing = null;
  ws.on('ping', (data) => { gotPing = data.toString(); });
  ws.on('pong', (data) => {
    check(data.toString() === 'p-123', 'pong payload ' + data.toString());
    ws.send(binary);
  });
  ws.on('message', (data, isBinary) => {
    if (!isBinary && data.toString() === 'hello fragmented world') {
      ws.ping('p-123');
    } else if (isBinary) {
      check(Buffer.compare(data, binary) === 0, 'binary echo differs');
      ws.send('ping me');
    } else if (data.toString() === 'pinged') {
      check(gotPing === 'c-9', 'ping payload ' + gotPing);
      ws.close(4001, 'done');
    } else {
      failures.push('unexpected message ' + data.toString());
    }
  });
  ws.on('close', (code, reason) => {
    closes.push([code, reason.toString()]);
    if (closes.length === 3) {
      // The answer to our own close echoes its code.
      check(closes[0][0] === 4001, 'first close ' + closes[0]);
      check(closes[1][0] === 4002 && closes[1][1] === 'bye', 'second close ' + closes[1]);
      check(closes[2][0] === 1005, 'third close ' + closes[2]);
      server.close();
      finish();
    }
  });
  if (mine === 1) {
    ws.send('hello ', { fin: false });
    ws.send('fragmented ', { fin: false });
    ws.send('world', { fin: true });
  }
});
server.on('listening', () => console.log('listening'));
