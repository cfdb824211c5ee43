// Puts the stdio MCP server (`lumenfold-agent --mcp`) behind a plain HTTP
// endpoint, POST http://127.0.0.1:<port>/mcp, so that tools that only speak
// HTTP (the MCP conformance suite) can test it. Each POSTed message is
// written to the program's standard input as one line; the answer line with
// the same id is sent back as the HTTP answer (200, application/json);
// notifications and responses get 202. Ids are renumbered on the way in so
// that clients cannot collide, and restored on the way out.
//
// usage: node mcp-stdio-relay.mjs <relay port> <lumenfold-agent> [args...]
import { spawn } from 'node:child_process';
import http from 'node:http';
import readline from 'node:readline';

const [relayPort, program, ...args] = process.argv.slice(2);
const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'] });
child.on('exit', (code) => {
  console.error(`relay: ${program} exited with status ${code}`);
  process.exit(1);
});

let nextId = 1;
const waiting = new Map(); // relay id -> { originalId, res }
readline.createInterface({ input: child.stdout }).on('line', (line) => {
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    console.error(`relay: the program wrote a line that is not JSON: ${line.slice(0, 200)}`);
    return;
  }
  const entry = waiting.get(message.id);
  if (!entry) {
    console.error(`relay: answer to no waiting request: ${line.slice(0, 200)}`);
    return;
  }
  waiting.delete(message.id);
  message.id = entry.originalId;
  entry.res.writeHead(200, { 'Content-Type': 'application/json' });
  entry.res.end(JSON.stringify(message));
});

http
  .createServer((req, res) => {
    if (req.url !== '/mcp' || req.method !== 'POST') {
      res.writeHead(405, { Allow: 'POST' }).end();
      return;
    }
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      let message;
      try {
        message = JSON.parse(body);
      } catch {
        res.writeHead(400, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ jsonrpc: '2.0', id: null, error: { code: -32700, message: 'parse error' } }));
        return;
      }
      if (message && typeof message === 'object' && 'method' in message && 'id' in message) {
        const relayId = nextId++;
        waiting.set(relayId, { originalId: message.id, res });
        message.id = relayId;
      } else {
        res.writeHead(202).end();
      }
      child.stdin.write(JSON.stringify(message) + '\n');
    });
  })
  .listen(Number(relayPort), '127.0.0.1');
