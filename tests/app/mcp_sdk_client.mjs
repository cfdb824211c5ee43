// The official MCP TypeScript SDK client against the service, over both
// transports: `lumenfold-agent --mcp` on stdio and POST /mcp over HTTP. On
// each it lists the tools, searches the library, reads the passages of the
// best item and one page of its text, and prints what it saw as one JSON
// object: {"stdio": {...}, "http": {...}}. Any protocol failure ends the
// script with status 1 and the error on standard error.
//
// usage: node mcp_sdk_client.mjs <lumenfold-agent> <service port> <query>
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [agent, port, query] = process.argv.slice(2);

async function exercise(transport) {
  const client = new Client({ name: 'lumenfold-e2e', version: '1.0.0' });
  await client.connect(transport);
  const tools = (await client.listTools()).tools.map((tool) => tool.name);
  const search = await client.callTool({ name: 'search_library', arguments: { query, limit: 5 } });
  const best = search.structuredContent.results[0]?.id;
  const passages = await client.callTool({ name: 'get_passages', arguments: { item_id: best, query, limit: 3 } });
  const page = await client.callTool({ name: 'read_item_text', arguments: { item_id: best, from_page: 2, to_page: 2 } });
  const unknown = await client.callTool({ name: 'get_item', arguments: { item_id: 'NO-SUCH-ITEM' } });
  // The other tools once each: the SDK checks every structured answer
  // against the tool's output schema.
  const others = {};
  for (const [name, args] of [
    ['get_item', { item_id: best }],
    ['get_citation', { item_id: best, format: 'csljson' }],
    ['list_collections', {}],
    ['list_tags', {}],
    ['index_status', {}],
  ]) {
    const answer = await client.callTool({ name, arguments: args });
    if (answer.isError) throw new Error(`${name}: ${answer.content[0]?.text}`);
    others[name] = answer.structuredContent;
  }
  await client.ping();
  const server = client.getServerVersion();
  await client.close();
  return {
    server,
    tools,
    search: search.structuredContent,
    passages: passages.structuredContent,
    page: page.structuredContent,
    unknownItem: { isError: unknown.isError, text: unknown.content[0]?.text },
    others,
  };
}

try {
  const stdio = await exercise(
    new StdioClientTransport({ command: agent, args: ['--mcp', '--port', port], stderr: 'ignore' }),
  );
  const http = await exercise(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`)));
  process.stdout.write(JSON.stringify({ stdio, http }) + '\n');
} catch (error) {
  console.error(`mcp_sdk_client: ${error?.stack ?? error}`);
  process.exit(1);
}
