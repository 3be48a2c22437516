// The MCP SDK's client against the hub's /mcp: connect (initialize and
// initialized), list the tools, call zelm_scan and, when SDK_UPSTREAM_TOOL
// is set, that upstream tool. Prints one JSON line:
//   {"ok":true,"tools":[names],"scan":<result>,"upstream":<result>}
// or {"ok":false,"error":"<message>","code":<code or null>}.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const url = new URL(process.env.SDK_BASE_URL);
const headers = { Authorization: `Bearer ${process.env.SDK_API_KEY}` };
const transport = new StreamableHTTPClientTransport(url, { requestInit: { headers } });
const client = new Client({ name: "zelm-system-test", version: "1.0.0" });
const transportErrors = [];
transport.onerror = (e) => transportErrors.push(String(e && e.message ? e.message : e));

try {
  await client.connect(transport);
  const listed = await client.listTools();
  const scan = await client.callTool({ name: "zelm_scan", arguments: { text: "call 555-12-3456" } });
  let upstream = null;
  if (process.env.SDK_UPSTREAM_TOOL) {
    upstream = await client.callTool({ name: process.env.SDK_UPSTREAM_TOOL, arguments: { a: 2, b: 3 } });
  }
  await client.close();
  console.log(JSON.stringify({ ok: true, tools: listed.tools.map((t) => t.name), scan, upstream, transportErrors }));
} catch (e) {
  console.log(JSON.stringify({ ok: false, error: String(e && e.message ? e.message : e), code: e && e.code !== undefined ? e.code : null, transportErrors }));
  process.exitCode = 1;
}
