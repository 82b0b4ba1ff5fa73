// A plain JSON-RPC 2.0 client of the service's MCP endpoint, with nothing but fetch (Node 18+).
//
//   VWA_URL=http://127.0.0.1:18646 VWA_API_KEY=<key> node mcp_client.mjs
//
// Runs initialize, tools/list and both tools, and checks every answer. Exits non-zero on any
// mismatch.
import { apiKey, base, check, finish } from './setup.mjs';

let nextId = 1;
async function rpc(method, params) {
  const id = nextId++;
  const res = await fetch(`${base}/mcp`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-API-Key': apiKey },
    body: JSON.stringify({ jsonrpc: '2.0', id, method, ...(params === undefined ? {} : { params }) }),
  });
  const reply = await res.json();
  console.log(`${method} -> ${res.status} ${JSON.stringify(reply)}`);
  check(res.status === 200 && reply.jsonrpc === '2.0' && reply.id === id, `${method}: status 200, same id`);
  return reply;
}

const init = await rpc('initialize', {
  protocolVersion: '2026-07-28',
  capabilities: {},
  clientInfo: { name: 'example', version: '1' },
});
check(init.result?.protocolVersion === '2026-07-28', 'protocol version');
check(init.result?.serverInfo?.name === 'vorn-web-agent', 'server name');
check(typeof init.result?.capabilities?.tools === 'object', 'tools capability');

const list = await rpc('tools/list');
const names = (list.result?.tools ?? []).map((t) => t.name);
check(JSON.stringify(names) === '["health","echo"]', 'tools health and echo, in that order');

const text = 'ping <1> & 2';
const echo = await rpc('tools/call', { name: 'echo', arguments: { text } });
check(echo.result?.isError === false, 'echo isError false');
check(echo.result?.content?.[0]?.type === 'text' && echo.result.content[0].text === text, 'echo returns the text');

const health = await rpc('tools/call', { name: 'health', arguments: {} });
check(health.result?.content?.[0]?.text === 'vorn-web-agent alive', 'health text');

const unknown = await rpc('tools/call', { name: 'nope' });
check(unknown.error?.code === -32601, 'unknown tool is -32601');

finish('mcp client');
