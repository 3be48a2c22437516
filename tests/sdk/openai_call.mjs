// Calls a chat-completions endpoint with the official OpenAI SDK, changing
// nothing but the base URL and the API key.
//   node openai_call.mjs <whole|stream>
// Environment: SDK_BASE_URL, SDK_API_KEY, SDK_MODEL (default "fake-model").
// Prints one JSON line: {text, model, usage, chunks}; on failure prints
// {error, status} and exits 1.
import OpenAI from "openai";

const mode = process.argv[2] ?? "whole";
const client = new OpenAI({ baseURL: process.env.SDK_BASE_URL, apiKey: process.env.SDK_API_KEY, maxRetries: 0 });
const request = {
  model: process.env.SDK_MODEL ?? "fake-model",
  messages: [{ role: "user", content: "Say hello." }],
};

try {
  if (mode === "stream") {
    const stream = await client.chat.completions.create({ ...request, stream: true, stream_options: { include_usage: true } });
    let text = "";
    let chunks = 0;
    let usage = null;
    let model = null;
    for await (const chunk of stream) {
      chunks += 1;
      model = chunk.model ?? model;
      if (chunk.usage) usage = chunk.usage;
      text += chunk.choices?.[0]?.delta?.content ?? "";
    }
    console.log(JSON.stringify({ text, model, usage, chunks }));
  } else {
    const answer = await client.chat.completions.create(request);
    console.log(JSON.stringify({ text: answer.choices[0].message.content, model: answer.model, usage: answer.usage, chunks: 0 }));
  }
} catch (e) {
  console.log(JSON.stringify({ error: String(e?.message ?? e), status: e?.status ?? null }));
  process.exit(1);
}
