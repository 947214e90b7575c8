// The official openai client against the engine: chat completions whole and
// streamed, with and without the usage report, and a refusal read as the
// client's API error. The runner passes the engine's port and the app's
// client secret; the fake runtime answers behind the engine.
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
    return true;
  },
);

console.log('openai client: ok');
