// The official openai client through the engine to a custom OpenAI-style
// endpoint, a custom Anthropic Messages endpoint and a hosted model, whole
// and streamed: whatever the endpoint speaks, the answers read as ordinary
// chat completions. The runner passes the engine's port, the app's secret
// and the three model choices.
import assert from 'node:assert/strict';
import OpenAI from 'openai';

const { TESSIVAR_PORT: port, TESSIVAR_SECRET: secret } = process.env;
const roads = {
  openai: { choice: process.env.TESSIVAR_CHOICE_OPENAI, text: 'Hello' },
  anthropic: { choice: process.env.TESSIVAR_CHOICE_ANTHROPIC, text: 'Hello there', tool: 'lookup' },
  hosted: { choice: process.env.TESSIVAR_CHOICE_HOSTED, text: 'Hi' },
};
assert.ok(port && secret, 'TESSIVAR_PORT and TESSIVAR_SECRET are needed');

const client = new OpenAI({
  apiKey: secret,
  baseURL: `http://127.0.0.1:${port}/v1`,
  defaultHeaders: { 'x-engine-api': '1' },
  maxRetries: 0,
});
const messages = [{ role: 'user', content: 'hi' }];

for (const [name, road] of Object.entries(roads)) {
  assert.ok(road.choice, `the ${name} choice is needed`);
  const options = { headers: { 'x-engine-model': road.choice } };
  const whole = await client.chat.completions.create({ model: 'default', messages }, options);
  assert.equal(whole.choices[0].message.content, road.text, name);
  assert.ok(whole.usage.prompt_tokens > 0, name);

  const stream = await client.chat.completions.create(
    { model: 'default', messages, stream: true, stream_options: { include_usage: true } },
    options,
  );
  let text = '';
  let usage = null;
  const tools = [];
  for await (const chunk of stream) {
    const delta = chunk.choices[0]?.delta;
    text += delta?.content ?? '';
    for (const call of delta?.tool_calls ?? []) if (call.function?.name) tools.push(call.function.name);
    if (chunk.usage) usage = chunk.usage;
  }
  assert.equal(text, road.text, name);
  assert.ok(usage && usage.completion_tokens > 0, `${name}: the usage chunk`);
  if (road.tool) assert.deepEqual(tools, [road.tool], name);
}

console.log('openai roads: ok');
