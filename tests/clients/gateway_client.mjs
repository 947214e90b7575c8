// The official openai client against the gateway, as an outside app uses
// it: the consent flow by hand (PKCE S256) with Node's fetch and crypto,
// then the model list, chat completions whole and streamed, one image as
// base64, failed image jobs and a chat refused until a model is picked,
// which the client's retries leave alone, a refresh with a form body, and
// the gateway's refusals read as the client's API errors. The runner passes
// the gateway's port, the library file the image job makes and a folder for
// signals, fails the jobs of the prompts "a storm" and "a flood", allows the
// app's consent request itself, and picks the model once the script writes
// "refused" into that folder (it answers with "picked").
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync } from 'node:fs';
import { readFile, writeFile } from 'node:fs/promises';
import OpenAI from 'openai';

import { readStream as read } from './read_stream.mjs';

const port = process.env.TESSIVAR_GATEWAY_PORT;
assert.ok(port, 'TESSIVAR_GATEWAY_PORT is needed');
const base = `http://127.0.0.1:${port}`;
const imageFile = process.env.TESSIVAR_IMAGE_FILE;
assert.ok(imageFile, 'TESSIVAR_IMAGE_FILE is needed');
const signals = process.env.TESSIVAR_SIGNAL_DIR;
assert.ok(signals, 'TESSIVAR_SIGNAL_DIR is needed');

const verifier = randomBytes(32).toString('base64url');
const challenge = createHash('sha256').update(verifier).digest('base64url');
const asked = await fetch(`${base}/auth/request`, {
  method: 'POST',
  headers: { 'content-type': 'application/json' },
  body: JSON.stringify({ client_id: 'app-1', code_challenge: challenge }),
});
assert.equal(asked.status, 200, await asked.clone().text());
const { request_id: requestId } = await asked.json();

let accessToken = null;
let refreshToken = null;
for (let i = 0; i < 20 && !accessToken; i += 1) {
  await new Promise((done) => setTimeout(done, 1100));
  const polled = await fetch(`${base}/auth/token`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ grant_type: 'tessivar_request', request_id: requestId, code_verifier: verifier }),
  });
  const answer = await polled.json();
  if (polled.status === 200) ({ access_token: accessToken, refresh_token: refreshToken } = answer);
  else assert.equal(answer.error, 'authorization_pending', JSON.stringify(answer));
}
assert.ok(accessToken, 'the app was never allowed');

const client = new OpenAI({ apiKey: accessToken, baseURL: `${base}/v1`, maxRetries: 0 });
const messages = [{ role: 'user', content: 'hi' }];

// No model is picked yet: the refusal holds until the user picks one, so
// the client's own retries (on by default, for 5xx) must not send it again.
let sent = 0;
const counting = new OpenAI({
  apiKey: accessToken,
  baseURL: `${base}/v1`,
  maxRetries: 2,
  fetch: (url, init) => {
    sent += 1;
    return fetch(url, init);
  },
});
await assert.rejects(counting.chat.completions.create({ model: 'gpt-4o', messages }), (error) => {
  assert.ok(error instanceof OpenAI.APIError, String(error));
  assert.equal(error.status, 503);
  assert.equal(error.code, 'llm_unavailable');
  assert.equal(error.error.message, 'Pick a model in Tessivar Hub > Settings > Models first.');
  assert.equal(error.headers.get('x-should-retry'), 'false');
  return true;
});
assert.equal(sent, 1, 'the refusal was sent again');
await writeFile(`${signals}/refused`, '');
for (let i = 0; i < 400 && !existsSync(`${signals}/picked`); i += 1) {
  await new Promise((done) => setTimeout(done, 25));
}
assert.ok(existsSync(`${signals}/picked`), 'the model was never picked');

// A failed or refused image job is final: the client's own retries (on by
// default, for 5xx and 429) must not start it again as one more billed job.
const retrying = new OpenAI({ apiKey: accessToken, baseURL: `${base}/v1`, maxRetries: 2 });
for (const [prompt, status, code] of [
  ['a storm', 502, 'image_failed'],
  ['a flood', 429, 'quota_exceeded'],
]) {
  await assert.rejects(retrying.images.generate({ prompt, size: '512x512' }), (error) => {
    assert.ok(error instanceof OpenAI.APIError, String(error));
    assert.equal(error.status, status, prompt);
    assert.equal(error.code, code, prompt);
    assert.equal(error.headers.get('x-should-retry'), 'false', prompt);
    return true;
  });
}

const models = await client.models.list();
assert.deepEqual(models.data.map((m) => m.id), ['tessivar']);

const whole = await client.chat.completions.create({ model: 'gpt-4o', messages });
assert.equal(whole.choices[0].message.content, 'Hello there');
assert.equal(whole.usage.prompt_tokens, 12);

const plain = await read(await client.chat.completions.create({ model: 'gpt-4o', messages, stream: true }));
assert.deepEqual(plain, { text: 'Hello there', usage: null });
const counted = await read(
  await client.chat.completions.create({ model: 'gpt-4o', messages, stream: true, stream_options: { include_usage: true } }),
);
assert.equal(counted.text, 'Hello there');
assert.equal(counted.usage.completion_tokens, 2);

const image = await client.images.generate({ prompt: 'a lighthouse', size: '512x512', response_format: 'b64_json' });
assert.equal(image.data.length, 1);
assert.ok(Buffer.from(image.data[0].b64_json, 'base64').equals(await readFile(imageFile)), 'the library file\'s bytes');

const stranger = new OpenAI({ apiKey: 'tsv_at_not-a-token', baseURL: `${base}/v1`, maxRetries: 0 });
await assert.rejects(stranger.chat.completions.create({ model: 'x', messages }), (error) => {
  assert.ok(error instanceof OpenAI.APIError, String(error));
  assert.equal(error.status, 401);
  assert.equal(error.code, 'invalid_token');
  assert.equal(error.type, 'authentication_error');
  return true;
});

// A stock OAuth client renews the tokens with a form-encoded body.
const renewed = await fetch(`${base}/auth/token`, {
  method: 'POST',
  body: new URLSearchParams({ grant_type: 'refresh_token', client_id: 'app-1', refresh_token: refreshToken }),
});
assert.equal(renewed.status, 200, await renewed.clone().text());
const { access_token: renewedToken } = await renewed.json();
assert.ok(renewedToken.startsWith('tsv_at_'), renewedToken);

// The runner allows eight requests a minute: the next one is refused.
await assert.rejects(client.chat.completions.create({ model: 'gpt-4o', messages }), (error) => {
  assert.ok(error instanceof OpenAI.APIError, String(error));
  assert.equal(error.status, 429);
  assert.equal(error.code, 'rate_limited');
  assert.equal(error.type, 'rate_limit_error');
  return true;
});

console.log('gateway client: ok');
