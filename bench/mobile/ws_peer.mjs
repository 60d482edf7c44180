// A broadcast server on the ws package: every line read from stdin goes to every connected client as one
// text frame, but "#count", which it answers with the number of clients. Prints its port once listening.
//   node ws_peer.mjs <folder with node_modules>
import { createRequire } from 'node:module';
import readline from 'node:readline';
import path from 'node:path';

const require = createRequire(path.join(process.argv[2], 'package.json'));
const { WebSocketServer } = require('ws');

const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
server.on('listening', () => process.stdout.write(`port ${server.address().port}\n`));
server.on('connection', (socket) => socket.send('{"type":"ws_connected"}'));
const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  if (line === '#count') {  // how many clients it serves, asked between rounds
    process.stdout.write(`count ${server.clients.size}\n`);
    return;
  }
  for (const client of server.clients) if (client.readyState === 1) client.send(line);
});
lines.on('close', () => server.close(() => process.exit(0)));
