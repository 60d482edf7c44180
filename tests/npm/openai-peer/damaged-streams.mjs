// Plays damaged and unusual streams to the official clients, each through its streaming helper
// (chat.completions.stream, responses.stream, messages.stream), and prints how each call ended as one JSON
// object keyed by case: {"outcome": "ok"|"error", "text", "tools": [{name, arguments}], "finish",
// "status", "message"}. `text` is what the deltas showed, also when the call failed afterwards; a typed
// refusal shows as text, and the finish is then "refusal".
// Usage: node damaged-streams.mjs <plan>
//   plan, as JSON text: {"max_retries": N, "cases": [{"key", "protocol", "base_url", "root_url", "timeout_ms", "idle_ms", "phase", "quiet",
//   "deadline_ms"}]}
// A case with a deadline that has not ended by then is reported as {"outcome": "waiting"}: the client is still
// holding the call (sleeping as a server asked, say).
import OpenAI from 'openai';
import Anthropic from '@anthropic-ai/sdk';

const plan = JSON.parse(process.argv[2]);
const settings = (c) => ({ maxRetries: plan.max_retries, timeout: c.timeout_ms, logLevel: 'off' });
const question = [{ role: 'user', content: 'hi' }];

// The finish reason in the chat-completions words, whatever the protocol said.
const kFinish = {
  stop: 'complete', end_turn: 'complete', stop_sequence: 'complete', tool_calls: 'complete', tool_use: 'complete',
  completed: 'complete', length: 'length', max_tokens: 'length', max_output_tokens: 'length',
  content_filter: 'content_filter', refusal: 'refusal',
};
const finishOf = (reason) => (reason ? kFinish[reason] ?? reason : 'none');

async function chat(c, out) {
  const client = new OpenAI({ ...settings(c), apiKey: 'sk-peer-test', baseURL: c.base_url });
  const stream = client.chat.completions.stream({ model: 'mock-model', messages: question });
  for await (const chunk of stream) {
    const delta = chunk.choices?.[0]?.delta;
    if (delta?.content) out.text += delta.content;
    if (delta?.refusal) out.text += delta.refusal;
  }
  const final = await stream.finalChatCompletion();
  const choice = final.choices[0];
  out.tools = (choice?.message?.tool_calls ?? []).map((t) => ({ name: t.function.name, arguments: t.function.arguments }));
  out.finish = choice?.message?.refusal ? 'refusal' : finishOf(choice?.finish_reason);
}

async function responses(c, out) {
  const client = new OpenAI({ ...settings(c), apiKey: 'sk-peer-test', baseURL: c.base_url });
  const stream = client.responses.stream({ model: 'mock-model', input: 'hi' });
  for await (const event of stream) {
    if (event.type === 'response.output_text.delta' || event.type === 'response.refusal.delta') out.text += event.delta;
  }
  const final = await stream.finalResponse();
  out.tools = final.output.filter((o) => o.type === 'function_call').map((o) => ({ name: o.name, arguments: o.arguments }));
  const refused = final.output.some((o) => o.type === 'message' && (o.content ?? []).some((c) => c.type === 'refusal'));
  out.finish = refused ? 'refusal' : finishOf(final.status === 'incomplete' ? final.incomplete_details?.reason ?? 'length' : final.status);
}

async function messages(c, out) {
  // The only one of the clients with a limit on silence mid-stream.
  const client = new Anthropic({ ...settings(c), streamIdleTimeout: c.idle_ms, apiKey: 'sk-ant-peer-test', baseURL: c.root_url });
  const stream = client.messages.stream({ model: 'mock-model', max_tokens: 100, messages: question });
  for await (const event of stream) {
    if (event.type === 'content_block_delta' && event.delta.type === 'text_delta') out.text += event.delta.text;
  }
  const final = await stream.finalMessage();
  out.tools = final.content.filter((b) => b.type === 'tool_use').map((b) => ({ name: b.name, arguments: JSON.stringify(b.input) }));
  out.finish = finishOf(final.stop_reason);
}

const kCalls = { chat, responses, messages };

async function play(c) {
  const out = { outcome: 'ok', text: '', tools: [], finish: null };
  try {
    const call = kCalls[c.protocol](c, out);
    if (c.deadline_ms) {
      const waiting = Symbol('waiting');
      const ended = await Promise.race([call, new Promise((resolve) => setTimeout(resolve, c.deadline_ms, waiting))]);
      if (ended === waiting) return [c.key, { outcome: 'waiting', text: out.text, tools: [], finish: null }];
    } else {
      await call;
    }
  } catch (e) {
    out.outcome = 'error';
    out.status = typeof e?.status === 'number' ? e.status : null;
    out.message = String(e?.message ?? e);
    out.error_class = e?.constructor?.name ?? typeof e;
  }
  return [c.key, out];
}

// Plays the cases a few at a time: each has a server of its own, so silences overlap instead of adding up,
// while the event loop stays free enough that no client's timer fires for want of a turn on a busy machine.
async function playAll(cases, width) {
  const ended = [];
  let next = 0;
  const worker = async () => {
    while (next < cases.length) ended.push(await play(cases[next++]));
  };
  await Promise.all(Array.from({ length: Math.min(width, cases.length) }, worker));
  return ended;
}

// A later phase starts once node is warm and the earlier cases are done, so a pause of the event loop at
// start-up does not count against a case that times its response head tightly. A case that is mostly
// silence ("quiet") costs the event loop nothing while it waits: those are played all at once from the start,
// beside the phases.
const busy = plan.cases.filter((c) => !c.quiet);
const phased = (async () => {
  const ended = [];
  for (const phase of [...new Set(busy.map((c) => c.phase ?? 0))].sort()) {
    ended.push(...(await playAll(busy.filter((c) => (c.phase ?? 0) === phase), 6)));
  }
  return ended;
})();
const [ended, quiet] = await Promise.all([phased, Promise.all(plan.cases.filter((c) => c.quiet).map(play))]);
const results = Object.fromEntries([...ended, ...quiet]);
// A call still waiting (a deadline's case) would hold node open: it ends once the results are out.
process.stdout.write(JSON.stringify(results) + '\n', () => process.exit(0));
