// An upstream MCP server built with the MCP SDK's McpServer over its
// Streamable HTTP transport (stateless, JSON answers): one tool "add".
// Prints "PORT <n>" once listening on 127.0.0.1.
import http from "node:http";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { z } from "zod";

const server = http.createServer(async (req, res) => {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString()) : undefined;
  const mcp = new McpServer({ name: "sdk-upstream", version: "1.0.0" });
  mcp.tool("add", "Adds two numbers.", { a: z.number(), b: z.number() }, async ({ a, b }) => ({
    content: [{ type: "text", text: String(a + b) }],
  }));
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
  res.on("close", () => { transport.close(); mcp.close(); });
  await mcp.connect(transport);
  await transport.handleRequest(req, res, body);
});
server.listen(0, "127.0.0.1", () => console.log(`PORT ${server.address().port}`));
