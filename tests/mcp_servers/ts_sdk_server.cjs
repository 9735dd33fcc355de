// An MCP server built with the official TypeScript SDK, over streamable HTTP with
// sessions: one tool asks the client for input, another cuts its own event stream
// short and answers on the stream the client resumes.
//
// Usage: node ts_sdk_server.cjs PORT NODE_MODULES_DIR RECORD_PATH
// Each request's method and headers are appended to RECORD_PATH as JSON lines.
"use strict";

const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const { randomUUID } = require("node:crypto");
const { createRequire } = require("node:module");

const [port, modules, record] = [Number(process.argv[2]), process.argv[3], process.argv[4]];
const sdk = createRequire(path.join(modules, "peers.js"));
const { McpServer } = sdk("@modelcontextprotocol/sdk/server/mcp.js");
const { StreamableHTTPServerTransport } = sdk("@modelcontextprotocol/sdk/server/streamableHttp.js");
const { isInitializeRequest } = sdk("@modelcontextprotocol/sdk/types.js");
const { InMemoryEventStore } = sdk("@modelcontextprotocol/sdk/examples/shared/inMemoryEventStore.js");
const { z } = sdk("zod");

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const text = (words) => ({ content: [{ type: "text", text: words }] });

function makeServer() {
  const server = new McpServer({ name: "ts-peer", version: "1.0.0" });
  server.registerTool("book", { description: "Ask where to stay, then say what was booked." }, async () => {
    const answer = await server.server.elicitInput({
      message: "Where would you like to stay?",
      requestedSchema: {
        type: "object",
        properties: { city: { type: "string" }, nights: { type: "integer", default: 2 } },
        required: ["city"],
      },
    });
    if (answer.action !== "accept") return text(answer.action);
    return text(`booked ${answer.content.nights} nights in ${answer.content.city}`);
  });
  server.registerTool(
    "pause",
    { description: "End this call's event stream, work a while, then answer.", inputSchema: { seconds: z.number() } },
    async ({ seconds }, extra) => {
      if (extra.closeSSEStream) extra.closeSSEStream();
      await sleep(seconds * 1000);
      return text(`resumed after ${seconds} s`);
    },
  );
  return server;
}

const sessions = {};

async function readJson(request) {
  const chunks = [];
  for await (const chunk of request) chunks.push(chunk);
  return JSON.parse(Buffer.concat(chunks).toString("utf8"));
}

http
  .createServer(async (request, response) => {
    fs.appendFileSync(record, JSON.stringify({ method: request.method, headers: request.headers }) + "\n");
    const session = sessions[request.headers["mcp-session-id"]];
    if (request.method !== "POST") {
      if (!session) return response.writeHead(400).end();
      return session.handleRequest(request, response);
    }
    const body = await readJson(request);
    if (session) return session.handleRequest(request, response, body);
    if (!isInitializeRequest(body)) return response.writeHead(400).end();
    const transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      eventStore: new InMemoryEventStore(),
      retryInterval: 100,
      onsessioninitialized: (id) => {
        sessions[id] = transport;
      },
    });
    await makeServer().connect(transport);
    await transport.handleRequest(request, response, body);
  })
  .listen(port, "127.0.0.1");
