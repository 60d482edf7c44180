// Runs the official clients against a model server and prints what they understood, as one JSON object.
// Usage: node peer.mjs <base URL ending in /v1>
import OpenAI from 'openai';
import Anthropic from '@anthropic-ai/sdk';

const base = process.argv[2];
const root = base.replace(/\/v1$/, '');
const openai = new OpenAI({ apiKey: 'sk-peer-test', baseURL: base, maxRetries: 0, timeout: 20000 });
const anthropic = new Anthropic({ apiKey: 'sk-ant-peer-test', baseURL: root, maxRetries: 0, timeout: 20000 });

async function guarded(fn) {
  try {
    return await fn();
  } catch (e) {
    return { error: String(e && e.message ? e.message : e) };
  }
}

async function chatStream() {
  const stream = await openai.chat.completions.create({
    model: 'mock-model', messages: [{ role: 'user', content: 'hi' }], stream: true,
    stream_options: { include_usage: true },
  });
  const out = { text: '', reasoning: '', tools: {}, usage: null, finish: null, chunks: 0 };
  for await (const chunk of stream) {
    out.chunks += 1;
    if (chunk.usage) out.usage = chunk.usage;
    const choice = chunk.choices[0];
    if (!choice) continue;
    if (choice.finish_reason) out.finish = choice.finish_reason;
    const d = choice.delta || {};
    if (d.content) out.text += d.content;
    if (d.reasoning_content) out.reasoning += d.reasoning_content;
    for (const t of d.tool_calls || []) {
      const slot = (out.tools[t.index] ||= { id: '', name: '', arguments: '' });
      if (t.id) slot.id = t.id;
      if (t.function?.name) slot.name = t.function.name;
      if (t.function?.arguments) slot.arguments += t.function.arguments;
    }
  }
  out.tools = Object.values(out.tools);
  return out;
}

async function chatWhole() {
  const r = await openai.chat.completions.create({ model: 'mock-model', messages: [{ role: 'user', content: 'hi' }] });
  return { text: r.choices[0].message.content, tools: r.choices[0].message.tool_calls || [], usage: r.usage };
}

async function responsesStream() {
  const stream = openai.responses.stream({ model: 'mock-model', input: 'hi' });
  let text = '';
  for await (const event of stream) {
    if (event.type === 'response.output_text.delta') text += event.delta;
  }
  const final = await stream.finalResponse();
  const tools = final.output.filter((o) => o.type === 'function_call')
    .map((o) => ({ id: o.call_id, name: o.name, arguments: o.arguments }));
  return { text, output_text: final.output_text, tools, usage: final.usage };
}

async function messagesStream() {
  const stream = anthropic.messages.stream({ model: 'mock-model', max_tokens: 100, messages: [{ role: 'user', content: 'hi' }] });
  const final = await stream.finalMessage();
  return {
    text: final.content.filter((b) => b.type === 'text').map((b) => b.text).join(''),
    thinking: final.content.filter((b) => b.type === 'thinking').map((b) => b.thinking).join(''),
    tools: final.content.filter((b) => b.type === 'tool_use').map((b) => ({ id: b.id, name: b.name, input: b.input })),
    usage: final.usage,
    stop_reason: final.stop_reason,
  };
}

async function messagesWhole() {
  const m = await anthropic.messages.create({ model: 'mock-model', max_tokens: 100, messages: [{ role: 'user', content: 'hi' }] });
  return { text: m.content.filter((b) => b.type === 'text').map((b) => b.text).join(''), usage: m.usage };
}

const result = {};
result.chat_stream = await guarded(chatStream);
result.chat_whole = await guarded(chatWhole);
result.chat_error = await guarded(chatStream);
result.responses_stream = await guarded(responsesStream);
result.messages_stream = await guarded(messagesStream);
result.messages_whole = await guarded(messagesWhole);
result.messages_error = await guarded(messagesStream);
process.stdout.write(JSON.stringify(result) + '\n');
