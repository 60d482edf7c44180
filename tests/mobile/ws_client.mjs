// A phone on npm's ws client: connects with the given sub-protocols, prints `protocol <chosen>` once open,
// then each text frame on a line of its own, and `closed` when the server ends the connection.
//   node ws_client.mjs <folder with node_modules> <url> <frames to read> [sub-protocol...]
import { createRequire } from 'node:module';
import path from 'node:path';

const [folder, url, want, ...protocols] = process.argv.slice(2);
const require = createRequire(path.join(folder, 'package.json'));
const WebSocket = require('ws');

const socket = new WebSocket(url, protocols);
let seen = 0;
socket.on('open', () => process.stdout.write(`protocol ${socket.protocol || '-'}\n`));
socket.on('message', (data) => {
  process.stdout.write(`${data.toString()}\n`);
  seen += 1;
  if (seen >= Number(want)) socket.close();
});
socket.on('unexpected-response', (_req, res) => {
  process.stdout.write(`status ${res.statusCode}\n`);
  process.exit(0);
});
socket.on('error', (e) => {
  process.stdout.write(`error ${e.message}\n`);
  process.exit(0);
});
socket.on('close', () => {
  process.stdout.write('closed\n');
  process.exit(0);
});
