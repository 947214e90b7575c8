// The official @anthropic-ai/sdk client against the Anthropic endpoint
// double, whole and streamed: the event sequences the engine's relay is
// tested on are ones the real client accepts. The runner passes the
// double's address and key (NODE_EXTRA_CA_CERTS names the test CA).
import assert from 'node:assert/strict';
import Anthropic from '@anthropic-ai/sdk';

const baseURL = process.env.TESSIVAR_ENDPOINT;
const apiKey = process.env.TESSIVAR_KEY;
assert.ok(baseURL && apiKey, 'TESSIVAR_ENDPOINT and TESSIVAR_KEY are needed');

const client = new Anthropic({ apiKey, baseURL, maxRetries: 0 });
const request = { model: 'claude-test', max_tokens: 64, messages: [{ role: 'user', content: 'Hi' }] };

function check(message) {
  assert.deepEqual(
    message.content.map((b) => b.type),
    ['thinking', 'text', 'tool_use'],
  );
  assert.equal(message.content[0].thinking, 'Weighing it.');
  assert.equal(message.content[1].text, 'Hello there');
  assert.deepEqual(message.content[2].input, { q: 'x' });
  assert.equal(message.stop_reason, 'tool_use');
  assert.equal(message.usage.input_tokens, 25);
  assert.equal(message.usage.output_tokens, 9);
}

check(await client.messages.create(request));

const stream = client.messages.stream(request);
let text = '';
stream.on('text', (delta) => {
  text += delta;
});
check(await stream.finalMessage());
assert.equal(text, 'Hello there');

await assert.rejects(
  new Anthropic({ apiKey: 'wrong', baseURL, maxRetries: 0 }).messages.create(request),
  (error) => {
    assert.ok(error instanceof Anthropic.AuthenticationError, String(error));
    assert.equal(error.status, 401);
    return true;
  },
);

console.log('anthropic sdk: ok');
