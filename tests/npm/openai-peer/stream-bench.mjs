// The official clients (`openai` for chat completions and responses, `@anthropic-ai/sdk` for messages) on
// the streams the LLM bench plays to our transports, measured the way the bench measures ours, in steady
// state: every measurement starts with untimed warm-up rounds (the JIT compiles the client's paths in them),
// and nothing logs inside timed rounds. Each client reads the raw event stream (`stream: true`), as an
// application that shows deltas does, and is reused between rounds, so its connection is too.
// Usage: node stream-bench.mjs <plan>
//   plan, as JSON text: {"stream_rounds": N, "first_rounds": N, "waiting_rounds": N, "warmup": N,
//     "protocols": {"chat"|"responses"|"messages": {"stream": url, "first": url, "waiting": url}}}
//   (base URLs ending in /v1 for chat and responses, root URLs for messages)
// Prints, per protocol: {"stream_s": [...], "first_text_s": [...], "waiting_cpu_ms_per_s": [...]}, the
// seconds of each whole-stream round, the seconds from each call's start to its first text delta, and the
// CPU the process spent per second of the silence between the first and second text deltas of a stream
// that pauses there.
import OpenAI from 'openai';
import Anthropic from '@anthropic-ai/sdk';

const plan = JSON.parse(process.argv[2]);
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

// One call read to its end: its seconds, those to its first text delta, and the CPU milliseconds per second
// of the wait between its first and second text deltas.
async function call(protocol, client) {
  const start = process.hrtime.bigint();
  let first = null;
  let texts = 0;
  let silence = null;
  let cpu = null;
  const stream = await protocol.open(client);
  for await (const event of stream) {
    if (!protocol.isText(event)) continue;
    texts += 1;
    if (texts === 1) {
      first = seconds(start);
      cpu = process.cpuUsage();
      silence = process.hrtime.bigint();
    } else if (texts === 2) {
      const used = process.cpuUsage(cpu);
      cpu = (used.user + used.system) / 1000 / seconds(silence);
    }
  }
  return { total: seconds(start), first, waitingCpu: texts >= 2 ? cpu : null };
}

async function rounds(n, warmup, fn) {
  for (let i = 0; i < warmup; i += 1) await fn();
  const out = [];
  for (let i = 0; i < n; i += 1) out.push(await fn());
  return out;
}

const results = {};
for (const [name, urls] of Object.entries(plan.protocols)) {
  const protocol = kProtocols[name];
  const streaming = protocol.client(urls.stream);
  const first = protocol.client(urls.first);
  const waiting = protocol.client(urls.waiting);
  const stream_s = (await rounds(plan.stream_rounds, plan.warmup, () => call(protocol, streaming))).map((r) => r.total);
  const first_text_s = (await rounds(plan.first_rounds, plan.warmup, () => call(protocol, first))).map((r) => r.first);
  const waiting_cpu_ms_per_s = (await rounds(plan.waiting_rounds, 1, () => call(protocol, waiting))).map((r) => r.waitingCpu);
  results[name] = { stream_s, first_text_s, waiting_cpu_ms_per_s };
}
process.stdout.write(JSON.stringify(results) + '\n');
