// The official openai client against the engine: chat completions whole and
// streamed, with and without the usage report, and refusals read as the
// client's API errors, which its retries leave alone. The runner passes the
// engine's port and the app's client secret; the fake runtime answers behind
// the engine.
import assert from 'node:assert/strict';
import OpenAI from 'openai';

import { readStream as read } from './read_stream.mjs';

const port = process.env.TESSIVAR_PORT;
const secret = process.env.TESSIVAR_SECRET;
assert.ok(port && secret, 'TESSIVAR_PORT and TESSIVAR_SECRET are needed');

const client = new OpenAI({
  apiKey: secret,
  baseURL: `http://127.0.0.1:${port}/v1`,
  defaultHeaders: { 'x-engine-api': '1' },
  maxRetries: 0,
});
const messages = [{ role: 'user', content: 'hi' }];

const whole = await client.chat.completions.create({ model: 'default', messages });
assert.equal(whole.choices[0].message.content, 'Hello there');
assert.equal(whole.usage.prompt_tokens, 12);
assert.equal(whole.usage.completion_tokens, 2);

// The engine asks the runtime for usage itself and keeps that chunk back.
const plain = await read(await client.chat.completions.create({ model: 'default', messages, stream: true }));
assert.deepEqual(plain, { text: 'Hello there', usage: null });

const counted = await read(
  await client.chat.completions.create({
    model: 'default',
    messages,
    stream: true,
    stream_options: { include_usage: true },
  }),
);
assert.equal(counted.text, 'Hello there');
assert.equal(counted.usage.prompt_tokens, 12);
assert.equal(counted.usage.completion_tokens, 2);

await assert.rejects(
  client.chat.completions.create({ model: 'default', messages }, { headers: { 'x-engine-model': 'Local:foo' } }),
  (error) => {
    assert.ok(error instanceof OpenAI.APIError, String(error));
    assert.equal(error.status, 400);
    assert.equal(error.code, 'invalid_model_choice');
    assert.match(error.message, /Unknown model choice/);
    assert.equal(error.headers.get('x-should-retry'), 'false');
    return true;
  },
);

// A model that is not there stays missing until the user changes the
// settings: the client's own retries (on by default, for 409 and 5xx) must
// not send the request again.
let sent = 0;
const retrying = new OpenAI({
  apiKey: secret,
  baseURL: `http://127.0.0.1:${port}/v1`,
  defaultHeaders: { 'x-engine-api': '1' },
  maxRetries: 2,
  fetch: (url, init) => {
    sent += 1;
    return fetch(url, init);
  },
});
await assert.rejects(
  retrying.chat.completions.create({ model: 'default', messages }, { headers: { 'x-engine-model': 'custom:gone' } }),
  (error) => {
    assert.ok(error instanceof OpenAI.APIError, String(error));
    assert.equal(error.status, 409);
    assert.equal(error.code, 'model_unavailable');
    assert.equal(error.headers.get('x-should-retry'), 'false');
    return true;
  },
);
assert.equal(sent, 1, 'the refusal was sent again');

console.log('openai client: ok');
