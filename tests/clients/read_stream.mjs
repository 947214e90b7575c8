// The text and the usage report of a streamed chat completion, as the
// openai client hands its chunks over.
export async function readStream(stream) {
  let text = '';
  let usage = null;
  for await (const chunk of stream) {
    text += chunk.choices[0]?.delta?.content ?? '';
    if (chunk.usage) usage = chunk.usage;
  }
  return { text, usage };
}
