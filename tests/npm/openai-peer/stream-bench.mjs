// Consumes one chat-completions stream with the official client and reports its pace as JSON:
// {"events": chunks seen, "bytes": text bytes, "seconds": wall time of the stream}.
// Usage: node stream-bench.mjs <base URL ending in /v1> <rounds>
import OpenAI from 'openai';

const openai = new OpenAI({ apiKey: 'sk-bench', baseURL: process.argv[2], maxRetries: 0, timeout: 120000 });
const rounds = Number(process.argv[3] || 1);
let events = 0;
let textBytes = 0;
let seconds = 0;
for (let i = 0; i < rounds; i += 1) {
  const start = process.hrtime.bigint();
  const stream = await openai.chat.completions.create({
    model: 'mock-model', messages: [{ role: 'user', content: 'bench' }], stream: true,
    stream_options: { include_usage: true },
  });
  for await (const chunk of stream) {
    events += 1;
    const c = chunk.choices[0]?.delta?.content;
    if (c) textBytes += Buffer.byteLength(c);
  }
  seconds += Number(process.hrtime.bigint() - start) / 1e9;
}
process.stdout.write(JSON.stringify({ events, bytes: textBytes, seconds }) + '\n');
