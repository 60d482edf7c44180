// The official clients (`openai` for chat completions and responses, `@anthropic-ai/sdk` for messages) on
// the streams the LLM bench plays to our transports, measured the way the bench measures ours, one call at a
// time when the bench asks, so the two sides alternate within one run. Each client reads the raw event
// stream (`stream: true`), as an application that shows deltas does, and is kept per address, so its
// connection is reused between calls; nothing logs.
// Usage: node stream-bench.mjs, then one request per line on stdin:
//   {"protocol": "chat"|"responses"|"messages", "url": base URL (ending in /v1 for chat and responses,
//    the root for messages)}
// and one answer per line on stdout: {"wall_s", "cpu_s", "first_s", "waiting_cpu_ms_per_s"}, the seconds
// of the whole call, the CPU seconds this process spent in it, the seconds to its first text delta, and the
// CPU milliseconds per second of the wait between its first and second text deltas (null with fewer than
// two); {"error": text} when the call failed.
import readline from 'node:readline';
import OpenAI from 'openai';
import Anthropic from '@anthropic-ai/sdk';

const settings = { maxRetries: 0, timeout: 300_000, logLevel: 'off' };
const question = [{ role: 'user', content: 'bench' }];

const kProtocols = {
  chat: {
    client: (url) => new OpenAI({ ...settings, apiKey: 'sk-bench', baseURL: url }),
    open: (client) => client.chat.completions.create({ model: 'mock-model', messages: question, stream: true }),
    isText: (chunk) => Boolean(chunk.choices?.[0]?.delta?.content),
  },
  responses: {
    client: (url) => new OpenAI({ ...settings, apiKey: 'sk-bench', baseURL: url }),
    open: (client) => client.responses.create({ model: 'mock-model', input: 'bench', stream: true }),
    isText: (event) => event.type === 'response.output_text.delta',
  },
  messages: {
    client: (url) => new Anthropic({ ...settings, apiKey: 'sk-bench', baseURL: url }),
    open: (client) => client.messages.create({ model: 'mock-model', max_tokens: 100, messages: question, stream: true }),
    isText: (event) => event.type === 'content_block_delta' && event.delta?.type === 'text_delta',
  },
};

const seconds = (from) => Number(process.hrtime.bigint() - from) / 1e9;
const cpuSeconds = (used) => (used.user + used.system) / 1e6;

async function call(protocol, client) {
  const cpuStart = process.cpuUsage();
  const start = process.hrtime.bigint();
  let first = null;
  let texts = 0;
  let silence = null;
  let silenceCpu = null;
  let waiting = null;
  const stream = await protocol.open(client);
  for await (const event of stream) {
    if (!protocol.isText(event)) continue;
    texts += 1;
    if (texts === 1) {
      first = seconds(start);
      silenceCpu = process.cpuUsage();
      silence = process.hrtime.bigint();
    } else if (texts === 2) {
      waiting = (cpuSeconds(process.cpuUsage(silenceCpu)) * 1000) / seconds(silence);
    }
  }
  return { wall_s: seconds(start), cpu_s: cpuSeconds(process.cpuUsage(cpuStart)), first_s: first, waiting_cpu_ms_per_s: waiting };
}

const clients = new Map();
const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) continue;
  let answer;
  try {
    const { protocol: name, url } = JSON.parse(line);
    const protocol = kProtocols[name];
    const key = `${name} ${url}`;
    if (!clients.has(key)) clients.set(key, protocol.client(url));
    answer = await call(protocol, clients.get(key));
  } catch (e) {
    answer = { error: String(e?.message ?? e) };
  }
  process.stdout.write(JSON.stringify(answer) + '\n');
}
