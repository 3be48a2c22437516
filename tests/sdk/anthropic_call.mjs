// Calls a messages endpoint with the official Anthropic SDK, changing
// nothing but the base URL and the API key.
//   node anthropic_call.mjs <whole|stream>
// Environment: SDK_BASE_URL, SDK_API_KEY, SDK_MODEL (default "fake-model").
// Prints one JSON line: {text, model, usage, chunks}; on failure prints
// {error, status} and exits 1.
import Anthropic from "@anthropic-ai/sdk";

const mode = process.argv[2] ?? "whole";
const client = new Anthropic({ baseURL: process.env.SDK_BASE_URL, apiKey: process.env.SDK_API_KEY, maxRetries: 0 });
const request = {
  model: process.env.SDK_MODEL ?? "fake-model",
  max_tokens: 64,
  messages: [{ role: "user", content: "Say hello." }],
};

try {
  if (mode === "stream") {
    const stream = await client.messages.create({ ...request, stream: true });
    let text = "";
    let chunks = 0;
    let model = null;
    const usage = {};
    for await (const event of stream) {
      chunks += 1;
      if (event.type === "message_start") {
        model = event.message.model;
        Object.assign(usage, event.message.usage);
      }
      if (event.type === "content_block_delta" && event.delta.type === "text_delta") text += event.delta.text;
      if (event.type === "message_delta" && event.usage) Object.assign(usage, event.usage);
    }
    console.log(JSON.stringify({ text, model, usage, chunks }));
  } else {
    const answer = await client.messages.create(request);
    const text = answer.content.filter((b) => b.type === "text").map((b) => b.text).join("");
    console.log(JSON.stringify({ text, model: answer.model, usage: answer.usage, chunks: 0 }));
  }
} catch (e) {
  console.log(JSON.stringify({ error: String(e?.message ?? e), status: e?.status ?? null }));
  process.exit(1);
}
